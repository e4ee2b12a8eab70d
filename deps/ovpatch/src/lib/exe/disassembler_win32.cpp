#include "disassembler_win32.h"

#include <algorithm>
#include <cstring>

#include "byte_cursor.h"
#include "disassembled_program.h"
#include "pe_types.h"
#include "x86_rel32.h"

namespace ovpatch {

namespace {

bool IsTextSection(const char (&name)[8])
{
    static const char kText[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
    // The name compares as a C string: ".text" followed by anything after a
    // terminating NUL still counts.
    return std::memcmp(name, kText, 6) == 0;
}

} // namespace

DisassemblerWin32::DisassemblerWin32(const void *start, size_t length, bool accepts64Bit)
    : Disassembler(start, length), m_Accepts64Bit(accepts64Bit)
{
}

// The header check, in the order of the file: each step reads one part and
// refuses the file with a message of its own.
bool DisassemblerWin32::CheckHeader()
{
    uint16_t numberOfSections = 0;
    bool hasText = false;
    if (!ReadPeHeader(&numberOfSections) || !ReadOptionalHeader() || !ReadDataDirectories() ||
        !ReadSectionTable(numberOfSections, &hasText) || !IndexRawData())
        return false;
    if (!m_Accepts64Bit && m_Is64Bit)
        return Bad("64 bit executables are not supported by this disassembler");
    if (m_Accepts64Bit && !m_Is64Bit)
        return Bad("32 bit executables are not supported by this disassembler");
    if (!hasText)
        return Bad("Resource-only executables are not yet supported");
    return Good();
}

bool DisassemblerWin32::ReadPeHeader(uint16_t *numberOfSections)
{
    ByteCursor view = Input();
    const uint64_t size = view.size();

    const uint8_t *dos = view.Take(pe::kDosHeaderMinSize);
    if (!view.ok())
        return Bad("Too small");
    if (dos[0] != pe::kDosMagic[0] || dos[1] != pe::kDosMagic[1])
        return Bad("Not MZ");

    const uint32_t peOffset = view.Seek(pe::kDosNewHeaderOffset).U32();
    if (peOffset >= size || peOffset == 0 || size - peOffset <= pe::kPeHeaderSize)
        return Bad("Bad offset to PE header");
    if (peOffset % pe::kPeHeaderAlignment != 0)
        return Bad("Misaligned PE header");
    // The signature and the file header lie inside the file now.
    const uint8_t *signature = view.Seek(peOffset).Take(sizeof(pe::kPeSignature));
    *numberOfSections = view.Seek(peOffset, pe::kPeNumberOfSections).U16();
    m_SizeOfOptionalHeader = view.Seek(peOffset, pe::kPeSizeOfOptionalHeader).U16();
    if (!view.ok() || std::memcmp(signature, pe::kPeSignature, sizeof(pe::kPeSignature)) != 0)
        return Bad("no PE signature");
    m_OptionalHeaderOffset = static_cast<uint64_t>(peOffset) + pe::kPeHeaderSize;
    return true;
}

bool DisassemblerWin32::ReadOptionalHeader()
{
    ByteCursor view = Input();
    const uint64_t opt = m_OptionalHeaderOffset;
    // The optional header must end before the end of the file; one that ends
    // exactly there is refused too.
    if (opt + m_SizeOfOptionalHeader >= view.size())
        return Bad("optional header past end of file");
    if (m_SizeOfOptionalHeader < 2)
        return Bad("optional header no magic");

    const uint16_t magic = view.Seek(opt, pe::kOptMagic).U16();
    if (magic == pe::kOptionalMagicPe32)
        m_Is64Bit = false;
    else if (magic == pe::kOptionalMagicPe32Plus)
        m_Is64Bit = true;
    else
        return Bad("unrecognized magic");
    if (m_SizeOfOptionalHeader < (m_Is64Bit ? pe::kOptMinSize64 : pe::kOptMinSize32))
        return Bad("optional header too short");

    if (m_Is64Bit) {
        m_ImageBase = view.Seek(opt, pe::kOptImageBase64).U64();
        m_NumberOfRvaAndSizes = view.Seek(opt, pe::kOptNumberOfRvaAndSizes64).U32();
    } else {
        m_ImageBase = view.Seek(opt, pe::kOptImageBase32).U32();
        m_NumberOfRvaAndSizes = view.Seek(opt, pe::kOptNumberOfRvaAndSizes32).U32();
    }
    m_SizeOfImage = view.Seek(opt, pe::kOptSizeOfImage).U32();
    // The fixed part lies inside the optional header, which was checked
    // against the file above; the cursor's own check stays as a guard.
    if (!view.ok())
        return Bad("optional header fields past end of file");
    return true;
}

bool DisassemblerWin32::ReadDataDirectories()
{
    // All nine are read, so a malformed entry rejects the file even if it is
    // one the disassembler never uses.
    const struct
    {
        pe::DataDirectory index;
        DataDirectory *directory;
    } directories[] = {
        {pe::kDirExport, &m_ExportTable},
        {pe::kDirImport, &m_ImportTable},
        {pe::kDirResource, &m_ResourceTable},
        {pe::kDirException, &m_ExceptionTable},
        {pe::kDirBaseRelocation, &m_BaseRelocationTable},
        {pe::kDirBoundImport, &m_BoundImportTable},
        {pe::kDirImportAddressTable, &m_ImportAddressTable},
        {pe::kDirDelayImport, &m_DelayImportTable},
        {pe::kDirRuntimeDescriptor, &m_RuntimeDescriptor},
    };
    for (const auto &read : directories) {
        if (!ReadDataDirectory(read.index, read.directory))
            return Bad("malformed data directory");
    }
    return true;
}

bool DisassemblerWin32::ReadSectionTable(uint16_t numberOfSections, bool *hasText)
{
    // The section table follows the optional header. A table that runs past
    // the end of the file is rejected here rather than read.
    ByteCursor view = Input();
    const uint64_t tableOffset = m_OptionalHeaderOffset + m_SizeOfOptionalHeader;
    if (!view.Contains(tableOffset,
                       static_cast<uint64_t>(numberOfSections) * pe::kSectionEntrySize))
        return Bad("section table past end of file");
    m_Sections.clear();
    if (!m_Sections.reserve(numberOfSections))
        return Bad("Out of memory");
    *hasText = false;
    uint32_t detectedLength = 0;
    for (uint32_t i = 0; i < numberOfSections; ++i) {
        const uint64_t entry = tableOffset + static_cast<uint64_t>(i) * pe::kSectionEntrySize;
        Section section;
        const uint8_t *name = view.Seek(entry, pe::kSectionName).Take(pe::kSectionNameSize);
        section.virtual_size = view.Seek(entry, pe::kSectionVirtualSize).U32();
        section.virtual_address = view.Seek(entry, pe::kSectionVirtualAddress).U32();
        section.size_of_raw_data = view.Seek(entry, pe::kSectionSizeOfRawData).U32();
        section.pointer_to_raw_data = view.Seek(entry, pe::kSectionPointerToRawData).U32();
        // Inside the table checked above; the cursor's own check stays as a
        // guard.
        if (!view.ok())
            return Bad("section entry past end of file");
        std::memcpy(section.name, name, pe::kSectionNameSize);
        // A raw range past the end of the file (a truncated download) still
        // counts for the length, which then stays that of the file; the
        // build refuses such a file before it reads any raw range.
        detectedLength =
            std::max(detectedLength, section.pointer_to_raw_data + section.size_of_raw_data);
        *hasText = *hasText || IsTextSection(section.name);
        m_Sections.push_back(section); // reserved above
    }
    ShrinkLength(detectedLength);
    return true;
}

bool DisassemblerWin32::IndexRawData()
{
    // Sections with raw data in file order, ties in table order: both walks
    // over the file take them from here.
    m_RawOrder.clear();
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        if (m_Sections[i].size_of_raw_data != 0 && !m_RawOrder.push_back(static_cast<uint32_t>(i)))
            return Bad("Out of memory");
    }
    std::stable_sort(m_RawOrder.begin(), m_RawOrder.end(), [this](uint32_t a, uint32_t b) {
        return m_Sections[a].pointer_to_raw_data < m_Sections[b].pointer_to_raw_data;
    });
    m_RawRanges.Clear();
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        const Section &section = m_Sections[i];
        if (!m_RawRanges.Add(section.pointer_to_raw_data,
                             static_cast<uint64_t>(section.pointer_to_raw_data) +
                                 section.size_of_raw_data,
                             static_cast<uint32_t>(i)))
            return Bad("Out of memory");
    }
    if (!m_RawRanges.Finish())
        return Bad("Out of memory");
    return true;
}

bool DisassemblerWin32::ReadDataDirectory(int index, DataDirectory *directory) const
{
    // NumberOfRvaAndSizes compares as a signed number: a huge count means no
    // directories at all.
    if (index >= static_cast<int32_t>(m_NumberOfRvaAndSizes)) {
        *directory = DataDirectory();
        return true;
    }
    ByteCursor view = Input();
    const uint64_t inHeader = (m_Is64Bit ? pe::kOptDataDirectories64 : pe::kOptDataDirectories32) +
                              static_cast<uint64_t>(index) * pe::kDataDirectoryEntrySize;
    if (inHeader >= m_SizeOfOptionalHeader)
        return false; // number of data directories inconsistent
    const uint64_t offset = m_OptionalHeaderOffset + inHeader;
    if (offset + pe::kDataDirectoryEntrySize >= view.size())
        return false; // data directory outside image
    const uint32_t rva = view.Seek(offset).U32();
    const uint32_t dirSize = view.U32();
    if (!view.ok())
        return false;
    if (dirSize > m_SizeOfImage)
        return false; // data directory size too big
    directory->rva = rva;
    directory->size = dirSize;
    return true;
}

uint32_t DisassemblerWin32::RVAToFileOffset(uint32_t rva) const
{
    for (const Section &section : m_Sections) {
        const uint32_t inSection = rva - section.virtual_address;
        if (inSection < section.virtual_size) {
            if (inSection < section.size_of_raw_data)
                return section.pointer_to_raw_data + inSection;
            return kNoFileOffset;
        }
    }
    if (rva == 0 || rva == 2)
        return rva;
    // An RVA in no section: a header may name one (a crafted base relocation
    // directory does), and each caller refuses it with its own message.
    return kNoFileOffset;
}

uint32_t DisassemblerWin32::FileOffsetToRVA(uint64_t offset) const
{
    const uint32_t index = m_RawRanges.Find(offset);
    if (index == FirstAddressRange::kNone)
        return 0;
    const Section &section = m_Sections[index];
    return section.virtual_address + static_cast<uint32_t>(offset - section.pointer_to_raw_data);
}

bool DisassemblerWin32::RawDataInFile() const
{
    const ByteCursor view = Input();
    for (const Section &section : m_Sections) {
        if (section.size_of_raw_data != 0 &&
            !view.Contains(section.pointer_to_raw_data, section.size_of_raw_data))
            return false;
    }
    return true;
}

int DisassemblerWin32::NextSectionAt(uint64_t offset, size_t *cursor) const
{
    while (*cursor < m_RawOrder.size() &&
           m_Sections[m_RawOrder[*cursor]].pointer_to_raw_data < offset)
        ++*cursor;
    return *cursor < m_RawOrder.size() ? static_cast<int>(m_RawOrder[*cursor]) : -1;
}

bool DisassemblerWin32::ParseBaseRelocations()
{
    m_Abs32Locations.clear();
    const uint32_t relocsSize = m_BaseRelocationTable.size;
    if (relocsSize == 0)
        return true;

    ByteCursor view = Input();
    const uint32_t relocsOffset = RVAToFileOffset(m_BaseRelocationTable.rva);
    if (relocsOffset == kNoFileOffset || !view.Contains(relocsOffset, relocsSize))
        return Bad(".relocs outside image");

    const uint32_t acceptedType = m_Is64Bit ? pe::kRelocTypeDir64 : pe::kRelocTypeHighLow;
    const uint64_t relocsEnd = static_cast<uint64_t>(relocsOffset) + relocsSize;
    // A block is a page RVA and a byte size (header included) followed by
    // 16-bit entries, (type << 12) | offset in page. The walk goes on while a
    // whole block header and at least one more byte lie inside the directory;
    // a block itself may run past the directory as long as it stays inside the
    // file.
    uint64_t block = relocsOffset;
    while (block + pe::kRelocBlockHeaderSize < relocsEnd) {
        const uint32_t pageRva = view.Seek(block).U32();
        const uint32_t blockSize = view.U32();
        if (!view.ok())
            return Bad(".relocs block outside image");
        if (blockSize < pe::kRelocBlockHeaderSize || blockSize % 4 != 0)
            return Bad("unreasonable relocs block");
        const uint64_t blockEnd = block + blockSize;
        if (blockEnd > view.size())
            return Bad(".relocs block outside image");
        view.Seek(block, pe::kRelocBlockHeaderSize);
        while (view.offset() < blockEnd) {
            const uint16_t entry = view.U16();
            if (!view.ok())
                return Bad(".relocs block outside image");
            const uint32_t type = entry >> pe::kRelocTypeShift;
            if (type == pe::kRelocTypeAbsolute)
                continue;
            if (type != acceptedType)
                return Bad("unknown type of reloc");
            if (!m_Abs32Locations.push_back(pageRva + (entry & pe::kRelocOffsetMask)))
                return Bad("Out of memory");
        }
        block = blockEnd;
    }
    std::sort(m_Abs32Locations.begin(), m_Abs32Locations.end());
    return true;
}

bool DisassemblerWin32::ParseRel32Locations()
{
    m_Rel32Locations.clear();
    if (!RawDataInFile())
        return Bad("section data past end of file");
    uint64_t offset = 0;
    size_t cursor = 0;
    for (int i = NextSectionAt(offset, &cursor); i >= 0; i = NextSectionAt(offset, &cursor)) {
        const Section &section = m_Sections[i];
        if (IsTextSection(section.name) && !ParseRel32InSection(section))
            return Bad("Out of memory");
        offset = std::max<uint64_t>(offset, static_cast<uint64_t>(section.pointer_to_raw_data) +
                                                section.size_of_raw_data);
    }
    std::sort(m_Rel32Locations.begin(), m_Rel32Locations.end());
    return true;
}

bool DisassemblerWin32::ParseRel32InSection(const Section &section)
{
    // The raw range was checked against the file in CheckHeader. Relative
    // call/jump and long conditional jumps must stay inside this section; the
    // 64-bit RIP-relative forms may point anywhere in the image. The
    // relocation table is passed over, and an absolute address field that
    // overlaps a candidate wins: the scan resumes right after it.
    struct Rule : X86Rel32RuleBase
    {
        static bool SkipsAt() { return true; }
        DisassemblerWin32 *pe;
        uint32_t startRva;
        uint32_t endRva;
        const uint32_t *abs32;

        bool SkipAt(uint32_t rva, uint32_t *bytes)
        {
            *bytes = pe->m_BaseRelocationTable.size;
            return rva == pe->m_BaseRelocationTable.rva && *bytes != 0;
        }
        bool SkipCandidate(uint32_t rva, uint32_t fieldRva, uint32_t *bytes)
        {
            const auto end = pe->m_Abs32Locations.end();
            while (abs32 != end && *abs32 < fieldRva - (kField32Size - 1))
                ++abs32;
            if (abs32 == end || *abs32 >= fieldRva + kField32Size)
                return false;
            *bytes = *abs32 + kField32Size - rva;
            return true;
        }
        bool Accepts(uint32_t, uint32_t target, bool ripRelative) const
        {
            return target < pe->m_SizeOfImage &&
                   (ripRelative || (startRva <= target && target < endRva));
        }
        bool Take(uint32_t fieldRva, uint32_t) { return pe->m_Rel32Locations.push_back(fieldRva); }
    } rule;
    rule.pe = this;
    rule.startRva = FileOffsetToRVA(section.pointer_to_raw_data);
    rule.endRva = rule.startRva + section.virtual_size;
    // No candidate field in this section lies below startRva + 1, so absolute
    // fields below startRva - 2 can never overlap one.
    rule.abs32 = std::lower_bound(m_Abs32Locations.begin(), m_Abs32Locations.end(),
                                  rule.startRva > 2 ? rule.startRva - 2 : 0);
    return ScanX86Rel32(start() + section.pointer_to_raw_data, section.size_of_raw_data,
                        rule.startRva, m_Is64Bit ? X86Forms::k64Bit : X86Forms::k32Bit, rule);
}

bool DisassemblerWin32::BuildProgram(DisassembledProgram *program)
{
    if (failure_reason() != nullptr)
        return false;
    program->set_image_base(m_Is64Bit ? m_ImageBase : static_cast<uint32_t>(m_ImageBase));
    if (!ParseBaseRelocations() || !ParseRel32Locations())
        return false;
    program->ReserveForElement(length(), m_Abs32Locations.size(), m_Rel32Locations.size());

    uint64_t offset = 0;
    size_t cursor = 0;
    while (offset < length()) {
        const int i = NextSectionAt(offset, &cursor);
        if (i < 0)
            break;
        const Section &section = m_Sections[i];
        if (section.pointer_to_raw_data > offset &&
            !program->EmitBytes(start() + offset, section.pointer_to_raw_data - offset))
            return false;
        const uint64_t sectionEnd =
            static_cast<uint64_t>(section.pointer_to_raw_data) + section.size_of_raw_data;
        if (!EmitFileRegion(program, section.pointer_to_raw_data, sectionEnd))
            return false;
        offset = sectionEnd;
    }
    return program->AssignLabelIndexes();
}

bool DisassemblerWin32::EmitFileRegion(DisassembledProgram *program, uint64_t startOffset,
                                       uint64_t endOffset)
{
    X86RegionFields fields;
    fields.abs32 = &m_Abs32Locations;
    fields.rel32 = &m_Rel32Locations;
    fields.imageBase32 = static_cast<uint32_t>(m_ImageBase);
    fields.hasRelocationTable = true;
    fields.relocationTableRva = m_BaseRelocationTable.rva;
    fields.relocationTableSize = m_BaseRelocationTable.size;
    return EmitX86Region(program, start(), Input().size(), startOffset, endOffset,
                         FileOffsetToRVA(startOffset), fields);
}

} // namespace ovpatch
