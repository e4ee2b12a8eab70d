#include "disassembler_elf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "disassembled_program.h"
#include "enginelog.h"

namespace ovpatch {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return b > kMax - a ? kMax : a + b;
}

bool Contains(uint64_t start, uint64_t size, uint64_t value)
{
    return value >= start && value - start < size;
}

// One widened field of a section or program header and where it goes.
template <class Header> struct HeaderField
{
    Field field;
    uint64_t Header::*member;
};

// Reads count headers of recordSize bytes from offset through table: the
// type and the four widened fields of each. False when memory runs out.
template <class Header>
bool ReadHeaderTable(ByteCursor *table, uint64_t offset, uint64_t count, uint64_t recordSize,
                     Field typeField, const HeaderField<Header> (&fields)[4],
                     NoThrowVector<Header> *headers)
{
    headers->clear();
    if (!headers->reserve(static_cast<size_t>(count)))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t record = offset + i * recordSize;
        Header header{};
        header.type = static_cast<uint32_t>(table->Read(record, typeField));
        for (const HeaderField<Header> &f : fields)
            header.*f.member = table->Read(record, f.field);
        headers->push_back(header);
    }
    return true;
}

} // namespace

DisassemblerElf::DisassemblerElf(const void *data, size_t length, const elf::ClassLayout &layout)
    : Disassembler(data, length), m_Layout(layout)
{
}

ByteCursor DisassemblerElf::Cursor() const
{
    return ByteCursor(start(), length());
}

bool DisassemblerElf::CheckHeader()
{
    // The header is read whole; the last field of each class ends exactly
    // at its header size, so one check of the cursor tells a short input.
    ByteCursor header = Cursor();
    const uint8_t *magic = header.Take(sizeof(elf::kMagic));
    const uint64_t type = header.Read(0, m_Layout.e_type);
    const uint64_t machine = header.Read(0, m_Layout.e_machine);
    const uint64_t version = header.Read(0, m_Layout.e_version);
    const uint64_t phoff = header.Read(0, m_Layout.e_phoff);
    const uint64_t shoff = header.Read(0, m_Layout.e_shoff);
    const uint64_t shentsize = header.Read(0, m_Layout.e_shentsize);
    const uint64_t phnum = header.Read(0, m_Layout.e_phnum);
    const uint64_t shnum = header.Read(0, m_Layout.e_shnum);
    const uint64_t shstrndx = header.Read(0, m_Layout.e_shstrndx);
    if (!header.ok() || !header.Contains(0, m_Layout.headerSize))
        return Bad("Too small");
    if (std::memcmp(magic, elf::kMagic, sizeof(elf::kMagic)) != 0)
        return Bad("No Magic Number");

    const uint64_t size = length();

    if ((type & ~uint64_t(1)) != elf::ET_EXEC)
        return Bad("Not an executable file or shared library");
    if (machine != MachineCode())
        return Bad("Not a supported architecture");
    if (version != elf::EV_CURRENT)
        return Bad("Unknown file version");
    // This also rejects the other class, whose e_ident is not checked.
    if (shentsize != m_Layout.sectionHeaderSize)
        return Bad("Unexpected section header size");
    if (shoff >= size)
        return Bad("Out of bounds section header table offset");
    const uint64_t sectionTableSize = shnum * shentsize;
    if (!header.Contains(shoff, sectionTableSize))
        return Bad("Out of bounds section header table");
    if (phoff >= size)
        return Bad("Out of bounds program header table offset");
    const uint64_t programTableSize = phnum * m_Layout.programHeaderSize;
    if (!header.Contains(phoff, programTableSize))
        return Bad("Out of bounds program header table");
    // Section names are never read through an index that names no section.
    if (shstrndx >= shnum)
        return Bad("Out of bounds section name string table index");
    if (!ReadSectionHeaders(&header, shoff, shnum) || !ReadProgramHeaders(&header, phoff, phnum) ||
        !IndexRanges())
        return Bad("Out of memory");
    if (!header.ok())
        return Bad("Out of bounds section header table");
    m_SectionNamesOffset = m_Sections[static_cast<size_t>(shstrndx)].offset;

    // Bytes after the last section, segment and header table (appended data)
    // are not part of the executable.
    uint64_t extent = std::max(shoff + sectionTableSize, phoff + programTableSize);
    for (const SectionHeader &section : m_Sections) {
        if (section.type != elf::SHT_NOBITS)
            extent = std::max(extent, SaturatingAdd(section.offset, section.size));
    }
    for (const ProgramHeader &header : m_ProgramHeaders)
        extent = std::max(extent, SaturatingAdd(header.offset, header.filesz));
    ShrinkLength(static_cast<size_t>(std::min<uint64_t>(extent, size)));
    return Good();
}

bool DisassemblerElf::ReadSectionHeaders(ByteCursor *table, uint64_t shoff, uint64_t shnum)
{
    const HeaderField<SectionHeader> fields[] = {{m_Layout.sh_addr, &SectionHeader::addr},
                                                 {m_Layout.sh_offset, &SectionHeader::offset},
                                                 {m_Layout.sh_size, &SectionHeader::size},
                                                 {m_Layout.sh_entsize, &SectionHeader::entsize}};
    return ReadHeaderTable(table, shoff, shnum, m_Layout.sectionHeaderSize, m_Layout.sh_type,
                           fields, &m_Sections);
}

bool DisassemblerElf::ReadProgramHeaders(ByteCursor *table, uint64_t phoff, uint64_t phnum)
{
    const HeaderField<ProgramHeader> fields[] = {{m_Layout.p_offset, &ProgramHeader::offset},
                                                 {m_Layout.p_vaddr, &ProgramHeader::vaddr},
                                                 {m_Layout.p_filesz, &ProgramHeader::filesz},
                                                 {m_Layout.p_memsz, &ProgramHeader::memsz}};
    return ReadHeaderTable(table, phoff, phnum, m_Layout.programHeaderSize, m_Layout.p_type, fields,
                           &m_ProgramHeaders);
}

bool DisassemblerElf::IndexRanges()
{
    // A program header maps an RVA when it lies below both memsz and filesz
    // from vaddr and the file offset it gives does not pass 2^64; that is one
    // range per header, and the first header in table order wins.
    m_FileBackedSegments.Clear();
    m_LastPiece = FirstAddressRange::Piece();
    m_LoadedRanges.Clear();
    m_ReadSectionRanges.Clear();
    for (size_t i = 0; i < m_ProgramHeaders.size(); ++i) {
        const ProgramHeader &header = m_ProgramHeaders[i];
        uint64_t mapped = std::min(header.memsz, header.filesz);
        if (header.offset != 0)
            mapped = std::min(mapped, kMax - header.offset + 1);
        if (!m_FileBackedSegments.Add(header.vaddr, SaturatingAdd(header.vaddr, mapped),
                                      static_cast<uint32_t>(i)))
            return false;
        if (header.type == elf::PT_LOAD &&
            !m_LoadedRanges.Add(header.vaddr, SaturatingAdd(header.vaddr, header.memsz)))
            return false;
    }
    for (const SectionHeader &section : m_Sections) {
        if ((section.type == elf::SHT_PROGBITS || section.type == elf::SHT_REL) &&
            !m_ReadSectionRanges.Add(section.offset, SaturatingAdd(section.offset, section.size)))
            return false;
    }
    m_LoadedRanges.Finish();
    m_ReadSectionRanges.Finish();
    return m_FileBackedSegments.Finish();
}

bool DisassemblerElf::RvaToFileOffset(uint32_t rva, uint64_t *offset)
{
    if (!m_LastPiece.Holds(rva))
        m_FileBackedSegments.Find(rva, &m_LastPiece);
    if (m_LastPiece.index == FirstAddressRange::kNone)
        return false;
    const ProgramHeader &header = m_ProgramHeaders[m_LastPiece.index];
    *offset = (rva - header.vaddr) + header.offset;
    return true;
}

bool DisassemblerElf::IsValidTarget(uint32_t rva) const
{
    return m_LoadedRanges.Contains(rva);
}

uint64_t DisassemblerElf::EntryCount(const SectionHeader &section)
{
    return section.entsize == 0 ? 0 : section.size / section.entsize;
}

bool DisassemblerElf::ReadRelocation(const SectionHeader &section, uint64_t i, uint64_t *rOffset,
                                     uint64_t *rInfo) const
{
    if (i > (kMax - section.offset) / m_Layout.relEntrySize)
        return false;
    const uint64_t record = section.offset + i * m_Layout.relEntrySize;
    ByteCursor entry = Cursor();
    *rOffset = entry.Read(record, m_Layout.r_offset);
    *rInfo = entry.Read(record, m_Layout.r_info);
    return entry.ok();
}

bool DisassemblerElf::EmitRange(DisassembledProgram *program, uint64_t from, uint64_t to) const
{
    if (from >= to)
        return true;
    if (to > length())
        return false;
    return program->EmitBytes(PointerAt(static_cast<size_t>(from)), static_cast<size_t>(to - from));
}

bool DisassemblerElf::FindX86Rel32InSection(const SectionHeader &section, X86Forms forms)
{
    // Every candidate whose target lies in a loaded segment is taken.
    struct Rule : X86Rel32RuleBase
    {
        DisassemblerElf *elf;
        bool Accepts(uint32_t, uint32_t target, bool) { return elf->IsValidTarget(target); }
        bool Take(uint32_t fieldRva, uint32_t target)
        {
            return elf->AddRel32Location({fieldRva, target - fieldRva, 0});
        }
    } rule;
    rule.elf = this;
    return ScanX86Rel32(PointerAt(static_cast<size_t>(section.offset)),
                        static_cast<size_t>(section.size), static_cast<uint32_t>(section.addr),
                        forms, rule);
}

bool DisassemblerElf::EmitRel32(DisassembledProgram *program, const Rel32Location &, uint64_t,
                                uint32_t targetRva) const
{
    return program->EmitRel32At(targetRva);
}

bool DisassemblerElf::FindNextRel32Offset(uint64_t *offset)
{
    if (!RvaToFileOffset(m_Rel32Locations[m_NextRel32].rva, &m_NextRel32Offset))
        return false;
    m_NextRel32OffsetOf = m_NextRel32;
    *offset = m_NextRel32Offset;
    return true;
}

bool DisassemblerElf::SectionsInBounds() const
{
    // Sections whose bytes are read must lie inside the executable; a
    // malformed table fails the build instead of reading past the input.
    const ByteCursor input = Cursor();
    for (const SectionHeader &section : m_Sections) {
        if ((section.type == elf::SHT_PROGBITS || section.type == elf::SHT_REL) &&
            !input.Contains(section.offset, section.size))
            return false;
    }
    return true;
}

bool DisassemblerElf::BuildProgram(DisassembledProgram *program)
{
    if (failure_reason() != nullptr)
        return false;
    program->set_image_base(0);
    if (!SectionsInBounds() || !CollectAbs32Locations() || !CollectRel32Locations())
        return false;
    program->ReserveForElement(length(), m_Abs32Locations.size(), m_Rel32Locations.size());
    // An ARM program that encodes as it goes trims rarely used branch
    // targets while it encodes, so it needs every target's count first: a
    // walk that only counts, then the one that emits. The walk depends on
    // nothing but the scan, so both emit the same branches.
    if (program->counting_branches() && (!EmitSections(program) || !program->EndBranchCount()))
        return false;
    return EmitSections(program) && program->AssignLabelIndexes();
}

bool DisassemblerElf::CollectAbs32Locations()
{
    m_Abs32Locations.clear();
    for (const SectionHeader &section : m_Sections) {
        if (section.type != elf::SHT_REL)
            continue;
        const uint64_t count = EntryCount(section);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t rOffset = 0, rInfo = 0;
            if (!ReadRelocation(section, i, &rOffset, &rInfo))
                return false;
            uint32_t rva = 0;
            uint64_t fileOffset = 0;
            if (!RelocationToRva(rOffset, rInfo, &rva) || !RvaToFileOffset(rva, &fileOffset))
                continue;
            if (m_ReadSectionRanges.Contains(fileOffset) && !m_Abs32Locations.push_back(rva))
                return false;
        }
    }
    std::sort(m_Abs32Locations.begin(), m_Abs32Locations.end());
    return true;
}

bool DisassemblerElf::CollectRel32Locations()
{
    m_Rel32Locations.clear();
    // Every PROGBITS section is scanned, code or not.
    for (const SectionHeader &section : m_Sections) {
        if (section.type == elf::SHT_PROGBITS && !FindRel32InSection(section))
            return false;
    }
    const auto before = [](const Rel32Location &a, const Rel32Location &b) {
        return a.rva < b.rva;
    };
    // Sections nearly always come in address order, and each scan finds its
    // fields in order, so the list is usually sorted already. Only a list
    // without equal RVAs is left as it is: a sort could reorder equal ones.
    const auto unordered = std::adjacent_find(
        m_Rel32Locations.begin(), m_Rel32Locations.end(),
        [&before](const Rel32Location &a, const Rel32Location &b) { return !before(a, b); });
    if (unordered != m_Rel32Locations.end())
        std::sort(m_Rel32Locations.begin(), m_Rel32Locations.end(), before);
    return true;
}

bool DisassemblerElf::EmitSections(DisassembledProgram *program)
{
    m_Abs32Offsets.clear();
    if (!m_Abs32Offsets.reserve(m_Abs32Locations.size()))
        return false;
    for (uint32_t rva : m_Abs32Locations) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(rva, &offset))
            return false;
        m_Abs32Offsets.push_back(offset);
    }
    m_NextRel32OffsetOf = kNoLocation;

    m_NextAbs32 = 0;
    m_NextRel32 = 0;
    const size_t abs32Count = m_Abs32Offsets.size();
    uint64_t fileOffset = 0;
    for (const SectionHeader &section : m_Sections) {
        if (!EmitRange(program, fileOffset, section.offset))
            return false;
        fileOffset = section.offset;
        switch (section.type) {
        case elf::SHT_PROGBITS:
            if (!EmitProgbitsSection(section, program))
                return false;
            fileOffset = section.offset + section.size;
            break;
        case elf::SHT_REL:
            // A walk that only counts branches emits nothing from here; a
            // section that fails fails the walk that follows.
            if (!program->counting_branches() && !ParseRelocationSection(section, program))
                return false;
            fileOffset = section.offset + section.size;
            break;
        case elf::SHT_NOBITS:
        case elf::SHT_INIT_ARRAY:
        case elf::SHT_FINI_ARRAY:
            // Addresses in these sections are not rebuilt; the section's
            // bytes go out as plain bytes with the next gap.
            while (m_NextAbs32 < abs32Count &&
                   Contains(section.offset, section.size, m_Abs32Offsets[m_NextAbs32])) {
                LogDebug("Skipping relocation entry for unsupported section: " +
                         std::to_string(section.type));
                ++m_NextAbs32;
            }
            break;
        default:
            if (m_NextAbs32 < abs32Count &&
                Contains(section.offset, section.size, m_Abs32Offsets[m_NextAbs32]))
                LogDebug("Relocation address in unrecognized ELF section: " +
                         std::to_string(section.type));
            break;
        }
    }
    if (!EmitRange(program, fileOffset, length()))
        return false;
    // Every relative field must map to file bytes, also those the walk
    // never reached.
    for (size_t i = m_NextRel32; i < m_Rel32Locations.size(); ++i) {
        uint64_t offset = 0;
        if (!RvaToFileOffset(m_Rel32Locations[i].rva, &offset))
            return false;
    }
    return m_NextAbs32 == abs32Count;
}

bool DisassemblerElf::EmitProgbitsSection(const SectionHeader &section,
                                          DisassembledProgram *program)
{
    if (!program->EmitOrigin(static_cast<uint32_t>(section.addr)))
        return false;
    const size_t abs32Count = m_Abs32Offsets.size();
    const size_t rel32Count = m_Rel32Locations.size();
    uint64_t offset = section.offset;
    const uint64_t stop = section.offset + section.size;
    while (offset < stop) {
        if (m_NextAbs32 < abs32Count && m_Abs32Offsets[m_NextAbs32] < offset)
            return false;
        uint64_t rel32Offset = 0;
        for (; m_NextRel32 < rel32Count; ++m_NextRel32) {
            if (!NextRel32Offset(&rel32Offset))
                return false;
            if (rel32Offset >= offset)
                break;
        }

        uint64_t next = stop;
        if (m_NextAbs32 < abs32Count)
            next = std::min(next, m_Abs32Offsets[m_NextAbs32]);
        // A relative field that would overlap the next absolute field or
        // the section's end is not used.
        if (m_NextRel32 < rel32Count && rel32Offset + (kField32Size - 1) < next)
            next = rel32Offset;

        if (offset < next) {
            if (!EmitRange(program, offset, next))
                return false;
            offset = next;
            continue;
        }
        if (m_NextAbs32 < abs32Count && m_Abs32Offsets[m_NextAbs32] == offset) {
            // The stored address itself is the label's RVA (the image base is 0).
            ByteCursor field = Cursor();
            const uint32_t target = field.Seek(offset).U32();
            if (!field.ok())
                return false;
            if (!program->EmitAbs32At(target))
                return false;
            offset += kField32Size;
            ++m_NextAbs32;
        } else {
            const Rel32Location &location = m_Rel32Locations[m_NextRel32];
            const uint32_t target = static_cast<uint32_t>(section.addr) +
                                    static_cast<uint32_t>(offset - section.offset) +
                                    location.relative;
            if (!EmitRel32(program, location, offset, target))
                return false;
            offset += Rel32Size(location);
            ++m_NextRel32;
        }
    }
    return EmitRange(program, offset, stop);
}

} // namespace ovpatch
