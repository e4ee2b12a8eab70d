/*
 * Exercises packing and unpacking of plain packages. It covers round trips of a real binary and an
 * empty file, and hand-built packages with a wrong header field, payload or stream group. It also
 * covers truncated and bit-flipped packages, and reading the unpacked size from a header prefix.
 * The fixture registers every temporary file and removes them all in TearDown. It builds packages
 * as three varints followed by an LZMA2 block, with the checksum supplied by the caller so a test
 * can make it wrong. Each failing unpack must leave an existing output file unchanged and end the
 * log with a specific message.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "enginetest.h"
#include "package.h"
#include "streams.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

class PackageTest : public ::testing::Test
{
protected:
    // Runs after each test even when an assertion ended it early, so no temporary file outlives
    // its test.
    void TearDown() override
    {
        for (const std::string &file : m_Files)
            std::remove(file.c_str());
    }

    std::string path(const std::string &name)
    {
        // Registers the path before returning it. std::remove's result is ignored, so a name
        // registered twice does no harm.
        m_Files.push_back(::testing::TempDir() + "ovpatch_package_" + std::to_string(getpid()) +
                          "_" + name);
        return m_Files.back();
    }

    std::string writeFile(const std::string &name, const Bytes &bytes)
    {
        const std::string file = path(name);
        // The atomic writer is used for setup too. A failed write is recorded, but the path is
        // still returned.
        EXPECT_TRUE(WriteFileAtomically(file, bytes.data(), bytes.size()));
        return file;
    }

    // Magic, checksum and directive as three varints with no payload, which is enough for the
    // header-only cases.
    static Bytes header(uint32_t magic, uint32_t checksum, uint32_t directive)
    {
        ByteWriter writer;
        writer.WriteVarUint32(magic);
        writer.WriteVarUint32(checksum);
        writer.WriteVarUint32(directive);
        return toBytes(writer);
    }

    // The checksum is not computed here, so callers pass Checksum32 of the payload or any other
    // value to provoke a mismatch.
    static Bytes package(uint32_t magic, uint32_t checksum, uint32_t directive,
                         const Bytes &payload)
    {
        Bytes bytes = header(magic, checksum, directive);
        ByteWriter block;
        EXPECT_TRUE(block.WriteLzma2(payload.data(), payload.size()));
        const Bytes compressed = toBytes(block);
        bytes.insert(bytes.end(), compressed.begin(), compressed.end());
        return bytes;
    }

private:
    std::vector<std::string> m_Files;
};

// Magic written into hand-built packages; kMagic + 1 serves as a wrong one.
const uint32_t kMagic = 132781929;

TEST_F(PackageTest, PlainPackageRoundTripsRealFile)
{
    const std::string input = path("self");
    {
        // The running test binary gives a large real input on Linux. Copying it puts it at a path
        // the fixture cleans up.
        std::ifstream self("/proc/self/exe", std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WriteFileAtomically(input, bytes.data(), bytes.size()));
    }
    const Bytes original = readFile(input);
    const std::string packed = path("self._lzma2_");
    const std::string output = path("self.out");
    ASSERT_TRUE(PackFile(input, packed, false));
    const Bytes bytes = readFile(packed);
    ASSERT_GT(bytes.size(), 8u);
    // A packed file must begin with the same four magic bytes that EmptyFile spells out.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0xE9, 0xAE, 0xA8, 0x3F}));
    // Packing must actually shrink the binary, not merely round-trip it.
    EXPECT_LT(bytes.size(), original.size());
    ASSERT_TRUE(UnpackPackage(packed, output));
    EXPECT_EQ(readFile(output), original);

    // Asking for disassembly still yields a package that unpacks exactly.
    ASSERT_TRUE(PackFile(input, packed, true));
    ASSERT_TRUE(UnpackPackage(packed, output));
    EXPECT_EQ(readFile(output), original);
}

TEST_F(PackageTest, EmptyFile)
{
    const std::string input = writeFile("empty", {});
    const std::string packed = path("empty._lzma2_");
    ASSERT_TRUE(PackFile(input, packed, false));
    const Bytes bytes = readFile(packed);
    // Magic, checksum 0xFFFFFFFF, directive 1, then an LZMA2 block of size 0.
    const Bytes expectedHeader = {0xE9, 0xAE, 0xA8, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01};
    // The whole package is the ten header bytes plus a three-byte LZMA2 block. The block's first
    // byte is left unchecked, and its last two must be zero.
    ASSERT_EQ(bytes.size(), expectedHeader.size() + 3);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 10), expectedHeader);
    EXPECT_EQ(bytes[11], 0x00);
    EXPECT_EQ(bytes[12], 0x00);

    // The output starts non-empty, so unpacking must truncate it rather than leave {1,2,3} behind.
    const std::string output = writeFile("empty.out", {1, 2, 3});
    ASSERT_TRUE(UnpackPackage(packed, output));
    EXPECT_TRUE(readFile(output).empty());
}

TEST_F(PackageTest, FailuresLeaveOutputUntouched)
{
    const Bytes content = toBytes(std::string("packaged content, packaged content"));
    const uint32_t sum = Checksum32(content.data(), content.size());
    // A valid package with one extra byte after the LZMA2 block, which must still unpack to
    // content.
    Bytes trailing = package(kMagic, sum, 1, content);
    trailing.push_back(0x77);

    // Hand-built group images holding one stream ("x") and two streams ("x", "y"). They are
    // well-formed groups, but one is too small and the other's first stream is not itself a group.
    const Bytes oneStream = {0xEA, 0x9A, 0xCA, 0x09, 0x01, 0x01, 'x'};
    const Bytes twoStreams = {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x01, 'x', 'y'};
    // A valid header followed by a byte that starts no LZMA2 block.
    Bytes notLzma = header(kMagic, sum, 1);
    notLzma.push_back(0x55);

    struct Case
    {
        const char *what;
        Bytes package;
        const char *message; // empty: succeeds
    };
    const std::vector<Case> cases = {
        {"trailing bytes ignored", trailing, ""},
        {"wrong magic", package(kMagic + 1, sum, 1, content), "not lzma file"},
        {"checksum off by one", package(kMagic, sum + 1, 1, content), "crc mismatch"},
        {"directive 3", package(kMagic, sum, 3, content), "Unknown preprocessing dirrective"},
        {"header truncated", {0xE9, 0xAE, 0xA8, 0x3F, 0x01}, "could not read lzma header"},
        {"payload corrupt", notLzma, "could not decompress file"},
        {"directive 2, not a group", package(kMagic, sum, 2, content),
         "could not init dif_and_dis set"},
        {"directive 2, only the diff", package(kMagic, sum, 2, oneStream),
         "dis_and_diff too small"},
        {"directive 2, program not a group", package(kMagic, sum, 2, twoStreams),
         "could not init program_source set"},
    };
    for (const Case &c : cases) {
        const std::string input = writeFile("case", c.package);
        // The output is pre-filled with {9, 9} so that any write by a failed unpack shows up.
        const std::string output = writeFile("case.out", {9, 9});
        // Scoped to one case, so back() is that case's last message.
        orvlog::Attached<LogCapture> log;
        const bool ok = UnpackPackage(input, output);
        if (*c.message == 0) {
            EXPECT_TRUE(ok) << c.what;
            EXPECT_EQ(readFile(output), content) << c.what;
            continue;
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(readFile(output), (Bytes{9, 9})) << c.what;
        // The LZMA2 reader adds a line of its own before the package's.
        ASSERT_FALSE(log.messages.empty()) << c.what;
        EXPECT_EQ(log.messages.back(), c.message) << c.what;
    }

    // One capture serves the last three checks, so contains() searches the lines of all of them.
    orvlog::Attached<LogCapture> log;
    EXPECT_FALSE(UnpackPackage(path("missing"), path("missing.out")));
    EXPECT_TRUE(log.contains("could not open lzma file"));
    EXPECT_FALSE(PackFile(path("missing"), path("missing.out"), false));
    EXPECT_TRUE(log.contains("could not open file"));
    const std::string good = writeFile("good", package(kMagic, sum, 1, content));
    // The package is valid and only the output directory does not exist, so it is the write step
    // that fails.
    EXPECT_FALSE(UnpackPackage(good, path("no/such/dir/out")));
    EXPECT_TRUE(log.contains("could not write output file"));
}

TEST_F(PackageTest, TruncatedOrFlippedPackagesFailCleanly)
{
    // Content from a fixed seed, so every run cuts and flips the same package.
    const Bytes content = pseudoRandomBytes(2000, 5);
    const Bytes valid = package(kMagic, Checksum32(content.data(), content.size()), 1, content);
    const std::string output = path("fuzz.out");
    // Prefixes of 1, 8, 15, ... bytes, each shorter than the whole package, must all be rejected.
    for (size_t n = 1; n < valid.size(); n += 7) {
        const std::string input = writeFile("cut", Bytes(valid.begin(), valid.begin() + n));
        EXPECT_FALSE(UnpackPackage(input, output)) << n;
    }
    // Bit 0x20 of every third byte is flipped. A flip may go unnoticed, but then the output must
    // still equal the content exactly.
    for (size_t i = 0; i < valid.size(); i += 3) {
        Bytes flipped = valid;
        flipped[i] ^= 0x20;
        const std::string input = writeFile("flip", flipped);
        // Each flip starts with no output file, so a success must have written the file it is
        // compared against.
        std::remove(output.c_str());
        if (UnpackPackage(input, output)) {
            EXPECT_EQ(readFile(output), content) << i;
        }
    }
}

} // namespace

// The header alone tells a plain package's unpacked size, from any prefix
// that holds it; every other package or prefix tells nothing.
TEST_F(PackageTest, PlainPackageAnnouncesItsUnpackedSize)
{
    // 300 needs two varint bytes, so cutting one byte off the header leaves the size field
    // incomplete.
    const Bytes content = toBytes(std::string(300, 'p'));
    const uint32_t sum = Checksum32(content.data(), content.size());
    const Bytes plain = package(kMagic, sum, 1, content);
    // The property byte and the two bytes of the varint 300 follow.
    const size_t headerLength = header(kMagic, sum, 1).size() + 3;
    // The plain header must fit within kPackageHeaderMaxBytes, so a prefix of that length is
    // always enough to announce the size.
    ASSERT_LE(headerLength, kPackageHeaderMaxBytes);
    struct Row
    {
        const char *name;
        Bytes head;
        bool announced;
    };
    const Row rows[] = {
        {"plain", plain, true},
        {"plain, header only", Bytes(plain.begin(), plain.begin() + headerLength), true},
        {"plain, size cut off", Bytes(plain.begin(), plain.begin() + headerLength - 1), false},
        {"disassembled", package(kMagic, sum, 2, content), false},
        {"other magic", package(kMagic + 1, sum, 1, content), false},
        {"unknown directive", package(kMagic, sum, 3, content), false},
        {"empty", {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Preset to 7 so that a rejected row proves the size is left untouched.
        uint64_t size = 7;
        EXPECT_EQ(ReadPlainPackageSize(row.head.data(), row.head.size(), &size), row.announced);
        // Announcing rows must report the 300 input bytes, not the package's length.
        EXPECT_EQ(size, row.announced ? content.size() : 7u);
    }
}
