#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disassembled_program.h"
#include "encoded_program.h"
#include "enginetest.h"
#include "streams.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// The saved image of an encoded program: what a patch diffs.
Bytes savedImage(const EncodedProgram &encoded)
{
    WriterGroup streams;
    ByteWriter image;
    EXPECT_EQ(WriteEncodedProgram(encoded, &streams), PS_OK);
    EXPECT_TRUE(streams.WriteImage(&image));
    return toBytes(image);
}

// The tables of parse, trim and encode, one step after the other.
PatchStatus encodeInSteps(const Bytes &input, Bytes *image)
{
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status = ParseExecutable(input.data(), input.size(), &program);
    if (status != PS_OK || (status = TrimLabels(program.get())) != PS_OK)
        return status;
    std::unique_ptr<EncodedProgram> encoded;
    if ((status = Encode(*program, &encoded)) == PS_OK)
        *image = savedImage(*encoded);
    return status;
}

// Encoding while disassembling gives byte for byte the tables of the three
// steps, on every format (ARM in two walks, trimming as it encodes).
TEST(ParseAndEncodeExecutable, GivesTheTablesOfParseTrimAndEncode)
{
    const char *const fixtures[] = {
        "elf/libattr-amd64.so",  "elf/libacl-i386.so",  "elf/i386-branches.so",
        "elf/arm-branches.so",   "elf/libacl-armhf.so", "pe/fixture_x86.dll",
        "pe/fixture_x64_v1.exe", "macho/gen_x64_v1",    "macho/gen_x86_v1",
        "macho/linked_x64_v1",
    };
    for (const char *name : fixtures) {
        SCOPED_TRACE(name);
        Bytes input;
        ASSERT_TRUE(readFile(std::string(OV3_TEST_DATA_DIR "/") + name, &input));
        Bytes expected;
        ASSERT_EQ(encodeInSteps(input, &expected), PS_OK);
        std::unique_ptr<EncodedProgram> encoded;
        ASSERT_EQ(ParseAndEncodeExecutable(input.data(), input.size(), &encoded), PS_OK);
        EXPECT_TRUE(savedImage(*encoded) == expected);
    }

    // Failures keep their status and give no program.
    Bytes text(4096, 'x');
    std::unique_ptr<EncodedProgram> encoded;
    EXPECT_EQ(ParseAndEncodeExecutable(text.data(), text.size(), &encoded), PS_NOT_EXECUTABLE);
    EXPECT_FALSE(encoded);
    Bytes elf;
    ASSERT_TRUE(readFile(OV3_TEST_DATA_DIR "/elf/libattr-amd64.so", &elf));
    Bytes truncated(elf.begin(), elf.begin() + static_cast<long>(elf.size() / 2));
    Bytes ignored;
    const PatchStatus inSteps = encodeInSteps(truncated, &ignored);
    EXPECT_NE(inSteps, PS_OK);
    EXPECT_EQ(ParseAndEncodeExecutable(truncated.data(), truncated.size(), &encoded), inSteps);
    EXPECT_FALSE(encoded);
}

// The labels an encoding program numbers at the end are those the kept
// instructions would have had: close targets (numbered through a bitmap of
// their range) and targets spread over all 32 bits (numbered by sorting),
// repeats and an unsorted order included.
TEST(ParseAndEncodeExecutable, NumbersLabelsAsTheKeptProgramDoes)
{
    const std::vector<uint32_t> cases[] = {
        {0x1000},
        {0x1040, 0x1000, 0x1040, 0x103F, 0x1080, 0x1000, 0x1001},
        {0xFFFFFFFF, 0, 0x80000000, 0xFFFFFFFF, 7, 0},
    };
    for (const std::vector<uint32_t> &targets : cases) {
        DisassembledProgram kept(EXE_ELF_32_X86);
        DisassembledProgram encoding(EXE_ELF_32_X86,
                                     std::unique_ptr<EncodedProgram>(new EncodedProgram()));
        const uint8_t plain[] = {1, 2, 3};
        for (DisassembledProgram *program : {&kept, &encoding}) {
            ASSERT_TRUE(program->EmitOrigin(0x400));
            for (size_t i = 0; i < targets.size(); ++i) {
                ASSERT_TRUE(program->EmitRel32At(targets[i]));
                ASSERT_TRUE(program->EmitAbs32At(targets[targets.size() - 1 - i] ^ 0x10));
                ASSERT_TRUE(program->EmitBytes(plain, i % 3 + 1));
                ASSERT_TRUE(program->EmitByte(0x90));
            }
            ASSERT_TRUE(program->EmitMakeRelocs(INSN_MAKE_ELF_RELOCS));
            ASSERT_TRUE(program->AssignLabelIndexes());
        }
        EXPECT_FALSE(encoding.EncodeProgram());
        std::unique_ptr<EncodedProgram> direct = encoding.TakeEncoded();
        ASSERT_TRUE(direct);
        EXPECT_FALSE(encoding.TakeEncoded());
        EXPECT_TRUE(savedImage(*direct) == savedImage(*kept.EncodeProgram()));
    }
}

// An ARM program encoded while it is disassembled is emitted twice, first
// to count its branch targets: it trims and numbers exactly as the kept
// program does with TrimLabels. Targets referenced 5 and 6 times (the
// threshold), trimmed labels first, between kept ones and last (the rel32
// table ends at the last kept label), close and spread-out targets.
TEST(ParseAndEncodeExecutable, TrimsArmBranchesAsTheKeptProgramDoes)
{
    struct Target
    {
        uint32_t rva;
        int references;
    };
    const std::vector<Target> cases[] = {
        {{0x2000, 6}, {0x2004, 5}, {0x2100, 7}},
        {{0x1000, 1}, {0x1800, 6}, {0x1802, 2}},
        {{0xFFFFFFFF, 6}, {0, 6}, {7, 3}, {0x80000000, 5}},
        {{0x3000, 2}},
    };
    for (const std::vector<Target> &targets : cases) {
        // The references interleaved, not grouped by target.
        std::vector<uint32_t> branches;
        for (int round = 0; round < 7; ++round) {
            for (const Target &target : targets) {
                if (round < target.references)
                    branches.push_back(target.rva);
            }
        }
        const uint8_t branchBytes[] = {0x00, 0xF0, 0x00, 0xF8};
        const uint8_t plain[] = {1, 2, 3};
        const auto emit = [&](DisassembledProgram *program) {
            bool ok = program->EmitOrigin(0x400);
            for (size_t i = 0; i < branches.size(); ++i) {
                ok = ok && program->EmitAbs32At(branches[branches.size() - 1 - i] ^ 0x10);
                ok = ok && program->EmitRel32ArmAt(static_cast<uint16_t>(0x4000 | (i & 0x7FF)),
                                                   branches[i], branchBytes, 4);
                ok = ok && program->EmitBytes(plain, i % 3 + 1);
            }
            return ok && program->EmitMakeRelocs(INSN_MAKE_ELF_ARM_RELOCS);
        };
        DisassembledProgram kept(EXE_ELF_32_ARM);
        ASSERT_TRUE(emit(&kept));
        ASSERT_TRUE(kept.AssignLabelIndexes());
        ASSERT_TRUE(kept.TrimLabels());
        std::unique_ptr<EncodedProgram> steps = kept.EncodeProgram();
        ASSERT_TRUE(steps);

        DisassembledProgram encoding(EXE_ELF_32_ARM,
                                     std::unique_ptr<EncodedProgram>(new EncodedProgram()));
        ASSERT_TRUE(encoding.counting_branches());
        ASSERT_TRUE(emit(&encoding));
        ASSERT_TRUE(encoding.EndBranchCount());
        EXPECT_FALSE(encoding.counting_branches());
        EXPECT_FALSE(encoding.EndBranchCount());
        ASSERT_TRUE(emit(&encoding));
        ASSERT_TRUE(encoding.AssignLabelIndexes());
        std::unique_ptr<EncodedProgram> direct = encoding.TakeEncoded();
        ASSERT_TRUE(direct);
        EXPECT_TRUE(toVector(direct->rel32_rvas()) == toVector(steps->rel32_rvas()));
        EXPECT_TRUE(savedImage(*direct) == savedImage(*steps));
    }
}

// The second emit of an encoding ARM program must repeat the first: a
// branch to another target, one branch too many or one too few fails
// instead of giving tables numbered for other branches.
TEST(ParseAndEncodeExecutable, RefusesASecondArmEmitThatDiffers)
{
    const uint8_t branchBytes[] = {0x00, 0xF0, 0x00, 0xF8};
    const auto counted = [&](std::unique_ptr<DisassembledProgram> *program) {
        program->reset(new DisassembledProgram(
            EXE_ELF_32_ARM, std::unique_ptr<EncodedProgram>(new EncodedProgram())));
        for (uint32_t rva : {0x1000u, 0x1000u, 0x2000u})
            ASSERT_TRUE((*program)->EmitRel32ArmAt(0x4000, rva, branchBytes, 4));
        ASSERT_TRUE((*program)->EndBranchCount());
    };
    std::unique_ptr<DisassembledProgram> program;
    counted(&program);
    ASSERT_TRUE(program->EmitRel32ArmAt(0x4000, 0x1000, branchBytes, 4));
    EXPECT_FALSE(program->EmitRel32ArmAt(0x4000, 0x2000, branchBytes, 4));

    counted(&program);
    for (uint32_t rva : {0x1000u, 0x1000u, 0x2000u})
        ASSERT_TRUE(program->EmitRel32ArmAt(0x4000, rva, branchBytes, 4));
    EXPECT_FALSE(program->EmitRel32ArmAt(0x4000, 0x2000, branchBytes, 4));

    counted(&program);
    ASSERT_TRUE(program->EmitRel32ArmAt(0x4000, 0x1000, branchBytes, 4));
    EXPECT_FALSE(program->AssignLabelIndexes());

    // An encoding ARM program takes no plain rel32 field, whose entry would
    // hold an RVA among label indexes.
    counted(&program);
    EXPECT_FALSE(program->EmitRel32At(0x1000));
}

} // namespace
