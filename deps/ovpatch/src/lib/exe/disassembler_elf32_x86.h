/*
 * Binds the shared ELF walk to 32-bit x86. Relocation entries count only when they are
 * R_386_RELATIVE, and the machine code is EM_386. Relative fields come from the shared x86 scan
 * with its 32-bit forms.
 */
#pragma once

#include "disassembler_elf.h"

namespace ovpatch {

// 32-bit x86 ELF executables and shared libraries.
class DisassemblerElf32X86 : public DisassemblerElf32
{
public:
    DisassemblerElf32X86(const void *data, size_t length) : DisassemblerElf32(data, length) {}

    ExecutableType kind() const override { return EXE_ELF_32_X86; }

protected:
    uint16_t MachineCode() const override { return elf::EM_386; }
    bool RelocationToRva(uint64_t rOffset, uint64_t rInfo, uint32_t *rva) const override;
    bool ParseRelocationSection(const SectionHeader &section,
                                DisassembledProgram *program) override;
    bool FindRel32InSection(const SectionHeader &section) override
    {
        return FindX86Rel32InSection(section, X86Forms::k32Bit);
    }
};

} // namespace ovpatch
