/*
 * Tests the ELF32 x86 and ARM disassemblers and the ELF64 x86-64 disassembler on ELF32 images
 * built byte by byte and on real fixture libraries. elf32 builds the images, and
 * elf32WithRelocations adds a data section and a SHT_REL table. Table-driven suites cover header
 * rejection messages, the rel32 fields a scan finds, and when a relocation table becomes a
 * make-relocations instruction. Other tests cover the detected length, build failures, and random
 * damage to real files checked through roundTrip. Building a program requires a passed CheckHeader
 * first.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disassembler_elf32_arm.h"
#include "disassembler_elf32_x86.h"
#include "disassembler_elf64_x64.h"
#include "enginetest.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// The fields written into each section header: sh_type, sh_offset (also written as sh_addr),
// sh_size and sh_entsize.
struct Section
{
    uint32_t type, offset, size, entsize;
};

// Also the segment's file size and memory size, so the one segment covers every byte before the
// section table.
constexpr uint32_t kSectionTable = 0x500;

// A small ELF32 file: header, one PT_LOAD segment mapping the first 0x500
// bytes at RVA 0 (RVA = file offset), the given sections (address = offset)
// and the section table at 0x500. Section 0 is the null section.
Bytes elf32(uint16_t machine, const std::vector<Section> &sections)
{
    // A zero-filled image of the table offset plus one 40-byte ELF32 section header per section
    // and one for the null section. For three sections that is 0x500 + 160 = 0x5A0 bytes.
    Bytes b(kSectionTable + 40 * (sections.size() + 1), 0);
    // ELFCLASS32, little-endian, version 1; the remaining identification bytes stay zero.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof(ident));
    put16(&b, 16, 3); // ET_DYN
    put16(&b, 18, machine);
    // e_version is 1; e_entry and e_flags stay zero.
    put32(&b, 20, 1);
    put32(&b, 28, 52);            // e_phoff
    put32(&b, 32, kSectionTable); // e_shoff
    // e_ehsize 52, e_phentsize 32 and e_phnum 1. Then e_shentsize 40, e_shnum counting the null
    // section, and e_shstrndx 0, which is the null section.
    put16(&b, 40, 52);
    put16(&b, 42, 32);
    put16(&b, 44, 1);
    put16(&b, 46, 40);
    put16(&b, 48, static_cast<uint32_t>(sections.size() + 1));
    put16(&b, 50, 0);
    // The program header starts right after the 52-byte file header. Its p_offset and p_vaddr stay
    // 0, which makes RVA equal to file offset.
    put32(&b, 52, 1);                  // PT_LOAD
    put32(&b, 52 + 16, kSectionTable); // p_filesz
    put32(&b, 52 + 20, kSectionTable); // p_memsz
    for (size_t i = 0; i < sections.size(); ++i) {
        // Slot 0 stays all zero as the null section, so sections[i] goes in slot i + 1. Offset 12
        // is sh_addr and offset 16 is sh_offset.
        const size_t at = kSectionTable + 40 * (i + 1);
        put32(&b, at + 4, sections[i].type);
        put32(&b, at + 12, sections[i].offset);
        put32(&b, at + 16, sections[i].offset);
        put32(&b, at + 20, sections[i].size);
        put32(&b, at + 36, sections[i].entsize);
    }
    return b;
}

// Code at 0x100, data at 0x200 holding two addresses, a relocation table
// at 0x300 with the given (r_offset, r_info) entries.
Bytes elf32WithRelocations(uint16_t machine,
                           const std::vector<std::pair<uint32_t, uint32_t>> &entries)
{
    // Each ELF32 relocation entry is 8 bytes: r_offset, then r_info.
    const uint32_t relSize = static_cast<uint32_t>(8 * entries.size());
    // Sections 1, 2 and 3 are the code, the data and the SHT_REL table with 8-byte entries. Tests
    // below patch section 3 at kSectionTable + 3 * 40.
    Bytes b = elf32(machine, {{1, 0x100, 0x10, 0}, {1, 0x200, 0x10, 0}, {9, 0x300, relSize, 8}});
    // The data words at 0x200, 0x204 and 0x208 hold code addresses, so relocation entries at those
    // offsets mark absolute addresses into code.
    put32(&b, 0x200, 0x100);
    put32(&b, 0x204, 0x104);
    put32(&b, 0x208, 0x108);
    for (size_t i = 0; i < entries.size(); ++i) {
        put32(&b, 0x300 + 8 * i, entries[i].first);
        put32(&b, 0x300 + 8 * i + 4, entries[i].second);
    }
    return b;
}

Bytes fixture(const char *name)
{
    Bytes bytes;
    // A fixture that cannot be read is recorded as a failure and yields empty bytes, which callers
    // check before use.
    EXPECT_TRUE(readFile(std::string(OV3_TEST_DATA_DIR "/elf/") + name, &bytes))
        << "fixture missing: " << name << " (tests/data/elf/regenerate.sh)";
    return bytes;
}

// Header checks: each case changes a valid x86 file and names the message
// (nullptr: accepted).
struct HeaderCase
{
    const char *what;
    std::function<void(Bytes *)> change;
    const char *failure;
};

class ElfHeaderCheck : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(ElfHeaderCheck, RejectsWithItsMessage)
{
    // The base image is valid for x86, and each case changes it before a fresh disassembler sees
    // it.
    Bytes b = elf32(3, {{1, 0x100, 0x10, 0}});
    GetParam().change(&b);
    DisassemblerElf32X86 disassembler(b.data(), b.size());
    // Before CheckHeader the reason is "uninitialized". After a pass it is null, which
    // EXPECT_STREQ matches against the nullptr of accepted cases.
    EXPECT_STREQ(disassembler.failure_reason(), "uninitialized");
    EXPECT_EQ(disassembler.CheckHeader(), GetParam().failure == nullptr);
    EXPECT_STREQ(disassembler.failure_reason(), GetParam().failure);
}

// Worked bounds for the 0x550-byte base image: e_phnum 60 needs 52 + 60 * 32 = 1972 bytes, and
// e_shnum 3 needs 0x500 + 120 = 0x578. e_shoff 0xFFFFFFF0 would wrap a 32-bit end. e_shstrndx must
// be below e_shnum, so it fails for 2 of 2 and for 0 of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ElfHeaderCheck,
    ::testing::Values(
        HeaderCase{"valid", [](Bytes *) {}, nullptr},
        HeaderCase{"51 bytes", [](Bytes *b) { b->resize(51); }, "Too small"},
        HeaderCase{"magic", [](Bytes *b) { (*b)[3] = 'G'; }, "No Magic Number"},
        HeaderCase{"ET_REL", [](Bytes *b) { put16(b, 16, 1); },
                   "Not an executable file or shared library"},
        HeaderCase{"ET_EXEC", [](Bytes *b) { put16(b, 16, 2); }, nullptr},
        HeaderCase{"ARM machine", [](Bytes *b) { put16(b, 18, 40); },
                   "Not a supported architecture"},
        HeaderCase{"version 2", [](Bytes *b) { put32(b, 20, 2); }, "Unknown file version"},
        HeaderCase{"64-bit section headers", [](Bytes *b) { put16(b, 46, 64); },
                   "Unexpected section header size"},
        HeaderCase{"section table at the end", [](Bytes *b) { put32(b, 32, uint32_t(b->size())); },
                   "Out of bounds section header table offset"},
        HeaderCase{"section table past the end", [](Bytes *b) { put16(b, 48, 3); },
                   "Out of bounds section header table"},
        HeaderCase{"section count wraps no bound", [](Bytes *b) { put32(b, 32, 0xFFFFFFF0); },
                   "Out of bounds section header table offset"},
        HeaderCase{"program table at the end", [](Bytes *b) { put32(b, 28, uint32_t(b->size())); },
                   "Out of bounds program header table offset"},
        HeaderCase{"program table past the end", [](Bytes *b) { put16(b, 44, 60); },
                   "Out of bounds program header table"},
        HeaderCase{"no section names entry", [](Bytes *b) { put16(b, 50, 2); },
                   "Out of bounds section name string table index"},
        HeaderCase{"no sections at all", [](Bytes *b) { put16(b, 48, 0); },
                   "Out of bounds section name string table index"}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) {
        // gtest parameter names allow only letters, digits and underscores, so "51 bytes" becomes
        // "51_bytes".
        std::string name = info.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(ElfHeaderCheck, ClassesAreToldApartBySectionHeaderSize)
{
    Bytes elf64 = fixture("libattr-amd64.so");
    ASSERT_GT(elf64.size(), 64u);
    // 63 bytes are one short of the 64-byte ELF64 file header.
    DisassemblerElf64X64 tooSmall(elf64.data(), 63);
    EXPECT_FALSE(tooSmall.CheckHeader());
    EXPECT_STREQ(tooSmall.failure_reason(), "Too small");

    put16(&elf64, 18, 3); // claim x86 so the ELF32 check reaches the size test
    DisassemblerElf32X86 asElf32(elf64.data(), elf64.size());
    EXPECT_FALSE(asElf32.CheckHeader());
    EXPECT_STREQ(asElf32.failure_reason(), "Unexpected section header size");
}

TEST(ElfDetection, LengthExcludesAppendedBytes)
{
    for (const char *name : {"libattr-amd64.so", "libattr-i386.so", "libattr-armhf.so"}) {
        Bytes b = fixture(name);
        const size_t original = b.size();
        // The 100 bytes of 0xCC appended after each file must be left out of both the detected
        // length and the reassembled output.
        b.resize(original + 100, 0xCC);
        ExecutableType kind = EXE_UNKNOWN;
        size_t length = 0;
        ASSERT_EQ(DetectExecutableKind(b.data(), b.size(), &kind, &length), PS_OK) << name;
        EXPECT_EQ(length, original) << name;
        const RoundTrip result = roundTrip(b);
        ASSERT_EQ(result.status, PS_OK) << name;
        EXPECT_EQ(result.assembled, Bytes(b.begin(), b.begin() + original)) << name;
    }
    // kind and length start non-zero so the test can see detection reset them on rejection.
    ExecutableType kind = EXE_ELF_32_ARM;
    size_t length = 1;
    const Bytes text = toBytes(std::string("not an executable at all, just some text."));
    EXPECT_EQ(DetectExecutableKind(text.data(), text.size(), &kind, &length), PS_NOT_EXECUTABLE);
    EXPECT_EQ(kind, EXE_UNKNOWN);
    EXPECT_EQ(length, 0u);
    std::unique_ptr<DisassembledProgram> program;
    // A length of 0 is rejected as not executable, and program stays empty.
    EXPECT_EQ(ParseExecutable(text.data(), 0, &program), PS_NOT_EXECUTABLE);
    EXPECT_FALSE(program);
}

TEST(ElfDetection, TriesEachMachine)
{
    // Only 3 and 40 select an ELF32 disassembler. 62, the x86-64 machine placed in a 32-bit image,
    // and 8 both stay unknown.
    const std::pair<uint16_t, ExecutableType> machines[] = {
        {3, EXE_ELF_32_X86}, {40, EXE_ELF_32_ARM}, {62, EXE_UNKNOWN}, {8, EXE_UNKNOWN}};
    for (const auto &[machine, expected] : machines) {
        const Bytes b = elf32(machine, {{1, 0x100, 0x10, 0}});
        ExecutableType kind = EXE_UNKNOWN;
        size_t length = 0;
        // The status is ignored; only the kind is checked.
        DetectExecutableKind(b.data(), b.size(), &kind, &length);
        EXPECT_EQ(kind, expected) << "e_machine " << machine;
    }
}

// Rel32 scans of 32-bit code: the bytes of one code section at 0x100 and the
// locations found there (offset in the section, relative target).
struct ScanCase
{
    const char *what;
    uint16_t machine;
    Bytes code;
    std::vector<std::pair<uint32_t, uint32_t>> found;
};

class Rel32Scan : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(Rel32Scan, FindsTheDocumentedFields)
{
    const ScanCase &c = GetParam();
    // A single code section sized to the case's bytes, so a scan stops at its end.
    Bytes b = elf32(c.machine, {{1, 0x100, static_cast<uint32_t>(c.code.size()), 0}});
    std::copy(c.code.begin(), c.code.end(), b.begin() + 0x100);
    std::unique_ptr<DisassemblerElf> disassembler;
    // Machine 3 takes the x86 disassembler, and every other case is ARM.
    if (c.machine == 3)
        disassembler = std::make_unique<DisassemblerElf32X86>(b.data(), b.size());
    else
        disassembler = std::make_unique<DisassemblerElf32ARM>(b.data(), b.size());
    ASSERT_TRUE(disassembler->CheckHeader());
    DisassembledProgram program(disassembler->kind());
    ASSERT_TRUE(disassembler->BuildProgram(&program));
    std::vector<std::pair<uint32_t, uint32_t>> found;
    // Subtracting 0x100 gives offsets within the section, since elf32 makes RVA equal to file
    // offset.
    for (const auto &location : disassembler->rel32_locations())
        found.emplace_back(location.rva - 0x100, location.relative);
    EXPECT_EQ(found, c.found);
}

// In the backwards jmp, the field at 0x102 with displacement -5 targets 0x101, one byte before the
// field, so relative is 0xFFFFFFFF. A zero call field at 0x101 targets 0x105, so relative is 4.
// The call with field 0x10000000 targets 0x10000105, beyond the 0x500-byte segment. ARM words are
// found at offsets 4 and 16 but not at 2 or 14, while thumb branches are found at 8 and 10.
INSTANTIATE_TEST_SUITE_P(
    Table, Rel32Scan,
    ::testing::Values(
        ScanCase{"x86 call", 3, {0xE8, 0, 0, 0, 0, 0x90}, {{1, 4}}},
        ScanCase{"x86 jmp backwards", 3, {0x90, 0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, {{2, 0xFFFFFFFF}}},
        ScanCase{"x86 jp is not used", 3, {0x0F, 0x8A, 0, 0, 0, 0}, {}},
        ScanCase{"x86 jne", 3, {0x0F, 0x85, 0, 0, 0, 0}, {{2, 4}}},
        ScanCase{"x86 call too close to the end", 3, {0x90, 0xE8, 0, 0, 0}, {}},
        ScanCase{"x86 target outside every segment", 3, {0xE8, 0, 0, 0, 0x10}, {}},
        ScanCase{"ARM thumb beq", 40, {0xFE, 0xD0, 0, 0, 0, 0}, {{0, 0}}},
        ScanCase{"ARM word after an even count of halfwords",
                 40,
                 {0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xEB, 0, 0},
                 {{4, 0}}},
        ScanCase{"ARM word after an odd count of halfwords",
                 40,
                 {0, 0, 0xFE, 0xFF, 0xFF, 0xEB, 0, 0, 0, 0},
                 {}},
        // Runs of bytes that start no branch are passed a word at a time
        // where the position allows; what follows them is found exactly as
        // after single steps.
        ScanCase{
            "ARM word after many passed words",
            40,
            Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xEB, 0, 0},
            {{16, 0}}},
        ScanCase{"ARM word after passed words and one halfword",
                 40,
                 Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xEB, 0, 0},
                 {}},
        ScanCase{"ARM thumb beq in the second half of a word",
                 40,
                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xD0, 0, 0, 0, 0},
                 {{10, 0}}},
        ScanCase{"ARM thumb beq too close to the end for a word step",
                 40,
                 {0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xD0, 0, 0},
                 {{8, 0}}},
        ScanCase{"ARM thumb-2 bl", 40, {0xFF, 0xF7, 0xFE, 0xFF, 0, 0}, {{0, 0}}},
        ScanCase{"ARM thumb-2 beq.w", 40, {0x3F, 0xF4, 0xFE, 0xAF, 0, 0}, {{0, 0}}}),
    [](const ::testing::TestParamInfo<ScanCase> &info) {
        std::string name = info.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(Rel32Scan, ArmLocationsCarryTheirBranch)
{
    // A six-byte section holding one thumb beq; its single location leads back to the decoded
    // branch.
    Bytes b = elf32(40, {{1, 0x100, 6, 0}});
    const uint8_t code[] = {0xFE, 0xD0, 0, 0, 0, 0};
    std::copy(code, code + sizeof(code), b.begin() + 0x100);
    DisassemblerElf32ARM disassembler(b.data(), b.size());
    ASSERT_TRUE(disassembler.CheckHeader());
    DisassembledProgram program(EXE_ELF_32_ARM);
    ASSERT_TRUE(disassembler.BuildProgram(&program));
    ASSERT_EQ(disassembler.rel32_locations().size(), 1u);
    const DisassemblerElf32ARM::Branch &arm =
        disassembler.branch(disassembler.rel32_locations()[0]);
    EXPECT_EQ(arm.type, ARM_B8);
    EXPECT_EQ(arm.compressedOp, 0x10D0);
    // The branch points into the caller's buffer rather than a copy, so b must stay alive while
    // the branch is used.
    EXPECT_EQ(arm.bytes, b.data() + 0x100);
}

// x86-64: a code section is patched into the real x86-64 fixture, whose
// segments make the targets valid.
TEST(X64Rel32Scan, FindsRipRelativeOperands)
{
    struct Case
    {
        Bytes code;
        int field; // offset of the field found, -1 for none
    };
    const Case cases[] = {
        {{0x48, 0x8D, 0x05, 0, 0, 0, 0}, 3},  // lea rax, [rip+0]
        {{0x49, 0x8B, 0x0D, 0, 0, 0, 0}, 3},  // mov rcx, [rip+0] with REX.B
        {{0x48, 0x8D, 0x04, 0, 0, 0, 0}, -1}, // lea rax, [rax+...]: no field
        {{0x4C, 0x8D, 0x05, 0, 0, 0, 0}, -1}, // REX.R is not matched
        {{0xFF, 0x25, 0, 0, 0, 0, 0x90}, 2},  // jmp [rip+0]
        {{0x0F, 0x8B, 0, 0, 0, 0, 0x90}, -1}, // jnp
        {{0xE8, 0, 0, 0, 0, 0x90, 0x90}, 1},  // call
    };
    const Bytes original = fixture("libattr-amd64.so");
    ASSERT_FALSE(original.empty());
    for (const Case &c : cases) {
        // The first executable PROGBITS section of the fixture is .init.
        DisassemblerElf64X64 probe(original.data(), original.size());
        // The untouched fixture must pass, so the raw header reads below start from a valid file.
        ASSERT_TRUE(probe.CheckHeader());
        // Each case patches a fresh copy, so earlier cases leave no trace.
        Bytes b = original;
        // e_shoff comes from the low four bytes at offset 40 and e_shnum from offset 60. Section
        // headers are 64 bytes, with sh_type at 4, sh_flags at 8, sh_addr at 16, sh_offset at 24
        // and sh_size at 32.
        const uint64_t shoff = b[40] | b[41] << 8 | b[42] << 16 | b[43] << 24;
        const uint16_t shnum = b[60] | b[61] << 8;
        uint64_t codeOffset = 0, codeAddr = 0, codeSize = 0;
        for (uint16_t i = 0; i < shnum && codeSize == 0; ++i) {
            const uint8_t *s = b.data() + shoff + 64 * i;
            uint64_t flags = 0;
            std::memcpy(&flags, s + 8, 8);
            // The first SHT_PROGBITS section with SHF_EXECINSTR (flag 4) ends the loop by setting
            // codeSize.
            if (s[4] == 1 && (flags & 4)) {
                std::memcpy(&codeAddr, s + 16, 8);
                std::memcpy(&codeOffset, s + 24, 8);
                std::memcpy(&codeSize, s + 32, 8);
            }
        }
        // At least one byte must follow the case's code inside the section.
        ASSERT_GE(codeSize, c.code.size() + 1);
        // Filling the whole section with 0x90 first removes the fixture's own code there, so any
        // location inside it comes from the case.
        std::fill(b.begin() + codeOffset, b.begin() + codeOffset + codeSize, 0x90);
        std::copy(c.code.begin(), c.code.end(), b.begin() + codeOffset);
        DisassemblerElf64X64 disassembler(b.data(), b.size());
        ASSERT_TRUE(disassembler.CheckHeader());
        DisassembledProgram program(EXE_ELF_64_X64);
        ASSERT_TRUE(disassembler.BuildProgram(&program));
        bool found = false;
        for (const auto &location : disassembler.rel32_locations()) {
            if (location.rva >= codeAddr && location.rva < codeAddr + codeSize) {
                EXPECT_EQ(location.rva, codeAddr + c.field);
                // Every field here has displacement 0 and ends its instruction, so its target lies
                // 4 bytes past the field.
                EXPECT_EQ(location.relative, 4u);
                found = true;
            }
        }
        // A case with field -1 must find nothing inside the section.
        EXPECT_EQ(found, c.field >= 0)
            << "code starting " << int(c.code[0]) << " " << int(c.code[1]) << " " << int(c.code[2]);
    }
}

size_t countKind(const DisassembledProgram &program, InstructionKind kind)
{
    return std::count_if(program.instructions().begin(), program.instructions().end(),
                         [kind](const Instruction *i) { return i->kind() == kind; });
}

// Relocation sections: which entries become one make-relocations
// instruction, and which bytes the assembled program keeps.
struct RelocCase
{
    const char *what;
    uint16_t machine;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    size_t abs32;
    size_t makeRelocs;
    size_t lostBytes; // bytes from 0x300 on that the program drops
};

class RelocationSection : public ::testing::TestWithParam<RelocCase>
{
};

TEST_P(RelocationSection, RebuildsOrKeepsTheTable)
{
    const RelocCase &c = GetParam();
    const Bytes b = elf32WithRelocations(c.machine, c.entries);
    std::unique_ptr<DisassembledProgram> program;
    // Both make-relocations kinds are summed, so one count serves x86 and ARM.
    ASSERT_EQ(ParseExecutable(b.data(), b.size(), &program), PS_OK);
    EXPECT_EQ(countKind(*program, INSN_MAKE_ELF_RELOCS) +
                  countKind(*program, INSN_MAKE_ELF_ARM_RELOCS),
              c.makeRelocs);
    EXPECT_EQ(countKind(*program, INSN_ABS32), c.abs32);

    const RoundTrip result = roundTrip(b);
    ASSERT_EQ(result.status, PS_OK) << result.step;
    Bytes expected = b;
    // The assembled image must equal the input minus lostBytes bytes from 0x300 on; zero means the
    // table is reproduced in full.
    expected.erase(expected.begin() + 0x300, expected.begin() + 0x300 + c.lostBytes);
    EXPECT_EQ(result.assembled, expected);
}

// Types 8 (x86) and 23 (ARM) are the relative entries, and only they become abs32, and only under
// their own machine. An x86 table with a type 7 entry first, or with relative entries out of
// address order, stays plain bytes. An ARM table may still be rebuilt when type 21 entries come
// first.
INSTANTIATE_TEST_SUITE_P(
    Table, RelocationSection,
    ::testing::Values(
        RelocCase{
            "x86 all relative entries first", 3, {{0x200, 8}, {0x204, 8}, {0x208, 6}}, 2, 1, 0},
        RelocCase{
            "x86 first entry of another type", 3, {{0x208, 7}, {0x200, 8}, {0x204, 8}}, 2, 0, 0},
        RelocCase{"x86 entries out of address order", 3, {{0x204, 8}, {0x200, 8}}, 2, 0, 0},
        RelocCase{
            "ARM all relative entries first", 40, {{0x200, 23}, {0x204, 23}, {0x208, 21}}, 2, 1, 0},
        RelocCase{"ARM leading entries stay bytes",
                  40,
                  {{0x208, 21}, {0x20C, 21}, {0x200, 23}, {0x204, 23}},
                  2,
                  1,
                  0},
        // The matched first entry and the mismatching second one are not
        // part of the program: their 16 bytes are lost.
        RelocCase{
            "ARM second entry mismatches", 40, {{0x200, 23}, {0x208, 21}, {0x204, 23}}, 2, 0, 16},
        RelocCase{
            "ARM relative entries of another machine", 40, {{0x200, 8}, {0x204, 8}}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RelocCase> &info) {
        std::string name = info.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(ElfBuild, FailsOnSectionsOutsideTheFile)
{
    // A code section that claims bytes past the end of the input.
    Bytes b = elf32(3, {{1, 0x100, 0x10, 0}});
    // kSectionTable + 40 + 20 is sh_size of section 1, and 0x10000 bytes from 0x100 run far past
    // the 0x550-byte image.
    put32(&b, kSectionTable + 40 + 20, 0x10000);
    std::unique_ptr<DisassembledProgram> program;
    EXPECT_EQ(ParseExecutable(b.data(), b.size(), &program), PS_DISASSEMBLY_FAILED);
    // A failed parse leaves program empty.
    EXPECT_FALSE(program);

    // A relocation table whose entry size makes entries run past the file.
    Bytes rel = elf32WithRelocations(3, {{0x200, 8}});
    put32(&rel, kSectionTable + 3 * 40 + 16, 0x1F0); // sh_offset near the table end
    put32(&rel, kSectionTable + 3 * 40 + 20, 0x200); // sh_size
    put32(&rel, kSectionTable + 3 * 40 + 36, 1);     // sh_entsize 1: 512 entries
    // At 8 bytes per ELF32 relocation entry, 512 entries from 0x1F0 would reach 0x11F0, past the
    // 0x5A0-byte image.
    EXPECT_EQ(ParseExecutable(rel.data(), rel.size(), &program), PS_DISASSEMBLY_FAILED);
}

// A call whose target is loaded but whose own bytes no segment maps from
// the file fails the build, wherever the field lies.
TEST(ElfBuild, FailsOnRelativeFieldsWithoutFileBytes)
{
    // The call sits at 0x101 with its field at 0x102. p_filesz 0x100 or 0x101 ends the file-backed
    // bytes before the field, while p_memsz 0x500 still covers the target 0x106.
    for (const uint32_t filesz : {0x100u, 0x101u}) {
        Bytes b = elf32(3, {{1, 0x100, 0x10, 0}});
        const uint8_t call[] = {0x90, 0xE8, 0, 0, 0, 0};
        std::copy(call, call + sizeof(call), b.begin() + 0x100);
        put32(&b, 52 + 16, filesz); // the file bytes end at or before the field
        std::unique_ptr<DisassembledProgram> program;
        EXPECT_EQ(ParseExecutable(b.data(), b.size(), &program), PS_DISASSEMBLY_FAILED) << filesz;
        // Restoring p_filesz to 0x500 lets the same image parse, so the failure came only from the
        // segment's file size.
        put32(&b, 52 + 16, kSectionTable);
        EXPECT_EQ(ParseExecutable(b.data(), b.size(), &program), PS_OK) << filesz;
    }
}

TEST(ElfBuild, AddressesInArraySectionsAreNotRebuilt)
{
    // An init array overlapping the data section takes its addresses out.
    Bytes b = elf32(3, {{14, 0x200, 8, 0}, {1, 0x200, 0x10, 0}, {9, 0x300, 16, 8}});
    put32(&b, 0x200, 0x100);
    put32(&b, 0x204, 0x104);
    // Both relocation entries are type 8, at 0x200 and 0x204, and so fall inside the init array.
    put32(&b, 0x300, 0x200);
    put32(&b, 0x304, 8);
    put32(&b, 0x308, 0x204);
    put32(&b, 0x30C, 8);
    // Captures the skip message, which names section type 14.
    orvlog::Attached<LogCapture> log;
    std::unique_ptr<DisassembledProgram> program;
    ASSERT_EQ(ParseExecutable(b.data(), b.size(), &program), PS_OK);
    EXPECT_EQ(countKind(*program, INSN_ABS32), 0u);
    EXPECT_TRUE(log.contains("Skipping relocation entry for unsupported section: 14"));
    // The relocation table still matches every collected address, so it is
    // rebuilt, but only from the addresses that were emitted: none. Its
    // 16 bytes are missing from the assembled program, and patches are made
    // against exactly that.
    EXPECT_EQ(countKind(*program, INSN_MAKE_ELF_RELOCS), 1u);
    const RoundTrip result = roundTrip(b);
    ASSERT_EQ(result.status, PS_OK);
    Bytes expected = b;
    expected.erase(expected.begin() + 0x300, expected.begin() + 0x310);
    EXPECT_EQ(result.assembled, expected);
}

TEST(ElfBuild, RequiresAPassedHeaderCheck)
{
    Bytes b = elf32(3, {{1, 0x100, 0x10, 0}});
    // Without a CheckHeader call, building must refuse.
    DisassemblerElf32X86 unchecked(b.data(), b.size());
    DisassembledProgram program(EXE_ELF_32_X86);
    EXPECT_FALSE(unchecked.BuildProgram(&program));
    // ET_REL fails the header check, and building after that refusal leaves program without
    // instructions.
    put16(&b, 16, 1);
    DisassemblerElf32X86 rejected(b.data(), b.size());
    EXPECT_FALSE(rejected.CheckHeader());
    EXPECT_FALSE(rejected.BuildProgram(&program));
    EXPECT_TRUE(program.instructions().empty());
}

// Damaged real files: every truncation is rejected (the section table is at
// the end of these files) and random damage to the headers never makes the
// engine read outside the input (the sanitized build checks that) nor
// produce a program that cannot be assembled.
class DamagedElf : public ::testing::TestWithParam<const char *>
{
};

TEST_P(DamagedElf, FailsCleanly)
{
    const Bytes original = fixture(GetParam());
    ASSERT_FALSE(original.empty());
    // Cuts at 0, 37, 74, ... bytes, each shorter than the whole file.
    for (size_t cut = 0; cut < original.size(); cut += 37) {
        const Bytes truncated(original.begin(), original.begin() + cut);
        std::unique_ptr<DisassembledProgram> program;
        EXPECT_EQ(ParseExecutable(truncated.data(), truncated.size(), &program), PS_NOT_EXECUTABLE)
            << "cut at " << cut;
    }

    ExecutableType kind = EXE_UNKNOWN;
    size_t length = 0;
    ASSERT_EQ(DetectExecutableKind(original.data(), original.size(), &kind, &length), PS_OK);
    // Only the x86-64 fixture is ELF64; the others use ELF32 offsets.
    const bool is64 = kind == EXE_ELF_64_X64;
    // For ELF64 the section table offset, program table offset and e_phnum sit at 40, 32 and 56;
    // for ELF32 they sit at 32, 28 and 44. Only their low bytes are read.
    const uint64_t shoff = is64 ? original[40] | original[41] << 8 | original[42] << 16
                                : original[32] | original[33] << 8 | original[34] << 16;
    const uint64_t phoff =
        is64 ? original[32] | original[33] << 8 : original[28] | original[29] << 8;
    const size_t headerSize = is64 ? 64 : 52;
    // Length of the program header table: 56 or 32 bytes per entry times e_phnum.
    const size_t phSize = (is64 ? 56 : 32) * (original[is64 ? 56 : 44]);
    // Xorshift with a fixed seed, so every run damages the same bytes.
    uint32_t state = 0x9E3779B9;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    int parsed = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes damaged = original;
        // One to four bytes are changed per round.
        const int changes = 1 + next() % 4;
        for (int i = 0; i < changes; ++i) {
            size_t at;
            // Each change lands in the file header, in the program header table, or anywhere from
            // the section table to the end of the file.
            switch (next() % 3) {
            case 0:
                at = next() % headerSize;
                break;
            case 1:
                at = phoff + next() % phSize;
                break;
            default:
                at = shoff + next() % (original.size() - shoff);
                break;
            }
            // One value in four is 0xFF, which drives sizes, counts and offsets to large values;
            // the others are random bytes.
            damaged[at] = static_cast<uint8_t>(next() % 4 == 0 ? 0xFF : next());
        }
        const RoundTrip result = roundTrip(damaged);
        // Rejection at detection or disassembly is an accepted outcome. Anything that parses must
        // also assemble, and result.step names the step that failed.
        if (result.status == PS_NOT_EXECUTABLE || result.status == PS_DISASSEMBLY_FAILED)
            continue;
        ++parsed;
        EXPECT_EQ(result.status, PS_OK) << "round " << round << " failed at " << result.step;
    }
    // At least one round must get past parsing, so the check cannot pass merely by rejecting
    // everything.
    EXPECT_GT(parsed, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedElf,
                         ::testing::Values("libattr-amd64.so", "libattr-i386.so",
                                           "libattr-armhf.so"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
