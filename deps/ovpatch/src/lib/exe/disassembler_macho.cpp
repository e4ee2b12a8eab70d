/*
 * Reads a thin x86 or x86-64 Mach-O image. CheckHeader walks the load commands, records each
 * segment and the code sections inside it, rebases all virtual addresses to the lowest segment
 * address, and sorts the code sections by file offset. BuildProgram then scans those sections for
 * rel32 fields whose targets fall inside some segment, and emits plain bytes between code sections
 * and x86 regions for the sections themselves. FileOffsetToRVA relies on the file range index
 * built in CheckHeader, and IsInSegment on the virtual range union built in ParseRel32Locations,
 * so CheckHeader must succeed first. ListUniversalMachoSlices stands apart and only lists the
 * slices of a fat file.
 */
#include "disassembler_macho.h"

#include <algorithm>

#include "byte_cursor.h"
#include "disassembled_program.h"
#include "enginelog.h"
#include "macho_types.h"
#include "x86_rel32.h"

namespace ovpatch {
namespace {

// Sizes and offsets of a thin file are kept in 32 bits.
constexpr uint64_t kMaxField32 = 0xFFFFFFFFu;

} // namespace

DisassemblerMacho::DisassemblerMacho(const void *start, size_t length) : Disassembler(start, length)
{
}

bool DisassemblerMacho::CheckHeader()
{
    ByteCursor view = Input();
    // Resetting the records lets CheckHeader run again without mixing in segments from an earlier
    // call.
    m_Segments.clear();
    m_CodeSections.clear();
    m_LargestSegmentEnd = 0;
    if (!view.Contains(0, macho::kHeaderMinSize))
        return Bad("Too small");

    const uint32_t magic = view.Seek(macho::kHeaderMagic).U32();
    const uint32_t cputype = view.Seek(macho::kHeaderCpuType).U32();
    const uint32_t filetype = view.Seek(macho::kHeaderFileType).U32();
    const uint32_t ncmds = view.Seek(macho::kHeaderNcmds).U32();
    uint32_t headerSize = 0;
    // The magic fixes both the kind and the header size, which is where the load commands begin; a
    // cpu type that does not match the width is refused.
    if (magic == macho::kMagic64) {
        if (cputype != macho::kCpuTypeX86_64)
            return Bad("unsupported cpu type");
        m_Kind = EXE_MACHO_X64;
        headerSize = macho::kHeaderSize64;
    } else if (magic == macho::kMagic32) {
        if (cputype != macho::kCpuTypeX86)
            return Bad("unsupported cpu type");
        m_Kind = EXE_MACHO_X86;
        headerSize = macho::kHeaderSize32;
    } else {
        return Bad("Unknown magic type");
    }

    // filetype is a bit index into kAcceptedFileTypes; the bound is checked first so the shift
    // never goes past kMaxAcceptedFileType.
    if (filetype > macho::kMaxAcceptedFileType ||
        ((macho::kAcceptedFileTypes >> filetype) & 1) == 0)
        return Bad("Unsupported filetype in header");

    uint64_t command = headerSize;
    for (uint32_t i = 0; i < ncmds; ++i) {
        // The command header itself must be inside the file before its size
        // can be trusted, and a size below the header's own would make the
        // walk stand still.
        const uint32_t cmd = view.Seek(command, macho::kLoadCommandCmd).U32();
        const uint32_t cmdsize = view.Seek(command, macho::kLoadCommandSize).U32();
        if (!view.ok() || cmdsize < macho::kLoadCommandHeaderSize ||
            !view.Contains(command, cmdsize))
            return Bad("file to small in load commands");
        // Each command is compared with both segment layouts. ParseSegment refuses a layout whose
        // kind differs from m_Kind, so a 32-bit segment command in a 64-bit file fails; all other
        // commands are stepped over.
        for (const macho::SegmentLayout *layout : {&macho::kSegment32, &macho::kSegment64}) {
            if (cmd == layout->command && !ParseSegment(*layout, command, cmdsize))
                return false;
        }
        command += cmdsize;
    }

    // Example: segments at 0x100000000 and 0x100004000 become 0 and 0x4000. Each rebased end must
    // fit in 32 bits because RVAs are uint32_t, and the check is written as a subtraction so
    // vmaddr + vmsize is never formed.
    if (!m_Segments.empty()) {
        uint64_t base = m_Segments[0].vmaddr;
        for (const SegmentRecord &segment : m_Segments)
            base = std::min(base, segment.vmaddr);
        for (SegmentRecord &segment : m_Segments) {
            segment.vmaddr -= base;
            if (segment.vmaddr > kMaxField32 - segment.vmsize)
                return Bad("overflow");
        }
        // AddCodeSection kept each addr at or above its segment's vmaddr, which is at least base,
        // so this subtraction cannot wrap.
        for (CodeSectionRecord &section : m_CodeSections)
            section.addr -= base;
    }

    // Ranges are keyed by table position, so FileOffsetToRVA answers with the first segment that
    // holds an offset.
    m_SegmentFileRanges.Clear();
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        const SegmentRecord &segment = m_Segments[i];
        if (!m_SegmentFileRanges.Add(segment.fileoff,
                                     static_cast<uint64_t>(segment.fileoff) + segment.filesize,
                                     static_cast<uint32_t>(i)))
            return Bad("Out of memory");
    }
    if (!m_SegmentFileRanges.Finish())
        return Bad("Out of memory");

    if (m_CodeSections.empty())
        return Bad("Resource-only executables are not yet supported");
    // A stable sort keeps sections that share an offset in load command order.
    std::stable_sort(
        m_CodeSections.begin(), m_CodeSections.end(),
        [](const CodeSectionRecord &a, const CodeSectionRecord &b) { return a.offset < b.offset; });
    // Code is read from the file up to the largest segment end; a section whose
    // bytes reach past it is refused rather than read beyond the program.
    for (const CodeSectionRecord &section : m_CodeSections) {
        if (static_cast<uint64_t>(section.offset) + section.size > m_LargestSegmentEnd)
            return Bad("section larger than segment");
    }
    // RecordSegment already refused any end past length(), so this only drops trailing bytes that
    // no segment covers.
    ShrinkLength(static_cast<size_t>(m_LargestSegmentEnd));
    return Good();
}

bool DisassemblerMacho::RecordSegment(const SegmentRecord &segment)
{
    if (!m_Segments.push_back(segment))
        return Bad("Out of memory");
    const uint64_t segmentEnd = static_cast<uint64_t>(segment.fileoff) + segment.filesize;
    // Only file ranges count here; vmsize beyond filesize does not extend what is read.
    m_LargestSegmentEnd = std::max(m_LargestSegmentEnd, segmentEnd);
    if (m_LargestSegmentEnd > length())
        return Bad("segment too large");
    return true;
}

bool DisassemblerMacho::AddCodeSection(const SegmentRecord &segment, uint64_t addr, uint64_t size,
                                       uint32_t offset)
{
    // The section's virtual range must lie wholly inside its segment's. Example: segment 0x1000
    // with size 0x2000 and section 0x2800 with size 0x1000 give inSegment 0x1800, which leaves
    // room for only 0x800, so it is refused.
    if (addr < segment.vmaddr)
        return Bad("section larger than segment");
    const uint64_t inSegment = addr - segment.vmaddr;
    if (inSegment > segment.vmsize || size > segment.vmsize - inSegment)
        return Bad("section larger than segment");
    return m_CodeSections.push_back({addr, static_cast<uint32_t>(size), offset}) ||
           Bad("Out of memory");
}

bool DisassemblerMacho::ParseSegment(const macho::SegmentLayout &layout, uint64_t offset,
                                     uint32_t cmdsize)
{
    if (m_Kind != layout.kind)
        return Bad(layout.unsupported);
    if (cmdsize < layout.commandSize)
        return Bad(layout.malformed);
    // The whole command lies inside the file (checked by the caller).
    ByteCursor view = Input();
    const uint32_t nsects = static_cast<uint32_t>(view.Read(offset, layout.nsects));
    // A skipped sectionless segment is never recorded, so it adds nothing to the largest end, the
    // RVA base or the lookups.
    if (layout.skipsSectionless && nsects == 0)
        return true;
    const uint64_t vmaddr = view.Read(offset, layout.vmaddr);
    const uint64_t vmsize = view.Read(offset, layout.vmsize);
    const uint64_t fileoff = view.Read(offset, layout.fileoff);
    const uint64_t filesize = view.Read(offset, layout.filesize);
    if (vmsize > kMaxField32 || fileoff > kMaxField32 || filesize > kMaxField32)
        return Bad("overflow");
    const SegmentRecord segment{vmaddr, static_cast<uint32_t>(vmsize),
                                static_cast<uint32_t>(fileoff), static_cast<uint32_t>(filesize)};
    if (!RecordSegment(segment))
        return false;

    // Computed in 64 bits, this keeps every section entry inside the command, which the caller has
    // already placed inside the file.
    if (cmdsize < layout.commandSize + static_cast<uint64_t>(nsects) * layout.sectionSize)
        return Bad("sections too small");
    for (uint32_t i = 0; i < nsects; ++i) {
        const uint64_t section =
            offset + layout.commandSize + static_cast<uint64_t>(i) * layout.sectionSize;
        const uint64_t flags = view.Read(section, layout.sectFlags);
        // Only sections whose flags match the code mask and value are kept; all others are passed
        // over without checks.
        if ((flags & macho::kCodeSectionMask) != macho::kCodeSectionValue)
            continue;
        const uint64_t addr = view.Read(section, layout.sectAddr);
        const uint64_t size = view.Read(section, layout.sectSize);
        // The offset is cut to 32 bits here and checked later in CheckHeader against the largest
        // segment end.
        const uint32_t fileOffset = static_cast<uint32_t>(view.Read(section, layout.sectOffset));
        if (size > kMaxField32)
            return Bad("overflow");
        if (!AddCodeSection(segment, addr, size, fileOffset))
            return false;
    }
    // The reads above are not checked one by one; a failed read leaves the cursor not ok and is
    // caught here.
    return view.ok() || Bad("sections too small");
}

uint32_t DisassemblerMacho::RVAToFileOffset(uint32_t rva) const
{
    for (const SegmentRecord &segment : m_Segments) {
        // The end is computed in 64 bits. Example: vmaddr 0x1000, vmsize 0x3000, fileoff 0x400 and
        // filesize 0x1000 map rva 0x1800 to 0xC00, while rva 0x2800 lies in the zero-fill part and
        // yields kNoFileOffset.
        if (segment.vmaddr <= rva && rva < segment.vmaddr + segment.vmsize) {
            const uint64_t inSegment = rva - segment.vmaddr;
            if (inSegment < segment.filesize)
                return static_cast<uint32_t>(segment.fileoff + inSegment);
            return kNoFileOffset;
        }
    }
    LogWarning("RVAToFileOffset reached invalid point");
    return kNoFileOffset;
}

uint32_t DisassemblerMacho::FileOffsetToRVA(uint64_t offset) const
{
    const uint32_t index = m_SegmentFileRanges.Find(offset);
    // A result of 0 cannot be told apart from an offset that truly maps to RVA 0.
    if (index == FirstAddressRange::kNone)
        return 0;
    const SegmentRecord &segment = m_Segments[index];
    return static_cast<uint32_t>(segment.vmaddr + (offset - segment.fileoff));
}

bool DisassemblerMacho::IsInSegment(uint32_t rva) const
{
    return m_SegmentRanges.Contains(rva);
}

bool DisassemblerMacho::ParseRel32Locations()
{
    m_Rel32Locations.clear();
    // Branch targets are checked against the union of the segments' virtual
    // ranges, merged and sorted once so that each check is a binary search
    // however many segments a file declares.
    m_SegmentRanges.Clear();
    for (const SegmentRecord &segment : m_Segments) {
        if (!m_SegmentRanges.Add(segment.vmaddr, segment.vmaddr + segment.vmsize))
            return Bad("Out of memory");
    }
    m_SegmentRanges.Finish();

    // Every candidate whose target lies in a segment is taken.
    struct Rule : X86Rel32RuleBase
    {
        DisassemblerMacho *macho;
        // The field position and the RIP-relative flag are ignored; only the target's segment
        // membership decides.
        bool Accepts(uint32_t, uint32_t target, bool) const { return macho->IsInSegment(target); }
        bool Take(uint32_t fieldRva, uint32_t)
        {
            return macho->m_Rel32Locations.push_back(fieldRva);
        }
    } rule;
    rule.macho = this;
    // The scan form follows the width chosen in CheckHeader.
    const X86Forms forms = m_Kind == EXE_MACHO_X64 ? X86Forms::k64Bit : X86Forms::k32Bit;
    for (const CodeSectionRecord &section : m_CodeSections) {
        // CheckHeader placed every code section inside the file.
        if (!ScanX86Rel32(start() + section.offset, section.size, FileOffsetToRVA(section.offset),
                          forms, rule))
            return Bad("Out of memory");
    }
    // Candidates come out section by section in file order, so they are sorted to give ascending
    // RVAs.
    std::sort(m_Rel32Locations.begin(), m_Rel32Locations.end());
    return true;
}

bool DisassemblerMacho::BuildProgram(DisassembledProgram *program)
{
    if (failure_reason() != nullptr)
        return false;
    // Base 0 because every address was already rebased to the lowest segment.
    program->set_image_base(0);
    if (!ParseRel32Locations())
        return false;
    // Mach-O has no absolute address list, so none are reserved.
    program->ReserveForElement(length(), 0, m_Rel32Locations.size());

    // Code sections are taken in file order; one that starts inside an
    // earlier one is passed over. Advancing the index as well as the offset
    // keeps an empty section from being chosen again and again.
    uint64_t offset = 0;
    size_t next = 0;
    while (offset < length()) {
        // Example: sections at 0x1000 (size 0x800) and 0x1400 (size 0x100). The first emits bytes
        // 0 to 0x1000 and a region up to 0x1800. The second starts below 0x1800 and is skipped,
        // and everything after it becomes plain bytes.
        while (next < m_CodeSections.size() && m_CodeSections[next].offset < offset)
            ++next;
        // With no section left, the rest of the file goes out as plain bytes in one call.
        if (next == m_CodeSections.size())
            return program->EmitBytes(start() + offset, length() - offset) &&
                   program->AssignLabelIndexes();
        const CodeSectionRecord &section = m_CodeSections[next++];
        if (section.offset > offset &&
            !program->EmitBytes(start() + offset, section.offset - offset))
            return false;
        const uint64_t sectionEnd = static_cast<uint64_t>(section.offset) + section.size;
        if (!EmitFileRegion(program, section.offset, sectionEnd))
            return false;
        offset = sectionEnd;
    }
    return program->AssignLabelIndexes();
}

bool DisassemblerMacho::EmitFileRegion(DisassembledProgram *program, uint64_t startOffset,
                                       uint64_t endOffset)
{
    X86RegionFields fields;
    fields.rel32 = &m_Rel32Locations;
    // Only rel32 fields are given; no absolute list or relocation table is set.
    return EmitX86Region(program, start(), Input().size(), startOffset, endOffset,
                         FileOffsetToRVA(startOffset), fields);
}

bool ListUniversalMachoSlices(const void *data, size_t length, std::vector<MachoSlice> *slices)
{
    slices->clear();
    ByteCursor view(static_cast<const uint8_t *>(data), length);
    // The fat header is big-endian, unlike the thin header read through U32.
    const uint32_t magic = view.U32BE();
    const uint32_t count = view.U32BE();
    if (!view.ok())
        return false;
    if (magic != macho::kFatMagic && magic != macho::kFatMagic64)
        return false;
    // The cap bounds the loop before any record is read.
    if (count == 0 || count > macho::kFatMaxSlices)
        return false;
    const bool wide = magic == macho::kFatMagic64;
    const uint64_t recordSize = wide ? macho::kFatArch64Size : macho::kFatArchSize;
    std::vector<MachoSlice> found;
    for (uint32_t i = 0; i < count; ++i) {
        // fat_arch or fat_arch_64: cputype, cpusubtype, then offset and size
        // of the record's width.
        view.Seek(macho::kFatHeaderSize, i * recordSize);
        MachoSlice slice;
        slice.cputype = view.U32BE();
        slice.cpusubtype = view.U32BE();
        slice.offset = wide ? view.U64BE() : view.U32BE();
        slice.size = wide ? view.U64BE() : view.U32BE();
        // A bad record ends the whole listing, and slices stays as cleared above.
        if (!view.ok() || !view.Contains(slice.offset, slice.size))
            return false;
        found.push_back(slice);
    }
    *slices = std::move(found);
    return true;
}

} // namespace ovpatch
