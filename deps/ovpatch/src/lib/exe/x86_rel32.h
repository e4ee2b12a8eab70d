#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_cursor.h"
#include "nothrow_vector.h"

// The scan for x86 instructions with a 32-bit relative field, shared by the
// ELF, PE and Mach-O disassemblers. A scan proposes candidates by their
// opcode bytes alone; each format decides by its own rule whether the field's
// target is a real one. The scan must stay exactly as it is: which fields it
// takes decides the program, and so the bytes of every patch made from it.
namespace ovpatch {

class DisassembledProgram;

enum class X86Forms
{
    k32Bit, // call, jmp, jcc
    k64Bit, // also the RIP-relative forms
};

// One candidate: the field starts field bytes after the opcode's first byte.
struct X86Rel32Candidate
{
    uint32_t field = 0;
    bool ripRelative = false;
};

// Matches the instruction forms at p (left bytes remain, the whole
// instruction must be there):
//   E8/E9 rel32                 call, jmp
//   0F 80..8F rel32             jcc, but not JP/JNP (8A, 8B), which compilers
//                               rarely emit and which mostly match data
//   FF 15/25 disp32             call/jmp [rip + disp32]             (64-bit)
//   48/49 8B/8D modrm disp32    mov/lea reg, [rip + disp32], REX.W  (64-bit)
// The bytes that can start one of the forms below, as a table: most bytes of
// a section start none, and one look-up tells so.
struct X86Rel32FirstBytes
{
    bool may[256];
    constexpr X86Rel32FirstBytes() : may()
    {
        may[0xE8] = may[0xE9] = may[0x0F] = may[0xFF] = may[0x48] = may[0x49] = true;
    }
};
inline constexpr X86Rel32FirstBytes kX86Rel32FirstBytes{};

inline bool MatchX86Rel32(const uint8_t *p, size_t left, X86Forms forms, X86Rel32Candidate *match)
{
    if (left == 0 || !kX86Rel32FirstBytes.may[p[0]])
        return false;
    const bool wide = forms == X86Forms::k64Bit;
    if (left >= 5 && (p[0] & 0xFE) == 0xE8) {
        *match = {1, false};
        return true;
    }
    if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B) {
        *match = {2, false};
        return true;
    }
    if (wide && left >= 6 && p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25)) {
        *match = {2, true};
        return true;
    }
    if (wide && left >= 7 && (p[0] & 0xFE) == 0x48 && (p[1] == 0x8B || p[1] == 0x8D) &&
        (p[2] & 0xC7) == 0x05) {
        *match = {3, true};
        return true;
    }
    return false;
}

// The default parts of a scan rule: nothing is passed over. A rule also has
//   bool Accepts(uint32_t fieldRva, uint32_t target, bool ripRelative)
//   bool Take(uint32_t fieldRva, uint32_t target)   false when out of memory
struct X86Rel32RuleBase
{
    // False for a rule whose SkipAt always answers false; a rule that
    // overrides SkipAt overrides this too.
    static bool SkipsAt() { return false; }
    // True, with the number of bytes, when the scan passes over the bytes at
    // rva without looking for an instruction there.
    bool SkipAt(uint32_t /*rva*/, uint32_t * /*bytes*/) { return false; }
    // True, with the number of bytes from rva, when a candidate whose field is
    // at fieldRva must be passed over instead of judged.
    bool SkipCandidate(uint32_t /*rva*/, uint32_t /*fieldRva*/, uint32_t * /*bytes*/)
    {
        return false;
    }
};

// Scans size bytes whose first byte is at startRva. A candidate the rule
// accepts is taken and the scan resumes after its field; otherwise it
// resumes at the next byte. A skip that reaches the end stops the scan.
// False only when the rule's Take fails.
template <class Rule>
bool ScanX86Rel32(const uint8_t *bytes, size_t size, uint32_t startRva, X86Forms forms, Rule &rule)
{
    size_t p = 0;
    while (p < size) {
        if (!Rule::SkipsAt()) {
            // Most bytes start no form, and without skips nothing else is
            // asked of them: the scan runs over them in a loop of its own.
            while (p < size && !kX86Rel32FirstBytes.may[bytes[p]])
                ++p;
            if (p == size)
                break;
        }
        const size_t left = size - p;
        const uint32_t rva = startRva + static_cast<uint32_t>(p);
        uint32_t skip = 0;
        if (rule.SkipAt(rva, &skip)) {
            if (left <= skip)
                break;
            p += skip;
            continue;
        }
        X86Rel32Candidate match;
        if (MatchX86Rel32(bytes + p, left, forms, &match)) {
            const uint32_t fieldRva = rva + match.field;
            if (rule.SkipCandidate(rva, fieldRva, &skip)) {
                if (left <= skip)
                    break;
                p += skip;
                continue;
            }
            const uint32_t target = fieldRva + kField32Size + Le32(bytes + p + match.field);
            if (rule.Accepts(fieldRva, target, match.ripRelative)) {
                if (!rule.Take(fieldRva, target))
                    return false;
                p += match.field + kField32Size;
                continue;
            }
        }
        ++p;
    }
    return true;
}

// What a PE or Mach-O code region holds besides plain bytes, by RVA (both
// lists sorted): absolute address fields (label: the stored value minus the
// image base's low 32 bits), relative fields, and, for PE, the base
// relocation table, which is rebuilt on assembly and so replaced by one
// instruction.
struct X86RegionFields
{
    const NoThrowVector<uint32_t> *abs32 = nullptr;
    const NoThrowVector<uint32_t> *rel32 = nullptr;
    uint32_t imageBase32 = 0;
    bool hasRelocationTable = false;
    uint32_t relocationTableRva = 0;
    uint32_t relocationTableSize = 0;
};

// Emits the file bytes [startOffset, endOffset) of file (fileLength bytes,
// endOffset <= fileLength), whose first byte has startRva, with its fields as
// instructions. A field that starts in the region is taken whole even when
// its last bytes belong to what follows the region; the emission then ends
// after the field. Only a field that would pass the end of the file stays
// plain bytes. False when the program cannot grow.
bool EmitX86Region(DisassembledProgram *program, const uint8_t *file, uint64_t fileLength,
                   uint64_t startOffset, uint64_t endOffset, uint32_t startRva,
                   const X86RegionFields &fields);

} // namespace ovpatch
