#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "address_ranges.h"
#include "byte_cursor.h"
#include "disassembler.h"
#include "elf_types.h"
#include "nothrow_vector.h"
#include "x86_rel32.h"

// The part of the ELF disassemblers that both classes (32 and 64 bits) and all
// three machines share: the header check, the extent, address mapping,
// relocation collection and the walk over the sections that emits the
// program. The machines add their relocation entry rule, their relocation
// section rule and their scan for relative branch fields.
namespace ovpatch {

class DisassembledProgram;

class DisassemblerElf : public Disassembler
{
public:
    // One relative field found by a scan: an x86 call, jump, conditional
    // jump or (64-bit) RIP-relative operand whose 32-bit displacement ends
    // the instruction, or an ARM or Thumb branch. A large library has
    // millions, so they are plain values in one table.
    struct Rel32Location
    {
        uint32_t rva;
        // The target minus rva.
        uint32_t relative;
        // ARM only: the index of the branch's details in the disassembler's
        // own table.
        uint32_t branch;
    };

    // Header fields widened to 64 bits, whatever the class.
    struct SectionHeader
    {
        uint32_t type;
        uint64_t addr, offset, size, entsize;
    };
    struct ProgramHeader
    {
        uint32_t type;
        uint64_t offset, vaddr, filesz, memsz;
    };

    bool CheckHeader() override;
    bool BuildProgram(DisassembledProgram *program) override;

    // The file offset of rva through the first program header that maps it
    // with file bytes; false when none does. Lookups mostly stay in one
    // segment, as those of sorted RVAs do, so the last piece found answers
    // without a search when it holds rva.
    bool RvaToFileOffset(uint32_t rva, uint64_t *offset);
    // True when a PT_LOAD segment covers rva.
    bool IsValidTarget(uint32_t rva) const;

    const NoThrowVector<uint32_t> &abs32_locations() const { return m_Abs32Locations; }
    const NoThrowVector<Rel32Location> &rel32_locations() const { return m_Rel32Locations; }

protected:
    DisassemblerElf(const void *data, size_t length, const elf::ClassLayout &layout);

    virtual uint16_t MachineCode() const = 0;
    // The RVA an absolute relocation entry patches; false for entries that are
    // not the machine's relative relocation against symbol 0.
    virtual bool RelocationToRva(uint64_t rOffset, uint64_t rInfo, uint32_t *rva) const = 0;
    virtual bool ParseRelocationSection(const SectionHeader &section,
                                        DisassembledProgram *program) = 0;
    virtual bool FindRel32InSection(const SectionHeader &section) = 0;
    // The bytes a location's field or branch takes.
    virtual uint16_t Rel32Size(const Rel32Location &) const { return kField32Size; }
    // Emits the location, whose bytes start at fileOffset, pointing at
    // targetRva.
    virtual bool EmitRel32(DisassembledProgram *program, const Rel32Location &location,
                           uint64_t fileOffset, uint32_t targetRva) const;

    // Emits [from, to) of the input as plain bytes; nothing when from >= to,
    // false when the range leaves the executable.
    bool EmitRange(DisassembledProgram *program, uint64_t from, uint64_t to) const;
    // Reads relocation entry i of section (entries are laid out with the
    // class's entry size); false when it lies outside the executable.
    bool ReadRelocation(const SectionHeader &section, uint64_t i, uint64_t *rOffset,
                        uint64_t *rInfo) const;
    // Entries the section declares: sh_size / sh_entsize, 0 without entsize.
    static uint64_t EntryCount(const SectionHeader &section);
    // The x86 scan of a PROGBITS section: candidates whose target lies in a
    // loaded segment become locations. False when memory runs out.
    bool FindX86Rel32InSection(const SectionHeader &section, X86Forms forms);
    // Appends a scanned location; false when memory runs out.
    bool AddRel32Location(const Rel32Location &location)
    {
        return m_Rel32Locations.push_back(location);
    }

    const elf::ClassLayout &layout() const { return m_Layout; }

private:
    // A cursor over the executable's bytes (its length as detected so far).
    ByteCursor Cursor() const;
    // Both read through table, whose error the caller checks; false when
    // memory runs out.
    bool ReadSectionHeaders(ByteCursor *table, uint64_t shoff, uint64_t shnum);
    bool ReadProgramHeaders(ByteCursor *table, uint64_t phoff, uint64_t phnum);
    // Sorts the header tables' ranges for the lookups; false when memory
    // runs out.
    bool IndexRanges();
    bool SectionsInBounds() const;
    bool CollectAbs32Locations();
    bool CollectRel32Locations();
    bool EmitSections(DisassembledProgram *program);
    bool EmitProgbitsSection(const SectionHeader &section, DisassembledProgram *program);
    // The file offset of the location at m_NextRel32 (< the location count);
    // false when its RVA maps to no file bytes, which fails the build. The
    // walk asks for it at every location, mostly again for the same one.
    bool NextRel32Offset(uint64_t *offset)
    {
        if (m_NextRel32 == m_NextRel32OffsetOf) {
            *offset = m_NextRel32Offset;
            return true;
        }
        return FindNextRel32Offset(offset);
    }
    // NextRel32Offset for a location not looked up yet.
    bool FindNextRel32Offset(uint64_t *offset);
    // The answer of RvaToFileOffset's last search.
    FirstAddressRange::Piece m_LastPiece;

    const elf::ClassLayout &m_Layout;
    NoThrowVector<SectionHeader> m_Sections{16};
    NoThrowVector<ProgramHeader> m_ProgramHeaders{8};
    uint64_t m_SectionNamesOffset = 0;
    // The lookups over the tables, each answered by binary search: the
    // program header that maps an RVA to file bytes, the virtual ranges of
    // the PT_LOAD segments and the file ranges of the sections whose bytes
    // are read.
    FirstAddressRange m_FileBackedSegments;
    AddressRangeUnion m_LoadedRanges;
    AddressRangeUnion m_ReadSectionRanges;

    NoThrowVector<uint32_t> m_Abs32Locations;
    // File offsets of m_Abs32Locations, filled before emission.
    NoThrowVector<uint64_t> m_Abs32Offsets;
    NoThrowVector<Rel32Location> m_Rel32Locations{1024};
    // The file offset of m_Rel32Locations[m_NextRel32] while emitting: found
    // once per location instead of kept beside each.
    static constexpr size_t kNoLocation = ~size_t(0);
    uint64_t m_NextRel32Offset = 0;
    size_t m_NextRel32OffsetOf = kNoLocation;
    // Emission cursors into the two sorted lists.
    size_t m_NextAbs32 = 0;
    size_t m_NextRel32 = 0;
};

class DisassemblerElf32 : public DisassemblerElf
{
protected:
    DisassemblerElf32(const void *data, size_t length) : DisassemblerElf(data, length, elf::kElf32)
    {
    }
};

class DisassemblerElf64 : public DisassemblerElf
{
protected:
    DisassemblerElf64(const void *data, size_t length) : DisassemblerElf(data, length, elf::kElf64)
    {
    }
};

} // namespace ovpatch
