#include "disassembler_elf32_x86.h"

#include <new>

#include "disassembled_program.h"

namespace ovpatch {

bool DisassemblerElf32X86::RelocationToRva(uint64_t rOffset, uint64_t rInfo, uint32_t *rva) const
{
    if (rInfo != elf::R_386_RELATIVE)
        return false;
    *rva = static_cast<uint32_t>(rOffset);
    return true;
}

bool DisassemblerElf32X86::ParseRelocationSection(const SectionHeader &section,
                                                  DisassembledProgram *program)
{
    // The table is rebuilt only when it starts with exactly the relative
    // relocations the program knows, in address order; anything else keeps
    // the whole section as bytes.
    const NoThrowVector<uint32_t> &abs32 = abs32_locations();
    const uint64_t n = abs32.size();
    bool rebuild = n > 0 && n <= EntryCount(section);
    for (uint64_t i = 0; rebuild && i < n; ++i) {
        uint64_t rOffset = 0, rInfo = 0;
        rebuild = ReadRelocation(section, i, &rOffset, &rInfo) && rInfo == elf::R_386_RELATIVE &&
                  rOffset == abs32[static_cast<size_t>(i)];
    }
    const uint64_t end = section.offset + section.size;
    if (!rebuild)
        return EmitRange(program, section.offset, end);
    return program->EmitMakeRelocs(INSN_MAKE_ELF_RELOCS) &&
           EmitRange(program, section.offset + n * layout().relEntrySize, end);
}

} // namespace ovpatch
