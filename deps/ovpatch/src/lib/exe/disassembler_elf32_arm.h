#pragma once

#include "arm_branch.h"
#include "disassembler_elf.h"

namespace ovpatch {

// 32-bit ARM ELF executables and shared libraries, ARM and Thumb code.
class DisassemblerElf32ARM : public DisassemblerElf32
{
public:
    // What a location's branch field holds beyond its target.
    struct Branch
    {
        // The branch's own bytes, which trimming may turn it back into.
        const uint8_t *bytes;
        uint16_t compressedOp;
        ArmBranchType type;
    };

    DisassemblerElf32ARM(const void *data, size_t length) : DisassemblerElf32(data, length) {}

    ExecutableType kind() const override { return EXE_ELF_32_ARM; }

    // The branch of a location in rel32_locations().
    const Branch &branch(const Rel32Location &location) const
    {
        return m_Branches[location.branch];
    }

protected:
    uint16_t MachineCode() const override { return elf::EM_ARM; }
    bool RelocationToRva(uint64_t rOffset, uint64_t rInfo, uint32_t *rva) const override;
    bool ParseRelocationSection(const SectionHeader &section,
                                DisassembledProgram *program) override;
    bool FindRel32InSection(const SectionHeader &section) override;
    uint16_t Rel32Size(const Rel32Location &location) const override
    {
        return ArmBranchOpSize(branch(location).type);
    }
    bool EmitRel32(DisassembledProgram *program, const Rel32Location &location, uint64_t fileOffset,
                   uint32_t targetRva) const override;

private:
    NoThrowVector<Branch> m_Branches{1024};
};

} // namespace ovpatch
