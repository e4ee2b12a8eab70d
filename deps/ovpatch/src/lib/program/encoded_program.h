#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nothrow_vector.h"
#include "patchstatus.h"

// The encoded form of a program: flat tables in which every address field is
// the index of its label and all plain bytes are pooled. These tables are what
// a patch diffs, so their layout in streams is fixed:
//
//   stream 0  image base (varint of its low 32 bits), then origins
//   stream 1  ops
//   stream 2  copy_bytes: length varint, then the raw bytes
//   stream 3  abs32_ix
//   stream 4  rel32_ix
//   stream 5  abs32_rvas, delta-coded
//   stream 6  rel32_rvas, delta-coded
//   stream 7  copy_counts
//   stream 8, 9 unused
//
// A table is its entry count followed by every entry, all unsigned varints; a
// delta-coded table stores each entry minus the one before (modulo 2^32).
namespace ovpatch {

class ByteWriter;
class ReaderGroup;
class WriterGroup;

enum OpCode : uint32_t
{
    OP_ORIGIN = 0,              // next origin becomes the current RVA
    OP_COPY_RUN = 1,            // next copy count n, then n pooled bytes
    OP_COPY_ONE = 2,            // one pooled byte
    OP_REL32 = 3,               // next rel32_ix: 4-byte relative address
    OP_ABS32 = 4,               // next abs32_ix: 4-byte absolute address
    OP_MAKE_PE_RELOCS = 5,      // PE base relocations of type 3 (HIGHLOW)
    OP_MAKE_ELF_RELOCS = 6,     // ELF32 relocations of type 8 (R_386_RELATIVE)
    OP_MAKE_ELF_ARM_RELOCS = 7, // ELF32 relocations of type 23 (R_ARM_RELATIVE)
    OP_MAKE_PE64_RELOCS = 8,    // PE base relocations of type 10 (DIR64)
    // 0x1000-0x5FFF: an ARM branch; the code is its compressed op.
};

// Bytes a program reads without owning them.
class ByteView
{
public:
    ByteView() = default;
    ByteView(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}
    const uint8_t *data() const { return m_Data; }
    size_t size() const { return m_Size; }
    const uint8_t *begin() const { return m_Data; }
    const uint8_t *end() const { return m_Data + m_Size; }

private:
    const uint8_t *m_Data = nullptr;
    size_t m_Size = 0;
};

class EncodedProgram
{
public:
    EncodedProgram() = default;
    EncodedProgram(const EncodedProgram &) = delete;
    EncodedProgram &operator=(const EncodedProgram &) = delete;

    uint64_t image_base() const { return m_ImageBase; }
    void set_image_base(uint64_t base) { m_ImageBase = base; }

    // Building, used by DisassembledProgram::EncodeProgram. Each returns
    // false when an allocation fails.
    //
    // Stores a label's RVA at its index; a negative (unassigned) index fails.
    bool DefineAbs32Label(int32_t index, uint32_t rva);
    bool DefineRel32Label(int32_t index, uint32_t rva);
    // Gives every index no label took the RVA before it (0 for the first),
    // so gaps cost nothing after delta coding.
    void EndDefinitions();
    bool AddOrigin(uint32_t rva);
    // Merges with a copy right before it; a lone byte is OP_COPY_ONE. Fails
    // on a loaded program.
    bool AddCopy(const uint8_t *bytes, size_t n);
    bool AddRel32(int32_t index);
    bool AddAbs32(int32_t index);
    bool AddArmBranch(uint16_t compressedOp, int32_t index);
    // The same as AddAbs32 and AddRel32 for a program encoded while it is
    // disassembled, before its labels are numbered: the entry holds the
    // label's RVA until NumberLabelsByAddress.
    bool AddAbs32At(uint32_t rva) { return AddAbs32(static_cast<int32_t>(rva)); }
    bool AddRel32At(uint32_t rva) { return AddRel32(static_cast<int32_t>(rva)); }
    // For a program built with the At forms only (no label defined): numbers
    // the labels of each kind, which are exactly the RVAs its entries name,
    // 0, 1, 2, ... in ascending RVA order, as
    // DisassembledProgram::AssignLabelIndexes does, defines them and puts
    // each entry's index in place of its RVA. False when memory runs out.
    bool NumberLabelsByAddress();
    // The same for the abs32 labels only, for an ARM program encoded while
    // it is disassembled: its rel32 entries hold label indexes already and
    // its kept rel32 labels are defined (DefineRel32Label) before this call,
    // which ends the definitions. False when memory runs out.
    bool NumberAbs32LabelsByAddress();
    // One of the OP_MAKE_*_RELOCS codes.
    bool AddOp(uint32_t op);
    // Sizes the tables, before any entry is added, for a program of an
    // element of the given bytes with at most the given numbers of absolute
    // and relative fields (a hint: tables still grow past it). The pool
    // gets room for the saved tables as well, so that the element's image
    // can be made in its buffer. Capacity never written to takes no memory
    // but address space, while growth by doubling copies each table and
    // leaves the old buffers behind. Where memory runs out, the tables are
    // left to grow as they are written.
    void ReserveForElement(size_t bytes, size_t abs32Fields, size_t rel32Fields);

    // Writes the tables into streams 0-7 of group; false if any write failed.
    bool Save(WriterGroup *group) const;
    // Save, each table freed once it is written, the pool first: the tables
    // and their streams are not all alive at once. Into an empty copy-bytes
    // stream the pool's own buffer moves instead of being copied. The
    // program is spent afterwards.
    bool SaveAndRelease(WriterGroup *group);
    // Reads tables saved by Save; null when a table is truncated or streams
    // 0-8 hold bytes that are not part of a table. The pooled bytes are not
    // copied: the program reads them where group's streams lie, so that
    // memory must outlive the program.
    static std::unique_ptr<EncodedProgram> Load(ReaderGroup *group);
    // Appends the program's bytes to out, relocation tables rebuilt where the
    // ops say so. Call once: it fills abs32_relocs. False on a bad label
    // index, an exhausted or unconsumed table, an unknown op code or a second
    // relocation table of the same family.
    bool Assemble(ByteWriter *out);

    // Logs the table sizes at the debug level.
    void LogSummary() const;

    const NoThrowVector<uint32_t> &rel32_rvas() const { return m_Rel32Rvas; }
    const NoThrowVector<uint32_t> &abs32_rvas() const { return m_Abs32Rvas; }
    const NoThrowVector<uint32_t> &ops() const { return m_Ops; }
    const NoThrowVector<uint32_t> &origins() const { return m_Origins; }
    const NoThrowVector<uint32_t> &copy_counts() const { return m_CopyCounts; }
    // The pooled bytes: the program's own, or a loaded program's view.
    ByteView copy_bytes() const
    {
        return m_Loaded ? m_LoadedCopyBytes : ByteView(m_CopyBytes.data(), m_CopyBytes.size());
    }
    const NoThrowVector<uint32_t> &rel32_ix() const { return m_Rel32Ix; }
    const NoThrowVector<uint32_t> &abs32_ix() const { return m_Abs32Ix; }
    const NoThrowVector<uint32_t> &abs32_relocs() const { return m_Abs32Relocs; }

private:
    // Save's work; with spent (the program itself), each table is freed once
    // written.
    static bool SaveTables(const EncodedProgram &program, WriterGroup *group,
                           EncodedProgram *spent);
    bool WriteRelocations(ByteWriter *out, bool pe, uint32_t type);

    uint64_t m_ImageBase = 0;
    NoThrowVector<uint32_t> m_Rel32Rvas;
    NoThrowVector<uint32_t> m_Abs32Rvas;
    NoThrowVector<uint32_t> m_Ops;
    NoThrowVector<uint32_t> m_Origins;
    NoThrowVector<uint32_t> m_CopyCounts;
    NoThrowVector<uint8_t> m_CopyBytes;
    // Set by Load, which leaves m_CopyBytes empty.
    bool m_Loaded = false;
    ByteView m_LoadedCopyBytes;
    NoThrowVector<uint32_t> m_Rel32Ix;
    NoThrowVector<uint32_t> m_Abs32Ix;
    NoThrowVector<uint32_t> m_Abs32Relocs;
};

// Sorts relocation RVAs the way the relocation tables are rebuilt: ascending
// over every element but the last, which keeps its place. Patches are made
// against exactly this order.
void SortRelocations(uint32_t *rvas, size_t n);

// Replaces each entry of ix, an RVA, by the rank of that RVA among the
// distinct RVAs of ix, and sets rvas to those RVAs in ascending order: the
// label numbering of DisassembledProgram::AssignLabelIndexes. False when
// memory runs out.
bool RankByAddress(NoThrowVector<uint32_t> *ix, NoThrowVector<uint32_t> *rvas);

// Status forms used by the package and ensemble code: PS_OK, or
// PS_STREAM_ERROR when saving fails, PS_BAD_ENCODED_PROGRAM when loading
// fails (no program is returned), PS_ASSEMBLY_FAILED when assembling fails.
PatchStatus WriteEncodedProgram(const EncodedProgram &program, WriterGroup *group);
// The same for a program that is no longer needed, with the memory of
// SaveAndRelease.
PatchStatus WriteEncodedProgramAndRelease(std::unique_ptr<EncodedProgram> program,
                                          WriterGroup *group);
PatchStatus ReadEncodedProgram(ReaderGroup *group, std::unique_ptr<EncodedProgram> *program);
PatchStatus Assemble(EncodedProgram *program, ByteWriter *out);

} // namespace ovpatch
