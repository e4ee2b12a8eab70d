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
// steps, on every format (ARM takes the steps itself, since it trims).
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

} // namespace
