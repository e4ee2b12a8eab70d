/*
 * Tests the path from disassembly to encoding and back. A DisassembledProgram collects emitted
 * bytes, origins and rel32 or abs32 references to labels. AssignLabelIndexes numbers those labels,
 * and EncodeProgram turns the program into an EncodedProgram of tables: ops, origins, pooled copy
 * bytes, copy counts, index tables and label RVAs. The tables are written to streams, packed into
 * an image, parsed and read back, and Assemble replays the ops to rebuild the bytes. Further tests
 * cover ELF and PE relocation tables, ARM label trimming, ARM branch decode and encode round
 * trips, and how malformed or random tables are handled.
 */
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "arm_branch.h"
#include "disassembled_program.h"
#include "encoded_program.h"
#include "enginetest.h"
#include "streams.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// Copies a table into a std::vector so EXPECT_EQ can compare it with expected values and print
// both element by element.
template <typename T> std::vector<T> toVector(const NoThrowVector<T> &v)
{
    return std::vector<T>(v.begin(), v.end());
}

// Does the same for a byte view, so pooled copy bytes can be compared.
std::vector<uint8_t> toVector(const ByteView &v)
{
    return std::vector<uint8_t>(v.begin(), v.end());
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot sit in a function that returns a
// value, so a null result is reported and then returned to the caller.
std::unique_ptr<EncodedProgram> encode(DisassembledProgram &program)
{
    std::unique_ptr<EncodedProgram> encoded = program.EncodeProgram();
    EXPECT_TRUE(encoded);
    return encoded;
}

// Reports a non-OK status from Assemble but still returns whatever bytes it wrote.
Bytes assemble(EncodedProgram &encoded)
{
    ByteWriter out;
    EXPECT_EQ(Assemble(&encoded, &out), PS_OK);
    return toBytes(out);
}

// Runs one program through save, image, parse and load.
std::unique_ptr<EncodedProgram> saveAndLoad(const EncodedProgram &encoded, ByteWriter *image)
{
    // The caller owns the image, and the loaded program's copy bytes can point into it, so the
    // image must outlive the returned program.
    WriterGroup streams;
    EXPECT_EQ(WriteEncodedProgram(encoded, &streams), PS_OK);
    EXPECT_TRUE(streams.WriteImage(image));
    ReaderGroup group;
    // Parsing splits the packed image back into the numbered streams that WriteEncodedProgram
    // filled.
    EXPECT_TRUE(group.Parse(image->data(), image->length()));
    std::unique_ptr<EncodedProgram> loaded;
    EXPECT_EQ(ReadEncodedProgram(&group, &loaded), PS_OK);
    return loaded;
}

// Copy merging: each case is a sequence of emits, written as a string where
// 'b' is EmitByte, a digit n is EmitBytes of n bytes and 'o' is EmitOrigin.
struct CopyCase
{
    // The emit script; each digit must stay at or below 9 so it never reads past kData.
    const char *emits;
    // The expected ops, in emit order.
    std::vector<uint32_t> ops;
    // One entry for each OP_COPY_RUN, holding that run's byte count; OP_COPY_ONE adds no entry.
    std::vector<uint32_t> copyCounts;
    // The expected total of pooled bytes, which equals every byte emitted.
    size_t copyBytes;
};

class CopyMerging : public ::testing::TestWithParam<CopyCase>
{
};

TEST_P(CopyMerging, PoolsBytesIntoAsFewOpsAsPossible)
{
    // Digits take the first n bytes of this table.
    static const uint8_t kData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    DisassembledProgram program(EXE_ELF_32_X86);
    for (const char *c = GetParam().emits; *c; ++c) {
        if (*c == 'b')
            ASSERT_TRUE(program.EmitByte(0xAB));
        else if (*c == 'o')
            ASSERT_TRUE(program.EmitOrigin(0x1000));
        else
            ASSERT_TRUE(program.EmitBytes(kData, static_cast<size_t>(*c - '0')));
    }
    auto encoded = encode(program);
    EXPECT_EQ(toVector(encoded->ops()), GetParam().ops);
    EXPECT_EQ(toVector(encoded->copy_counts()), GetParam().copyCounts);
    EXPECT_EQ(encoded->copy_bytes().size(), GetParam().copyBytes);
}

// Adjacent emits merge. "bb3" gives one run of 1+1+3 = 5 bytes, and "3b" gives a run of 4. A
// single byte, whether from EmitByte or EmitBytes(1), becomes OP_COPY_ONE with no count. An origin
// splits the merging, so "2o2b" yields runs of 2 and 3, and the pool still holds all 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyMerging,
    ::testing::Values(CopyCase{"bb3", {OP_COPY_RUN}, {5}, 5}, CopyCase{"b", {OP_COPY_ONE}, {}, 1},
                      CopyCase{"1", {OP_COPY_ONE}, {}, 1}, CopyCase{"3b", {OP_COPY_RUN}, {4}, 4},
                      CopyCase{"bob", {OP_COPY_ONE, OP_ORIGIN, OP_COPY_ONE}, {}, 2},
                      CopyCase{"2o2b", {OP_COPY_RUN, OP_ORIGIN, OP_COPY_RUN}, {2, 3}, 5}));

// Abs32 labels are numbered by ascending RVA (0x1000 to 0, 0x2000 to 1, 0x3000 to 2) and rel32
// labels are numbered separately, also from 0. FindOrMake returns the same label for the same RVA
// and raises its count. The index stays -1 until AssignLabelIndexes runs.
TEST(DisassembledProgram, LabelsAreNumberedByRvaAbs32First)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    Label *a = program.FindOrMakeAbs32Label(0x3000);
    Label *b = program.FindOrMakeAbs32Label(0x1000);
    Label *c = program.FindOrMakeAbs32Label(0x2000);
    Label *r = program.FindOrMakeRel32Label(0x500);
    EXPECT_EQ(program.FindOrMakeAbs32Label(0x3000), a);
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->index, -1);

    orvlog::Attached<LogCapture> log;
    r->index = 7; // an index given before numbering is reported and replaced
    ASSERT_TRUE(program.AssignLabelIndexes());
    EXPECT_EQ(a->index, 2);
    EXPECT_EQ(b->index, 0);
    EXPECT_EQ(c->index, 1);
    EXPECT_EQ(r->index, 0);
    // The preset index is logged as unreachable, yet numbering still succeeds and overwrites it.
    EXPECT_TRUE(log.contains("REACHED UNREACHABLE"));
}

// A null label makes each emit return false, log an unreachable report and record no instruction.
TEST(DisassembledProgram, EmitWithoutLabelFails)
{
    DisassembledProgram program(EXE_ELF_32_ARM);
    orvlog::Attached<LogCapture> log;
    EXPECT_FALSE(program.EmitRel32(nullptr));
    EXPECT_FALSE(program.EmitAbs32(nullptr));
    EXPECT_FALSE(program.EmitRel32Arm(0x10D0, nullptr, nullptr, 2));
    EXPECT_TRUE(program.instructions().empty());
    EXPECT_TRUE(log.contains("REACHED UNREACHABLE"));
}

TEST(EncodedProgram, SavesEveryTableInItsStream)
{
    static const uint8_t kCode[3] = {0x90, 0x91, 0x92};
    DisassembledProgram program(EXE_ELF_32_X86);
    program.set_image_base(0x1'0000'0400); // only the low 32 bits travel
    ASSERT_TRUE(program.EmitOrigin(0x1000));
    ASSERT_TRUE(program.EmitBytes(kCode, 3));
    ASSERT_TRUE(program.EmitRel32(program.FindOrMakeRel32Label(0x1800)));
    ASSERT_TRUE(program.EmitAbs32(program.FindOrMakeAbs32Label(0x2000)));
    ASSERT_TRUE(program.EmitRel32(program.FindOrMakeRel32Label(0x1000)));
    ASSERT_TRUE(program.AssignLabelIndexes());
    // Leave index 1 unused: rel32_rvas becomes [0x1000, unset, 0x1800].
    program.rel32_labels().at(0x1800).index = 2;
    auto encoded = encode(program);

    WriterGroup streams;
    ASSERT_EQ(WriteEncodedProgram(*encoded, &streams), PS_OK);
    // Streams hold LEB128-style varints, each table prefixed by its count. Stream 0 holds 0x80
    // 0x08 = 8<<7 = 0x400, then one origin, 0x80 0x20 = 0x1000. Stream 4 holds indexes 2 and 0 in
    // emit order. Stream 6 holds deltas: 0x1000, then 0 for the unset slot, then 0x800 to reach
    // 0x1800. Streams 8 and 9 stay empty.
    const std::vector<Bytes> expected = {
        {0x80, 0x08, 0x01, 0x80, 0x20},       // image base 0x400, origins [0x1000]
        {0x05, 0x00, 0x01, 0x03, 0x04, 0x03}, // ops
        {0x03, 0x90, 0x91, 0x92},             // copy bytes
        {0x01, 0x00},                         // abs32_ix
        {0x02, 0x02, 0x00},                   // rel32_ix
        {0x01, 0x80, 0x40},                   // abs32_rvas [0x2000]
        {0x03, 0x80, 0x20, 0x00, 0x80, 0x10}, // rel32_rvas deltas
        {0x01, 0x03},                         // copy_counts
        {},
        {},
    };
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(toBytes(*streams.stream(i)), expected[i]) << "stream " << i;

    ByteWriter image;
    auto loaded = saveAndLoad(*encoded, &image);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->image_base(), 0x400u);
    // The unset slot was written as a zero delta, so it loads as the previous RVA, 0x1000.
    EXPECT_EQ(toVector(loaded->rel32_rvas()), (std::vector<uint32_t>{0x1000, 0x1000, 0x1800}));
    EXPECT_EQ(toVector(loaded->ops()), toVector(encoded->ops()));
    EXPECT_EQ(toVector(loaded->copy_bytes()), toVector(encoded->copy_bytes()));
    // The loaded pool is read where the image holds it, and stays as loaded.
    EXPECT_GE(loaded->copy_bytes().data(), image.data());
    EXPECT_LE(loaded->copy_bytes().end(), image.data() + image.length());
    const uint8_t more = 0x55;
    // A loaded program rejects appending to its pool.
    EXPECT_FALSE(loaded->AddCopy(&more, 1));

    // 90 91 92, rel32 at 0x1003 to 0x1800, abs32 0x2000 + base, rel32 at
    // 0x100B to 0x1000.
    EXPECT_EQ(assemble(*loaded), (Bytes{0x90, 0x91, 0x92, 0xF9, 0x07, 0x00, 0x00, 0x00, 0x24, 0x00,
                                        0x00, 0xF1, 0xFF, 0xFF, 0xFF}));
    // The only abs32 field sits at 0x1000 + 3 copied bytes + 4 bytes of rel32 = 0x1007.
    EXPECT_EQ(toVector(loaded->abs32_relocs()), std::vector<uint32_t>{0x1007});
}

// Saving and releasing writes the streams that saving does, whether the pool
// moves into an empty copy-bytes stream (length prefixes of one to three
// bytes, an empty pool) or is appended to one that already holds bytes.
TEST(EncodedProgram, SaveAndReleaseWritesWhatSaveWrites)
{
    // Sizes 127, 128 and 16384 are the largest one-byte and the smallest two-byte and three-byte
    // varint lengths, and 0 is the empty pool.
    for (const size_t poolSize : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(16384)}) {
        for (const bool streamHoldsBytes : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << poolSize << " pooled, stream holds bytes " << streamHoldsBytes);
            EncodedProgram program;
            ASSERT_TRUE(program.AddOrigin(0x1000));
            Bytes pool(poolSize);
            for (size_t i = 0; i < poolSize; ++i)
                pool[i] = static_cast<uint8_t>(i * 7 + 3);
            // The empty-pool case adds no copy at all.
            if (poolSize != 0) {
                ASSERT_TRUE(program.AddCopy(pool.data(), pool.size()));
            }
            ASSERT_TRUE(program.AddRel32(0));

            WriterGroup saved;
            ASSERT_TRUE(program.Save(&saved));
            WriterGroup released;
            // Stream 2 is the copy-bytes stream, as in the table layout tested above.
            Bytes expected = toBytes(*saved.stream(2));
            if (streamHoldsBytes) {
                // Writing "ab" first forces SaveAndRelease to append the pool after existing bytes
                // instead of taking over an empty stream.
                ASSERT_TRUE(released.stream(2)->Write("ab", 2));
                expected.insert(expected.begin(), {'a', 'b'});
            }
            ASSERT_TRUE(program.SaveAndRelease(&released));
            EXPECT_EQ(toBytes(*released.stream(2)), expected);
            for (size_t i = 0; i < released.count(); ++i) {
                if (i != 2) {
                    EXPECT_EQ(toBytes(*released.stream(i)), toBytes(*saved.stream(i))) << i;
                }
            }
            // After release the program keeps no pooled bytes.
            EXPECT_EQ(program.copy_bytes().size(), 0u);
            // The stream owns the moved buffer: it grows and frees like its own.
            ASSERT_TRUE(released.stream(2)->Write(pool.data(), pool.size()));
            EXPECT_EQ(released.stream(2)->length(), expected.size() + poolSize);
        }
    }
}

// A rel32 field stores the target minus the end of the field: 0x1000 - (0x1000 + 4) = -4, which is
// FC FF FF FF.
TEST(EncodedProgram, Rel32ToItselfAssemblesToMinusFour)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(program.EmitOrigin(0x1000));
    ASSERT_TRUE(program.EmitRel32(program.FindOrMakeRel32Label(0x1000)));
    ASSERT_TRUE(program.AssignLabelIndexes());
    auto encoded = encode(program);
    EXPECT_EQ(assemble(*encoded), (Bytes{0xFC, 0xFF, 0xFF, 0xFF}));
}

// The tables occupy streams 0 to 7. A stray byte in stream 8 makes the load fail, while one in
// stream 9 still loads.
TEST(EncodedProgram, LoadChecksStreamsUpToEight)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(program.EmitByte(1));
    auto encoded = encode(program);
    for (size_t stray : {size_t(8), size_t(9)}) {
        WriterGroup streams;
        ASSERT_EQ(WriteEncodedProgram(*encoded, &streams), PS_OK);
        ASSERT_TRUE(streams.stream(stray)->WriteByte(0));
        ByteWriter image;
        ASSERT_TRUE(streams.WriteImage(&image));
        ReaderGroup group;
        ASSERT_TRUE(group.Parse(image.data(), image.length()));
        std::unique_ptr<EncodedProgram> loaded;
        EXPECT_EQ(ReadEncodedProgram(&group, &loaded), stray == 8 ? PS_BAD_ENCODED_PROGRAM : PS_OK)
            << "stray byte in stream " << stray;
    }
}

// The program is chosen so that every stream from 0 to 7 is non-empty, and the ASSERT_GT below
// confirms it for each cut.
TEST(EncodedProgram, LoadRejectsEveryTruncatedStream)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    static const uint8_t kCode[2] = {1, 2};
    ASSERT_TRUE(program.EmitOrigin(0x10));
    ASSERT_TRUE(program.EmitBytes(kCode, 2));
    ASSERT_TRUE(program.EmitRel32(program.FindOrMakeRel32Label(0x10)));
    ASSERT_TRUE(program.EmitAbs32(program.FindOrMakeAbs32Label(0x20)));
    ASSERT_TRUE(program.AssignLabelIndexes());
    auto encoded = encode(program);
    for (size_t cut = 0; cut < 8; ++cut) {
        WriterGroup streams;
        ASSERT_EQ(WriteEncodedProgram(*encoded, &streams), PS_OK);
        ASSERT_GT(streams.stream(cut)->length(), 0u);
        // Dropping one trailing byte leaves a count or value incomplete. The load must then report
        // failure and produce no program.
        streams.stream(cut)->Truncate(streams.stream(cut)->length() - 1);
        ByteWriter image;
        ASSERT_TRUE(streams.WriteImage(&image));
        ReaderGroup group;
        ASSERT_TRUE(group.Parse(image.data(), image.length()));
        std::unique_ptr<EncodedProgram> loaded;
        EXPECT_EQ(ReadEncodedProgram(&group, &loaded), PS_BAD_ENCODED_PROGRAM)
            << "stream " << cut << " cut short";
        EXPECT_FALSE(loaded);
    }
}

// Encoded programs arrive from patches: random but well-formed tables must
// load and then either assemble or fail, never read outside their tables.
TEST(EncodedProgram, RandomTablesAssembleOrFailCleanly)
{
    // Xorshift32 with a fixed seed, so every run generates the same 3000 rounds.
    uint32_t state = 2463534242u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    // Includes every known op, several ARM branch op values from the table below, and 9, which
    // Assemble rejects as unknown.
    const uint32_t ops[] = {OP_ORIGIN,
                            OP_COPY_RUN,
                            OP_COPY_ONE,
                            OP_REL32,
                            OP_ABS32,
                            OP_MAKE_PE_RELOCS,
                            OP_MAKE_ELF_RELOCS,
                            OP_MAKE_ELF_ARM_RELOCS,
                            OP_MAKE_PE64_RELOCS,
                            0x10D0,
                            0x201C,
                            0x30EB,
                            0x44F7,
                            0x5000,
                            9};
    int assembled = 0, rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        // Tables that mostly fit the ops, then one of them damaged now and
        // then: an entry dropped or added.
        std::vector<uint32_t> tables[8];
        Bytes copyBytes;
        // Up to 7 ops per round.
        const uint32_t opCount = next() % 8;
        for (uint32_t i = 0; i < opCount; ++i) {
            // Each op pushes the table entry it consumes. Origins go to table 0, run lengths to
            // table 7, and rel32 and ARM-branch indexes (ops at or above 0x1000) to table 4. Abs32
            // indexes go to table 3. Indexes up to 2 can exceed the label tables, so out-of-range
            // indexes occur.
            const uint32_t op = ops[next() % (sizeof(ops) / sizeof(ops[0]))];
            tables[1].push_back(op);
            if (op == OP_ORIGIN)
                tables[0].push_back(next());
            else if (op == OP_COPY_RUN)
                tables[7].push_back(next() % 4);
            else if (op == OP_REL32 || op >= 0x1000)
                tables[4].push_back(next() % 3);
            else if (op == OP_ABS32)
                tables[3].push_back(next() % 3);
        }
        // The pool holds every run length plus one byte per OP_COPY_ONE, so it matches the ops
        // unless it is damaged below.
        for (uint32_t n : tables[7])
            copyBytes.resize(copyBytes.size() + n, 0x5A);
        for (uint32_t op : tables[1])
            copyBytes.resize(copyBytes.size() + (op == OP_COPY_ONE), 0xA5);
        // Tables 5 and 6 are the abs32 and rel32 RVA tables, with 0 to 2 random labels each.
        for (size_t t : {size_t(5), size_t(6)})
            for (uint32_t n = next() % 3; n > 0; --n)
                tables[t].push_back(next());
        // In about a third of the rounds one table is off by one entry. For the pool, size + 1 - 2
        // adds a byte when it is empty and removes one otherwise.
        if (next() % 3 == 0) {
            const size_t t = next() % 8;
            if (t == 2)
                copyBytes.resize(copyBytes.size() + 1 - 2 * !copyBytes.empty());
            else if (!tables[t].empty() && next() % 2)
                tables[t].pop_back();
            else
                tables[t].push_back(next() % 4);
        }

        WriterGroup streams;
        // Stream 0 starts with a random image base, and the loop then appends the origins table
        // after it.
        ASSERT_TRUE(streams.stream(0)->WriteVarUint32(next()));
        for (size_t t = 0; t < 8; ++t) {
            ByteWriter *out = streams.stream(t);
            if (t == 2) {
                ASSERT_TRUE(out->WriteVarSize(copyBytes.size()));
                ASSERT_TRUE(out->Write(copyBytes.data(), copyBytes.size()));
                continue;
            }
            ASSERT_TRUE(out->WriteVarSize(tables[t].size()));
            uint32_t previous = 0;
            for (uint32_t value : tables[t]) {
                // RVA tables are written as deltas from the previous value, and the uint32_t
                // subtraction wraps when values fall.
                ASSERT_TRUE(out->WriteVarUint32(t == 5 || t == 6 ? value - previous : value));
                previous = value;
            }
        }
        ByteWriter image;
        ASSERT_TRUE(streams.WriteImage(&image));
        ReaderGroup group;
        ASSERT_TRUE(group.Parse(image.data(), image.length()));
        std::unique_ptr<EncodedProgram> loaded;
        // Every table here is well formed as a stream, so loading must succeed and any mismatch
        // can only surface in Assemble.
        ASSERT_EQ(ReadEncodedProgram(&group, &loaded), PS_OK);
        ByteWriter out;
        const PatchStatus status = Assemble(loaded.get(), &out);
        ASSERT_TRUE(status == PS_OK || status == PS_ASSEMBLY_FAILED);
        assembled += status == PS_OK;
        rejected += status != PS_OK;
    }
    // Both outcomes must occur, which shows that the damage and the random indexes actually reach
    // the failure paths.
    EXPECT_GT(assembled, 0);
    EXPECT_GT(rejected, 0);
}

// Abs32 fields at RVAs 0x30, 0x10, 0x20 behind one make-relocations op.
Bytes relocationTable(ExecutableType kind, InstructionKind relocs, uint64_t imageBase,
                      const std::vector<uint32_t> &rvas)
{
    // A single make-relocations op comes first. Each RVA then gets its own origin and an abs32
    // field pointing to 0x4000, so the output is the relocation table followed by the fields.
    DisassembledProgram program(kind);
    program.set_image_base(imageBase);
    EXPECT_TRUE(program.EmitMakeRelocs(relocs));
    for (uint32_t rva : rvas) {
        EXPECT_TRUE(program.EmitOrigin(rva));
        EXPECT_TRUE(program.EmitAbs32(program.FindOrMakeAbs32Label(0x4000)));
    }
    EXPECT_TRUE(program.AssignLabelIndexes());
    auto encoded = encode(program);
    return assemble(*encoded);
}

// Each ELF entry is 8 bytes: a 4-byte offset, then a type of 23 on ARM or 8 on x86. With input
// 0x30, 0x10, 0x20 the first two come out sorted and 0x20 stays last. Each field holds 0x4000 plus
// a zero image base.
TEST(EncodedProgram, ElfRelocationsSortAllButTheLast)
{
    const Bytes out =
        relocationTable(EXE_ELF_32_ARM, INSN_MAKE_ELF_ARM_RELOCS, 0, {0x30, 0x10, 0x20});
    const Bytes table = {0x10, 0, 0, 0, 23,   0, 0, 0, 0x30, 0, 0, 0,
                         23,   0, 0, 0, 0x20, 0, 0, 0, 23,   0, 0, 0};
    const Bytes fields = {0, 0x40, 0, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 0};
    Bytes expected = table;
    expected.insert(expected.end(), fields.begin(), fields.end());
    EXPECT_EQ(out, expected);

    const Bytes x86 = relocationTable(EXE_ELF_32_X86, INSN_MAKE_ELF_RELOCS, 0, {0x20, 0x10});
    EXPECT_EQ(Bytes(x86.begin(), x86.begin() + 16),
              (Bytes{0x20, 0, 0, 0, 8, 0, 0, 0, 0x10, 0, 0, 0, 8, 0, 0, 0}));
}

// Each PE block holds a 4-byte page RVA and a 4-byte size of 12, which is 8 header bytes, one
// 2-byte entry and 2 bytes of zero padding. The entry 0x3004 puts type 3 in the top four bits and
// the page offset below. The fields hold 0x4000 + 0x400000 = 0x404000.
TEST(EncodedProgram, PeRelocationsFormPageBlocks)
{
    const Bytes out =
        relocationTable(EXE_WIN_32_X86, INSN_MAKE_PE_RELOCS, 0x400000, {0x1004, 0x2008});
    const Bytes expected = {0x00, 0x10, 0,    0,    0x0C, 0,    0,    0,    0x04, 0x30, 0,
                            0,    0x00, 0x20, 0,    0,    0x0C, 0,    0,    0,    0x08, 0x30,
                            0,    0,    0x00, 0x40, 0x40, 0,    0x00, 0x40, 0x40, 0};
    EXPECT_EQ(out, expected);

    // Two entries on one page need no padding; 64-bit images use type 10.
    const Bytes pe64 = relocationTable(EXE_WIN_32_X64, INSN_MAKE_PE_RELOCS, 0, {0x1004, 0x1008});
    EXPECT_EQ(Bytes(pe64.begin(), pe64.begin() + 12),
              (Bytes{0x00, 0x10, 0, 0, 0x0C, 0, 0, 0, 0x04, 0xA0, 0x08, 0xA0}));

    // Without any abs32 field, no relocation table and no bytes are produced.
    EXPECT_EQ(relocationTable(EXE_WIN_32_X86, INSN_MAKE_PE_RELOCS, 0, {}), Bytes{});
}

// Builds an encoded program straight from its tables.
struct AssembleFailure
{
    // Names the case in the failure message.
    const char *what;
    // Adds the damaging entries to a program that already has one label of each kind.
    void (*build)(EncodedProgram *);
};

class AssembleRejects : public ::testing::TestWithParam<AssembleFailure>
{
};

TEST_P(AssembleRejects, MalformedTables)
{
    EncodedProgram encoded;
    // Only index 0 is valid in each label table, so index 1 is out of range.
    ASSERT_TRUE(encoded.DefineRel32Label(0, 0x100));
    ASSERT_TRUE(encoded.DefineAbs32Label(0, 0x200));
    GetParam().build(&encoded);
    ByteWriter out;
    EXPECT_EQ(Assemble(&encoded, &out), PS_ASSEMBLY_FAILED) << GetParam().what;
}

// Bytes pooled by the copy cases below.
const uint8_t kByte[2] = {7, 8};

INSTANTIATE_TEST_SUITE_P(
    Table, AssembleRejects,
    ::testing::Values(
        AssembleFailure{"rel32 index out of range", [](EncodedProgram *e) { e->AddRel32(1); }},
        AssembleFailure{"abs32 index out of range", [](EncodedProgram *e) { e->AddAbs32(1); }},
        AssembleFailure{"unknown op", [](EncodedProgram *e) { e->AddOp(9); }},
        AssembleFailure{"op outside the ARM range", [](EncodedProgram *e) { e->AddOp(0x6000); }},
        AssembleFailure{"ARM branch without index", [](EncodedProgram *e) { e->AddOp(0x30EB); }},
        AssembleFailure{"two PE tables",
                        [](EncodedProgram *e) {
                            e->AddOp(OP_MAKE_PE_RELOCS);
                            e->AddOp(OP_MAKE_PE64_RELOCS);
                        }},
        AssembleFailure{"two ELF tables",
                        [](EncodedProgram *e) {
                            e->AddOp(OP_MAKE_ELF_RELOCS);
                            e->AddOp(OP_MAKE_ELF_ARM_RELOCS);
                        }},
        AssembleFailure{"copy count past the pooled bytes",
                        [](EncodedProgram *e) {
                            e->AddCopy(kByte, 2);
                            e->AddOp(OP_COPY_ONE);
                        }},
        AssembleFailure{"pooled bytes left over", [](EncodedProgram *e) {
                            e->AddCopy(kByte, 1);
                            e->AddCopy(kByte, 1);
                            e->AddOp(OP_MAKE_ELF_RELOCS);
                            e->AddRel32(0);
                            e->AddCopy(kByte, 2);
                            e->AddOp(OP_ORIGIN); // no origin left
                        }}));

// A rel32 reference to a defined label assembles alone, but an abs32 index added to a program with
// no abs32 label fails.
TEST(EncodedProgram, AssembleNeedsEveryIndexConsumed)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(program.EmitRel32(program.FindOrMakeRel32Label(0)));
    ASSERT_TRUE(program.AssignLabelIndexes());
    auto encoded = encode(program);
    ASSERT_TRUE(encoded->AddAbs32(0)); // index table entry with an op ...
    EncodedProgram unconsumed;
    ASSERT_TRUE(unconsumed.DefineRel32Label(0, 0));
    ASSERT_TRUE(unconsumed.AddRel32(0));
    ByteWriter out;
    EXPECT_EQ(Assemble(encoded.get(), &out), PS_ASSEMBLY_FAILED); // ... but no abs32 label
    EXPECT_EQ(Assemble(&unconsumed, &out), PS_OK);
}

TEST(DisassembledProgram, TrimLabelsTurnsRareArmTargetsIntoBytes)
{
    // Read little-endian, this is 0xD0FE, the Thumb beq to itself from the table below.
    static const uint8_t kBranch[2] = {0xFE, 0xD0};
    DisassembledProgram program(EXE_ELF_32_ARM);
    ASSERT_TRUE(program.EmitOrigin(0x100));
    // Target 0x100 is referenced six times and stays; 0x200 five times.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(program.EmitRel32Arm(0x10D0, program.FindOrMakeRel32Label(0x100), kBranch, 2));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(program.EmitRel32Arm(0x10D0, program.FindOrMakeRel32Label(0x200), kBranch, 2));
    // This label has count 1 and no reference. It takes rel32 index 0 because it has the lowest
    // RVA.
    ASSERT_TRUE(program.FindOrMakeRel32Label(0x050)); // index 0, count 1
    ASSERT_TRUE(program.AssignLabelIndexes());

    orvlog::Attached<LogCapture> log;
    // The logged threshold is 5, and 0x200 with five references is dropped along with 0x050, while
    // 0x100 with six references stays. Surviving labels keep their indexes.
    ASSERT_EQ(TrimLabels(&program), PS_OK);
    EXPECT_TRUE(log.contains("TrimLabels: threshold 5"));
    ASSERT_EQ(program.rel32_labels().size(), 1u);
    EXPECT_EQ(program.rel32_labels().at(0x100).index, 1); // not renumbered

    auto encoded = encode(program);
    // Slot 0 lost its label and is written as 0. The five trimmed branches become plain bytes, 5 x
    // 2 = 10, in one run. Only the six kept branches still use rel32_ix.
    EXPECT_EQ(toVector(encoded->rel32_rvas()), (std::vector<uint32_t>{0, 0x100}));
    EXPECT_EQ(encoded->rel32_ix().size(), 6u);
    EXPECT_EQ(toVector(encoded->copy_counts()), std::vector<uint32_t>{10});
    EXPECT_EQ(encoded->copy_bytes().size(), 10u);
}

TEST(DisassembledProgram, TrimLabelsLeavesOtherKindsAndRejectsEmptyBranches)
{
    static const uint8_t kBranch[2] = {0xFE, 0xD0};
    DisassembledProgram x86(EXE_ELF_32_X86);
    ASSERT_TRUE(x86.EmitRel32(x86.FindOrMakeRel32Label(0x100)));
    // Trimming changes only ARM programs, so an x86 label with one reference survives.
    ASSERT_EQ(TrimLabels(&x86), PS_OK);
    EXPECT_EQ(x86.rel32_labels().size(), 1u);

    DisassembledProgram arm(EXE_ELF_32_ARM);
    ASSERT_TRUE(arm.EmitRel32Arm(0x10D0, arm.FindOrMakeRel32Label(0x100), kBranch, 0));
    // An ARM branch emitted with zero instruction bytes makes trimming fail.
    EXPECT_EQ(TrimLabels(&arm), PS_TRIM_FAILED);
}

TEST(EncodedProgram, SummaryListsTableSizes)
{
    DisassembledProgram program(EXE_ELF_32_X86);
    program.set_image_base(0x400000);
    ASSERT_TRUE(program.EmitByte(1));
    ASSERT_TRUE(program.EmitByte(2));
    auto encoded = encode(program);
    orvlog::Attached<LogCapture> log;
    encoded->LogSummary();
    ASSERT_EQ(log.messages.size(), 1u);
    // The single debug message prints the image base in decimal, 0x400000 = 4194304. Two emitted
    // bytes become one run, which gives one op, one copy count and two pooled bytes.
    EXPECT_EQ(log.messages[0], "EncodedProgram Summary\n  image base  4194304\n  abs32 rvas  0\n"
                               "  rel32 rvas  0\n  ops         1\n  origins     0\n"
                               "  copy_counts 1\n  copy_bytes  2\n  abs32_ix    0\n"
                               "  rel32_ix    0");
    EXPECT_EQ(log.levels[0], orvlog::LogLevel_DEBUG);
}

// ARM branch coding: decoding gives the documented op and target, and
// encoding gives back the instruction.
struct ArmCase
{
    // The branch form used to read the instruction.
    ArmBranchType type;
    uint32_t instruction;
    uint32_t sourceRva;
    // The op value expected from decoding.
    uint16_t op;
    // The target minus the source RVA.
    uint32_t relative;
};

class ArmBranchCoding : public ::testing::TestWithParam<ArmCase>
{
};

TEST_P(ArmBranchCoding, DecodesAndEncodesBack)
{
    const ArmCase &c = GetParam();
    uint16_t op = 0;
    uint32_t relative = 0;
    ASSERT_TRUE(DecodeArmBranch(c.type, c.instruction, c.sourceRva, &op, &relative));
    EXPECT_EQ(op, c.op);
    EXPECT_EQ(relative, c.relative);
    uint32_t instruction = 0;
    ASSERT_TRUE(EncodeArmBranch(c.type, op, relative, &instruction));
    EXPECT_EQ(instruction, c.instruction);
}

// For example, Thumb bne 0xD17F at 0x100 has offset 0x7F, so it targets 0x100 + 4 + 0x7F*2 =
// 0x202, and the relative value is 0x102. ARM beq 0x0A000010 at 0 targets 8 + 0x10*4 = 0x48. The
// same blx word decodes to different ops at 0x102 and 0x104, so the source RVA's alignment affects
// the op.
INSTANTIATE_TEST_SUITE_P(
    Table, ArmBranchCoding,
    ::testing::Values(ArmCase{ARM_B8, 0xD0FE, 0x100, 0x10D0, 0},                // beq to itself
                      ArmCase{ARM_B8, 0xD17F, 0x100, 0x10D1, 0x102},            // bne forward
                      ArmCase{ARM_B11, 0xE7FE, 0x100, 0x201C, 0},               // b to itself
                      ArmCase{ARM_B11, 0xE400, 0x100, 0x201C, 0xFFFFF804},      // b backwards
                      ArmCase{ARM_B24, 0xEBFFFFFE, 0x1234, 0x30EB, 0},          // bl to itself
                      ArmCase{ARM_B24, 0x0A000010, 0, 0x300A, 0x48},            // beq forward
                      ArmCase{ARM_BL25, 0xF7FFFFFE, 0x100, 0x44F7, 0},          // bl to itself
                      ArmCase{ARM_BL25, 0xF7FFEFFE, 0x102, 0x42F6, 0xFFFFFFFE}, // blx, odd halfword
                      ArmCase{ARM_BL25, 0xF7FFEFFE, 0x104, 0x44F6, 0},          // blx, word aligned
                      ArmCase{ARM_BL25, 0xF000F800, 0, 0x44F7, 4}, // J1 = J2 = S: I1 = I2 = 0
                      ArmCase{ARM_BL25, 0xF000D000, 0, 0x44F7, 0xC00004},    // I1 = I2 = 1
                      ArmCase{ARM_B21, 0xF43FAFFE, 0x100, 0x5000, 0},        // beq.w to itself
                      ArmCase{ARM_B21, 0xF0008800, 0, 0x5000, 0x40004},      // J2 lands on bit 18
                      ArmCase{ARM_B21, 0xF000A000, 0, 0x5000, 0x80004},      // J1 lands on bit 19
                      ArmCase{ARM_B21, 0xF6808000, 0, 0x500A, 0xFFF00004})); // bge, S set

TEST(ArmBranchCoding, EveryInstructionOfEachTypeSurvives)
{
    struct Form
    {
        ArmBranchType type;
        uint32_t mask, pattern; // instructions of the form: (x & mask) == pattern
    };
    // The mask fixes each form's opcode bits, and every other bit is random.
    const Form forms[] = {
        {ARM_B8, 0xFFFFF000, 0xD000},      {ARM_B11, 0xFFFFF800, 0xE000},
        {ARM_B24, 0x0E000000, 0x0A000000}, {ARM_BL25, 0xF8008000, 0xF0008000},
        {ARM_B21, 0xF800D000, 0xF0008000},
    };
    uint32_t state = 12345;
    for (const Form &form : forms) {
        for (int i = 0; i < 2000; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const uint32_t instruction = (state & ~form.mask) | form.pattern;
            // Sources are halfword aligned and stay below 0x100000.
            const uint32_t source = (state >> 7) & 0xFFFFE; // halfword aligned
            uint16_t op = 0;
            uint32_t relative = 0, back = 0;
            ASSERT_TRUE(DecodeArmBranch(form.type, instruction, source, &op, &relative));
            ASSERT_TRUE(EncodeArmBranch(form.type, op, relative, &back));
            ASSERT_EQ(back, instruction) << "type " << int(form.type) << " at " << source;
        }
    }
    uint16_t op;
    uint32_t value;
    // Type value 5 is rejected by decode and encode and has no op size.
    EXPECT_FALSE(DecodeArmBranch(5, 0, 0, &op, &value));
    EXPECT_FALSE(EncodeArmBranch(5, 0, 0, &value));
    EXPECT_EQ(ArmBranchOpSize(5), kArmNoOpSize);
}

// kArm is 0xEBFFFFFE read little-endian, and kThumb is the halfwords 0xF43F and 0xAFFE. Both are
// branches to themselves from the table above. Each branch is stored as a bare op with no copy op,
// and Assemble re-encodes it from its label's RVA to the same bytes.
TEST(EncodedProgram, ArmBranchesAssembleFromTheirOps)
{
    // bl to itself (ARM) and beq.w to itself (Thumb-2), each at its own RVA.
    static const uint8_t kArm[4] = {0xFE, 0xFF, 0xFF, 0xEB};
    static const uint8_t kThumb[4] = {0x3F, 0xF4, 0xFE, 0xAF};
    DisassembledProgram program(EXE_ELF_32_ARM);
    ASSERT_TRUE(program.EmitOrigin(0x1000));
    ASSERT_TRUE(program.EmitRel32Arm(0x30EB, program.FindOrMakeRel32Label(0x1000), kArm, 4));
    ASSERT_TRUE(program.EmitRel32Arm(0x5000, program.FindOrMakeRel32Label(0x1004), kThumb, 4));
    ASSERT_TRUE(program.AssignLabelIndexes());
    auto encoded = encode(program);
    EXPECT_EQ(toVector(encoded->ops()), (std::vector<uint32_t>{OP_ORIGIN, 0x30EB, 0x5000}));
    EXPECT_EQ(assemble(*encoded), (Bytes{0xFE, 0xFF, 0xFF, 0xEB, 0x3F, 0xF4, 0xFE, 0xAF}));
}

} // namespace
