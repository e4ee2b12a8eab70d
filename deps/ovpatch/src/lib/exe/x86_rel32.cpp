#include "x86_rel32.h"

#include <algorithm>
#include <cstdint>

#include "disassembled_program.h"

namespace ovpatch {

bool EmitX86Region(DisassembledProgram *program, const uint8_t *file, uint64_t fileLength,
                   uint64_t startOffset, uint64_t endOffset, uint32_t startRva,
                   const X86RegionFields &fields)
{
    const uint32_t *abs32End = fields.abs32 ? fields.abs32->end() : nullptr;
    const uint32_t *rel32End = fields.rel32 ? fields.rel32->end() : nullptr;
    if (!program->EmitOrigin(startRva))
        return false;

    const uint32_t *abs32 =
        fields.abs32 ? std::lower_bound(fields.abs32->begin(), abs32End, startRva) : nullptr;
    const uint32_t *rel32 =
        fields.rel32 ? std::lower_bound(fields.rel32->begin(), rel32End, startRva) : nullptr;
    uint64_t p = startOffset;
    // Plain bytes go out as one run up to the next field: the program and
    // its encoding are the same as byte by byte, at a fraction of the cost.
    uint64_t run = p;
    const auto flush = [&] {
        const bool ok = p == run || program->EmitBytes(file + run, static_cast<size_t>(p - run));
        run = p;
        return ok;
    };
    // RVAs grow with p unless the region passes 2^32; only then must every
    // byte be looked at on its own.
    const bool wraps =
        endOffset > startOffset && endOffset - startOffset - 1 > uint64_t(UINT32_MAX) - startRva;
    while (p < endOffset) {
        const uint32_t rva = startRva + static_cast<uint32_t>(p - startOffset);
        if (fields.hasRelocationTable && rva == fields.relocationTableRva) {
            if (!flush() || !program->EmitMakeRelocs(INSN_MAKE_PE_RELOCS))
                return false;
            if (fields.relocationTableSize != 0) {
                p += fields.relocationTableSize;
                run = p;
                continue;
            }
        }
        // A field across the region's end is still a field (the bytes after
        // the region then appear twice in the program, as the format has
        // it); one across the end of the file cannot be read.
        const bool fieldFits = fileLength - p >= kField32Size;

        while (abs32 != abs32End && *abs32 < rva)
            ++abs32;
        if (fieldFits && abs32 != abs32End && *abs32 == rva) {
            // For 64-bit fields only the low four bytes are the label; the
            // high four follow as plain bytes.
            const uint32_t target = Le32(file + p) - fields.imageBase32;
            if (!flush() || !program->EmitAbs32At(target))
                return false;
            p += kField32Size;
            run = p;
            continue;
        }

        while (rel32 != rel32End && *rel32 < rva)
            ++rel32;
        if (fieldFits && rel32 != rel32End && *rel32 == rva) {
            const uint32_t target = rva + kField32Size + Le32(file + p);
            if (!flush() || !program->EmitRel32At(target))
                return false;
            p += kField32Size;
            run = p;
            continue;
        }
        if (wraps) {
            p += 1;
            continue;
        }
        // Nothing happens before the next field or the relocation table, so
        // the bytes up to there join the run at once.
        uint64_t next = endOffset;
        const auto nextAfter = [&](const uint32_t *at, const uint32_t *end) {
            while (at != end && *at <= rva)
                ++at;
            if (at != end)
                next = std::min<uint64_t>(next, p + (*at - rva));
        };
        if (fields.hasRelocationTable && fields.relocationTableRva > rva)
            next = std::min<uint64_t>(next, p + (fields.relocationTableRva - rva));
        if (abs32)
            nextAfter(abs32, abs32End);
        if (rel32)
            nextAfter(rel32, rel32End);
        p = next;
    }
    return flush();
}

} // namespace ovpatch
