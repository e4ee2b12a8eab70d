/*
 * Round-trips ELF shared libraries through parse, encode, save, load and assemble, and compares
 * the assembled bytes with the input. RealElfRoundTrip runs on small fixtures. It also checks the
 * detected format, that the parsed program holds at least five branch instructions, and whether a
 * relocation table became a single instruction. LargeElfRoundTrip runs on cached large libraries
 * and skips any that are absent. It accepts a difference only when the file is ARM and the output
 * lost one contiguous run of bytes inside an ELF32 relocation section.
 */
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "enginetest.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// Builds a gtest parameter name by replacing every non-alphanumeric character with an underscore,
// so "libstdc++-i386.so" becomes "libstdc___i386_so".
std::string paramName(const char *file)
{
    std::string name = file;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Counts the instructions of one kind across the whole parsed program, in emit order.
size_t countKind(const DisassembledProgram &program, InstructionKind kind)
{
    return std::count_if(program.instructions().begin(), program.instructions().end(),
                         [kind](const Instruction *i) { return i->kind() == kind; });
}

struct RealFile
{
    const char *name;
    ExecutableType kind;
    bool rebuildsRelocations; // the relocation table becomes one instruction
};

class RealElfRoundTrip : public ::testing::TestWithParam<RealFile>
{
};

// Parse, encode, save, load and assemble give back exactly the bytes of the
// executable.
TEST_P(RealElfRoundTrip, AssemblesBackToTheDetectedBytes)
{
    const RealFile &file = GetParam();
    Bytes input;
    ASSERT_TRUE(readFile(std::string(OV3_TEST_DATA_DIR "/elf/") + file.name, &input))
        << "fixture missing: " << file.name << " (tests/data/elf/regenerate.sh)";

    ExecutableType kind = EXE_UNKNOWN;
    size_t length = 0;
    ASSERT_EQ(DetectExecutableKind(input.data(), input.size(), &kind, &length), PS_OK);
    EXPECT_EQ(kind, file.kind);
    EXPECT_EQ(length, input.size());

    // The program really is made of branches and addresses, not just bytes.
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(input.data(), input.size(), &program), PS_OK);
    // Both the x86 rel32 form and the ARM branch form count, so one threshold of five covers every
    // fixture format.
    const size_t branches = countKind(*program, INSN_REL32) + countKind(*program, INSN_REL32_ARM);
    EXPECT_GE(branches, 5u);
    // A file whose relocation table is rebuilt yields exactly one make-relocs instruction of
    // either kind; every other file yields none.
    EXPECT_EQ(countKind(*program, INSN_MAKE_ELF_RELOCS) +
                  countKind(*program, INSN_MAKE_ELF_ARM_RELOCS),
              file.rebuildsRelocations ? 1u : 0u);

    const RoundTrip result = roundTrip(input);
    ASSERT_EQ(result.status, PS_OK) << "failed at " << result.step;
    // Compares against the first length bytes, which the earlier expectation made equal to the
    // whole input.
    EXPECT_TRUE(result.assembled == Bytes(input.begin(), input.begin() + length));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealElfRoundTrip,
                         ::testing::Values(RealFile{"libattr-amd64.so", EXE_ELF_64_X64, false},
                                           RealFile{"libacl-amd64.so", EXE_ELF_64_X64, false},
                                           // The i386 libraries' relocation tables start with the
                                           // init and fini array entries, which are no abs32
                                           // fields: the tables stay bytes.
                                           RealFile{"libattr-i386.so", EXE_ELF_32_X86, false},
                                           RealFile{"libacl-i386.so", EXE_ELF_32_X86, false},
                                           RealFile{"i386-branches.so", EXE_ELF_32_X86, true},
                                           RealFile{"libattr-armhf.so", EXE_ELF_32_ARM, true},
                                           RealFile{"libacl-armhf.so", EXE_ELF_32_ARM, true},
                                           RealFile{"arm-branches.so", EXE_ELF_32_ARM, true}),
                         [](const ::testing::TestParamInfo<RealFile> &info) {
                             return paramName(info.param.name);
                         });

// Large real libraries from a cache filled by tests/data/elf/fetch-large.sh.
class LargeElfRoundTrip : public ::testing::TestWithParam<const char *>
{
};

struct SectionRange
{
    // Fields read from one ELF32 section header: its type, its file offset and its size.
    uint32_t type, offset, size;
};

// Reads the section header offset at byte 32 and the section count at byte 48 of a little-endian
// ELF32 header. It then takes type, offset and size from each 40-byte section header. It is called
// only after the kind was asserted to be ARM ELF32.
std::vector<SectionRange> elf32Sections(const Bytes &b)
{
    auto u32 = [&b](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    };
    std::vector<SectionRange> sections;
    const uint32_t shoff = u32(32);
    const uint32_t shnum = b[48] | b[49] << 8;
    for (uint32_t i = 0; i < shnum; ++i) {
        const size_t at = shoff + 40 * size_t(i);
        sections.push_back({u32(at + 4), u32(at + 16), u32(at + 20)});
    }
    return sections;
}

TEST_P(LargeElfRoundTrip, AssemblesBackExceptWhereArmRelocationsDropBytes)
{
    const char *env = std::getenv("OV3_ELF_CACHE");
    // OV3_ELF_CACHE overrides the default cache directory under the build tree.
    const std::string cache = env ? env : OV3_SOURCE_DIR "/build/elf-cache";
    Bytes input;
    if (!readFile(cache + "/" + GetParam(), &input))
        GTEST_SKIP() << GetParam() << " not in " << cache
                     << "; run tests/data/elf/fetch-large.sh to fetch the large libraries";

    ExecutableType kind = EXE_UNKNOWN;
    size_t length = 0;
    ASSERT_EQ(DetectExecutableKind(input.data(), input.size(), &kind, &length), PS_OK);
    ASSERT_EQ(length, input.size());
    const RoundTrip result = roundTrip(input);
    ASSERT_EQ(result.status, PS_OK) << "failed at " << result.step;
    // An exact match passes on any format; the checks below apply only to output that differs.
    if (result.assembled == input)
        return;

    // ARM: a relocation table whose relative entries stop matching the
    // collected addresses loses the matched entries and the mismatching one
    // (the ARM relocation-section rule). Everything else must survive.
    ASSERT_EQ(kind, EXE_ELF_32_ARM) << "only ARM relocation tables may lose bytes";
    ASSERT_LT(result.assembled.size(), input.size());
    const size_t removed = input.size() - result.assembled.size();
    // at is the first index where output and input differ; it equals the output size when the
    // output is a prefix of the input.
    const size_t at =
        std::mismatch(result.assembled.begin(), result.assembled.end(), input.begin()).first -
        result.assembled.begin();
    // The output tail must equal the input tail shifted by removed. For example, 16 bytes dropped
    // at 0x5000 means output[0x5000..] matches input[0x5010..].
    EXPECT_TRUE(std::equal(result.assembled.begin() + at, result.assembled.end(),
                           input.begin() + at + removed))
        << "more than one range differs";
    // Only whole relocation entries may be lost, each 8 bytes long in an ELF32 REL table.
    EXPECT_EQ(removed % 8, 0u);
    bool inRelocations = false;
    for (const SectionRange &s : elf32Sections(input))
        inRelocations |=
            s.type == 9 && at >= s.offset && at < s.offset + s.size && removed <= s.size;
    EXPECT_TRUE(inRelocations) << removed << " bytes lost at " << at
                               << ", outside every relocation section";
}

INSTANTIATE_TEST_SUITE_P(Cache, LargeElfRoundTrip,
                         ::testing::Values("libc-i386.so", "libc-armhf.so", "libc-amd64.so",
                                           "libstdc++-i386.so", "libstdc++-armhf.so",
                                           "libstdc++-amd64.so"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return paramName(info.param);
                         });

} // namespace
