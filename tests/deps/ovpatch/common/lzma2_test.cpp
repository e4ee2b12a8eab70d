#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include "enginetest.h"
#include "formats.h"
#include "lzma_encoders.h"
#include "patchstatus.h"
#include "streams.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// Text that compresses well but not trivially.
Bytes sampleText(size_t n)
{
    std::string text;
    for (size_t i = 0; text.size() < n; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    text.resize(n);
    return toBytes(text);
}

TEST(Lzma2, RoundTripsAndStopsAfterEndMarker)
{
    for (const Bytes &data :
         {Bytes{}, Bytes{42}, sampleText(100000), pseudoRandomBytes(70000, 9)}) {
        Bytes block = lzma2Block(data);
        const size_t blockSize = block.size();
        block.push_back(0xAB);
        ByteReader reader(block.data(), block.size());
        ByteWriter out;
        ASSERT_TRUE(out.WriteByte('>'));
        ASSERT_TRUE(reader.ReadLzma2(&out)) << data.size();
        EXPECT_EQ(reader.position(), blockSize);
        ASSERT_EQ(out.length(), data.size() + 1);
        EXPECT_EQ(Bytes(out.data() + 1, out.data() + out.length()), data);
    }
}

// Diff-like data: long runs of zeros with a few small values, where the
// settings the smallest-block writer tries beat the preset.
Bytes sparseDeltas(size_t n)
{
    Bytes data(n, 0);
    for (size_t i = 37; i < n; i += 37 + i % 101)
        data[i] = static_cast<uint8_t>(0xF0 + i % 3);
    return data;
}

TEST(Lzma2, SmallestBlockRoundTripsAndBeatsThePresetOnDiffData)
{
    for (const Bytes &data : {Bytes{}, Bytes{42}, sampleText(100000), pseudoRandomBytes(70000, 9),
                              sparseDeltas(300000)}) {
        ByteWriter smallest;
        ASSERT_TRUE(smallest.WriteLzma2Smallest(data.data(), data.size()));
        ByteReader reader(smallest.data(), smallest.length());
        ByteWriter out;
        ASSERT_TRUE(reader.ReadLzma2(&out)) << data.size();
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(toBytes(out), data);
    }
    const Bytes deltas = sparseDeltas(300000);
    ByteWriter preset;
    ByteWriter smallest;
    ASSERT_TRUE(preset.WriteLzma2(deltas.data(), deltas.size()));
    ASSERT_TRUE(smallest.WriteLzma2Smallest(deltas.data(), deltas.size()));
    EXPECT_LT(smallest.length(), preset.length());
}

// The single-setting writer patch bodies go through: every block reads
// back, and on diff data it stays within half a percent of the sweep.
TEST(Lzma2, OnceBlockRoundTripsAndStaysNearTheSmallestOnDiffData)
{
    for (const Bytes &data : {Bytes{}, Bytes{42}, sampleText(100000), pseudoRandomBytes(70000, 9),
                              sparseDeltas(300000)}) {
        ByteWriter once;
        ASSERT_TRUE(once.WriteLzma2Once(data.data(), data.size()));
        ByteReader reader(once.data(), once.length());
        ByteWriter out;
        ASSERT_TRUE(reader.ReadLzma2(&out)) << data.size();
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(toBytes(out), data);
    }
    const Bytes deltas = sparseDeltas(300000);
    ByteWriter once;
    ByteWriter smallest;
    ASSERT_TRUE(once.WriteLzma2Once(deltas.data(), deltas.size()));
    ASSERT_TRUE(smallest.WriteLzma2Smallest(deltas.data(), deltas.size()));
    EXPECT_LE(once.length() * 200, smallest.length() * 201);
}

// The estimate only has to rank: zeros below sparse diff bytes below
// random bytes, which no encoder shrinks.
TEST(Lzma2, EstimateRanksByCompressibility)
{
    const Bytes zeros(300000, 0);
    const Bytes deltas = sparseDeltas(300000);
    const Bytes random = pseudoRandomBytes(300000, 10);
    const uint64_t none = EstimateLzma2Size(zeros.data(), zeros.size());
    const uint64_t sparse = EstimateLzma2Size(deltas.data(), deltas.size());
    const uint64_t noise = EstimateLzma2Size(random.data(), random.size());
    EXPECT_LT(none, sparse);
    EXPECT_LT(sparse, noise);
    EXPECT_GE(noise, random.size());
    EXPECT_LT(EstimateLzma2Size(nullptr, 0), 16u);
}

// Encoders are kept and reused between blocks, small blocks with a larger
// dictionary than their header states: each block must still come out as a
// fresh encoder with the header's dictionary writes it, whatever blocks and
// settings (the smallest-block trials) came before.
TEST(Lzma2, KeptEncodersWriteWhatFreshOnesWrite)
{
    const Bytes blocks[] = {
        sampleText(3000), sparseDeltas(20000), pseudoRandomBytes(900, 3),  sampleText(70000),
        Bytes{7},         sparseDeltas(5000),  pseudoRandomBytes(40000, 4)};
    for (const Bytes &data : blocks) {
        ByteWriter trials;
        ASSERT_TRUE(trials.WriteLzma2Smallest(data.data(), data.size()));
        ByteWriter kept;
        ASSERT_TRUE(kept.WriteLzma2(data.data(), data.size()));

        lzma_options_lzma options;
        ASSERT_FALSE(lzma_lzma_preset(&options, kLzma2Preset));
        options.dict_size = std::max<uint32_t>(4096, static_cast<uint32_t>(data.size()));
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream stream = LZMA_STREAM_INIT;
        ASSERT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
        Bytes fresh(data.size() * 2 + 1024);
        stream.next_in = data.data();
        stream.avail_in = data.size();
        stream.next_out = fresh.data();
        stream.avail_out = fresh.size();
        ASSERT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
        fresh.resize(stream.total_out);
        lzma_end(&stream);

        // The block is its header (property byte, size) and then the raw
        // stream.
        const Bytes written = toBytes(kept);
        ASSERT_GE(written.size(), fresh.size());
        EXPECT_EQ(Bytes(written.end() - static_cast<std::ptrdiff_t>(fresh.size()), written.end()),
                  fresh)
            << data.size();
    }
}

// Large blocks are encoded as two halves joined by a dictionary reset; the
// joined block decodes like any other, also where the second half repeats
// the first.
TEST(Lzma2, BlockEncodedInHalvesRoundTrips)
{
    Bytes repeated = sampleText(80000);
    repeated.insert(repeated.end(), repeated.begin(), repeated.end());
    const Bytes sparse = sparseDeltas(200000);
    Bytes mixed = sparse;
    const Bytes random = pseudoRandomBytes(30000, 5);
    mixed.insert(mixed.end(), random.begin(), random.end());
    for (const Bytes &data : {Bytes{}, Bytes{42}, Bytes(1000, 0), repeated, sparse, mixed}) {
        ByteWriter halves;
        ASSERT_TRUE(halves.WriteLzma2InHalves(data.data(), data.size()));
        ByteReader reader(halves.data(), halves.length());
        ByteWriter out;
        ASSERT_TRUE(reader.ReadLzma2(&out)) << data.size();
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(toBytes(out), data);
    }
}

TEST(Lzma2, EmptyBlockIsPropertySizeAndEndMarker)
{
    const Bytes block = lzma2Block({});
    ASSERT_EQ(block.size(), 3u);
    EXPECT_EQ(block[1], 0x00);
    EXPECT_EQ(block[2], 0x00); // the LZMA2 end marker
    ByteReader reader(block.data(), block.size());
    ByteWriter out;
    EXPECT_TRUE(reader.ReadLzma2(&out));
    EXPECT_EQ(out.length(), 0u);
    EXPECT_TRUE(reader.empty());
}

TEST(Lzma2, ReaderSourceCompressesFromCursor)
{
    const Bytes data = sampleText(5000);
    ByteReader source(data.data(), data.size());
    ASSERT_TRUE(source.Skip(1000));
    ByteWriter block;
    ASSERT_TRUE(block.WriteLzma2(source));
    ByteReader reader(block.data(), block.length());
    ByteWriter out;
    ASSERT_TRUE(reader.ReadLzma2(&out));
    EXPECT_EQ(toBytes(out), Bytes(data.begin() + 1000, data.end()));
}

// A raw LZMA2 stream from the xz command line, an encoder independent of
// ours, decodes once prefixed with its property byte and size varint.
TEST(Lzma2, DecodesStreamOfXzCommandLine)
{
    const std::string base = ::testing::TempDir() + "ovpatch_lzma2_xz_" + std::to_string(getpid());
    const Bytes data = sampleText(300000);
    {
        std::ofstream file(base, std::ios::binary);
        file.write(reinterpret_cast<const char *>(data.data()), data.size());
    }
    const std::string command =
        "xz --format=raw --lzma2=preset=9 --stdout '" + base + "' > '" + base + ".raw'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream raw(base + ".raw", std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::remove(base.c_str());
    std::remove((base + ".raw").c_str());
    ASSERT_FALSE(stream.empty());

    ByteWriter block;
    ASSERT_TRUE(block.WriteByte(28)); // 64 MiB dictionary, the size of preset 9
    ASSERT_TRUE(block.WriteVarSize(data.size()));
    ASSERT_TRUE(block.Write(stream.data(), stream.size()));
    ASSERT_TRUE(block.Write("tail", 4));
    ByteReader reader(block.data(), block.length());
    ByteWriter out;
    ASSERT_TRUE(reader.ReadLzma2(&out));
    EXPECT_EQ(toBytes(out), data);
    EXPECT_EQ(toBytes(reader), toBytes(std::string("tail")));
}

TEST(Lzma2, CorruptBlocksFailWithoutMovingAnything)
{
    const Bytes data = sampleText(20000);
    const Bytes good = lzma2Block(data);

    struct Case
    {
        const char *what;
        Bytes block;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "Error read LZMA2 properties"});
    cases.push_back({"size truncated", {good[0], 0x80}, "Error read LZMA2 unpack size"});
    Bytes shortSize = good;
    // The size varint is announced one byte too large (varint of 20000 is 3 bytes).
    ByteWriter patched;
    patched.WriteByte(good[0]);
    patched.WriteVarSize(data.size() + 1);
    patched.Write(good.data() + 4, good.size() - 4);
    cases.push_back({"decodes to fewer bytes", toBytes(patched), "Error uncompressing data "});
    ByteWriter smaller;
    smaller.WriteByte(good[0]);
    smaller.WriteVarSize(data.size() - 1);
    smaller.Write(good.data() + 4, good.size() - 4);
    cases.push_back({"decodes to more bytes", toBytes(smaller), "Error uncompressing data "});
    cases.push_back(
        {"truncated stream", Bytes(good.begin(), good.end() - 5), "Error uncompressing data "});
    Bytes badProperty = good;
    badProperty[0] = 41;
    cases.push_back({"invalid property", badProperty, "Error uncompressing data "});
    Bytes flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    cases.push_back({"flipped byte", flipped, "Error uncompressing data "});
    // A size field of nearly 4 GiB backed by a few bytes must not allocate it.
    cases.push_back(
        {"huge size", {0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, "Error uncompressing data "});

    for (const Case &c : cases) {
        orvlog::Attached<LogCapture> log;
        ByteReader reader(c.block.data(), c.block.size());
        ByteWriter out;
        ASSERT_TRUE(out.Write("keep", 4));
        EXPECT_FALSE(reader.ReadLzma2(&out)) << c.what;
        EXPECT_EQ(reader.position(), 0u) << c.what;
        EXPECT_EQ(toBytes(out), toBytes(std::string("keep"))) << c.what;
        ASSERT_EQ(log.messages.size(), 1u) << c.what;
        EXPECT_EQ(log.messages[0].compare(0, c.message.size(), c.message), 0)
            << c.what << ": " << log.messages[0];
        EXPECT_EQ(log.levels[0], orvlog::LogLevel_ERROR);
    }
}

// A match reaching back further than 1 MiB (the smallest first dictionary)
// decodes, and a block that fails late logs one line and keeps nothing.
TEST(Lzma2, MatchesBeyondTheFirstDictionaryDecode)
{
    const Bytes head = pseudoRandomBytes(1300000, 7);
    const Bytes data = concat({head, Bytes(head.begin(), head.begin() + 200000)});
    const Bytes block = lzma2Block(data);
    Bytes corrupt = block;
    corrupt[corrupt.size() - 64] ^= 0x55;
    const struct
    {
        const char *what;
        const Bytes &block;
        bool decodes;
    } cases[] = {{"valid", block, true}, {"corrupt near its end", corrupt, false}};
    for (const auto &c : cases) {
        orvlog::Attached<LogCapture> log;
        ByteReader reader(c.block.data(), c.block.size());
        ByteWriter out;
        ASSERT_TRUE(out.Write("keep", 4));
        EXPECT_EQ(reader.ReadLzma2(&out), c.decodes) << c.what;
        if (c.decodes) {
            EXPECT_EQ(toBytes(out), concat({toBytes(std::string("keep")), data})) << c.what;
            EXPECT_TRUE(reader.empty()) << c.what;
            EXPECT_TRUE(log.messages.empty()) << c.what;
        } else {
            EXPECT_EQ(toBytes(out), toBytes(std::string("keep"))) << c.what;
            EXPECT_EQ(reader.position(), 0u) << c.what;
            EXPECT_EQ(log.messages.size(), 1u) << c.what;
        }
    }
}

// A block decodes in steps of whole chunks: each step leaves at least the
// bytes asked for, the same as the whole block's first bytes, and the last
// one finds the block's end after other bytes of the same input.
TEST(Lzma2, BlockDecodesInStepsOfWholeChunks)
{
    // Random bytes travel as stored chunks of 64 KiB, the text after them
    // as an LZMA chunk.
    const Bytes data = concat({pseudoRandomBytes(300000, 11), sampleText(400000)});
    const Bytes input =
        concat({toBytes(std::string("xyz")), lzma2Block(data), toBytes(std::string("tail"))});
    ByteReader reader(input.data(), input.size());
    ASSERT_TRUE(reader.Skip(3));
    ByteWriter out;
    ASSERT_TRUE(out.Write("keep", 4));
    Lzma2BlockReader block;
    ASSERT_TRUE(block.Begin(reader, &out));
    EXPECT_EQ(block.size(), data.size());
    for (uint64_t wanted : {uint64_t(1), uint64_t(70000), uint64_t(150000)}) {
        ASSERT_TRUE(block.DecodeAtLeast(wanted)) << wanted;
        EXPECT_GE(block.decoded(), wanted);
        EXPECT_LT(block.decoded(), data.size()) << wanted;
        ASSERT_EQ(out.length(), 4 + block.decoded());
        EXPECT_EQ(Bytes(out.data() + 4, out.data() + out.length()),
                  Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(block.decoded())));
    }
    ASSERT_TRUE(block.Finish(&reader));
    EXPECT_EQ(toBytes(out), concat({toBytes(std::string("keep")), data}));
    EXPECT_EQ(toBytes(reader), toBytes(std::string("tail")));
}

// Raw chunk streams written by hand, each broken in one way the decoder must
// see without reading past the input: property byte 0, size 3, then chunks.
TEST(Lzma2, MalformedChunkStreamsFail)
{
    const struct
    {
        const char *what;
        Bytes chunks;
        bool decodes;
    } cases[] = {
        {"stored chunk with a dictionary reset", {0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00}, true},
        {"stored chunk without a dictionary reset first",
         {0x02, 0x00, 0x02, 'a', 'b', 'c', 0x00},
         false},
        {"reserved control byte", {0x03, 0x00, 0x02, 'a', 'b', 'c', 0x00}, false},
        {"stored chunk longer than the input", {0x01, 0x00, 0x09, 'a', 'b', 'c', 0x00}, false},
        {"more bytes than the size states", {0x01, 0x00, 0x03, 'a', 'b', 'c', 'd', 0x00}, false},
        {"no end marker", {0x01, 0x00, 0x02, 'a', 'b', 'c'}, false},
        // After a dictionary reset an LZMA chunk must state its properties.
        {"LZMA chunk without properties",
         {0x01, 0x00, 0x00, 'a', 0x80, 0x00, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0x00},
         false},
        {"properties out of range",
         {0xE0, 0x00, 0x02, 0x00, 0x04, 225, 0, 0, 0, 0, 0, 0x00},
         false},
        {"LZMA chunk shorter than its coder's start",
         {0xE0, 0x00, 0x02, 0x00, 0x02, 0x5D, 0, 0, 0, 0x00},
         false},
    };
    for (const auto &c : cases) {
        const Bytes block = concat({{0x00, 0x03}, c.chunks});
        orvlog::Attached<LogCapture> log;
        ByteReader reader(block.data(), block.size());
        ByteWriter out;
        EXPECT_EQ(reader.ReadLzma2(&out), c.decodes) << c.what;
        if (c.decodes) {
            EXPECT_EQ(toBytes(out), toBytes(std::string("abc"))) << c.what;
            EXPECT_TRUE(reader.empty()) << c.what;
        } else {
            EXPECT_EQ(out.length(), 0u) << c.what;
            EXPECT_EQ(reader.position(), 0u) << c.what;
            EXPECT_EQ(log.messages.size(), 1u) << c.what;
        }
    }
}

TEST(Lzma2, FailedWriterCannotReceive)
{
    const Bytes good = lzma2Block(sampleText(100));
    ByteWriter out;
    out.Reserve(ByteWriter::kFailedCapacity);
    ASSERT_TRUE(out.failed());
    orvlog::Attached<LogCapture> log;
    ByteReader reader(good.data(), good.size());
    EXPECT_FALSE(reader.ReadLzma2(&out));
    EXPECT_TRUE(log.contains("unable to allocate sink space"));
}

TEST(ExecutableType, DisplayNames)
{
    EXPECT_STREQ(ExecutableTypeName(EXE_UNKNOWN), "UNKNOWN");
    EXPECT_STREQ(ExecutableTypeName(EXE_WIN_32_X86), "WIN_32_X86");
    EXPECT_STREQ(ExecutableTypeName(EXE_ELF_32_X86), "EXE_ELF_32_X86");
    EXPECT_STREQ(ExecutableTypeName(EXE_ELF_32_ARM), "ELF_32_ARM");
    EXPECT_STREQ(ExecutableTypeName(EXE_WIN_32_X64), "WIN_32_X64");
    EXPECT_STREQ(ExecutableTypeName(EXE_ELF_64_X64), "ELF_64_X64");
    EXPECT_STREQ(ExecutableTypeName(EXE_MACHO_X86), "MACHO_X86");
    EXPECT_STREQ(ExecutableTypeName(EXE_MACHO_X64), "MACHO_X64");
    EXPECT_STREQ(ExecutableTypeName(static_cast<ExecutableType>(9)), "UNKNOWN");
    EXPECT_STREQ(ExecutableTypeName(static_cast<ExecutableType>(-1)), "UNKNOWN");
    EXPECT_STREQ(PatchStatusName(PS_CHECKSUM_MISMATCH), "PS_CHECKSUM_MISMATCH");
    EXPECT_EQ(static_cast<uint32_t>(PS_CHECKSUM_MISMATCH), 8u);
    EXPECT_EQ(static_cast<uint32_t>(PS_TRIM_FAILED), 28u);
}

} // namespace
