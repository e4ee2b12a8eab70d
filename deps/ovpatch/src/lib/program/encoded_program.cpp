#include "encoded_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "arm_branch.h"
#include "elf_types.h"
#include "enginelog.h"
#include "pe_types.h"
#include "streams.h"

namespace ovpatch {
namespace {

constexpr uint32_t kUnassignedRva = 0xFFFFFFFF;

// Stream assignment of a saved program.
enum : size_t
{
    kStreamBaseAndOrigins = 0,
    kStreamOps = 1,
    kStreamCopyBytes = 2,
    kStreamAbs32Ix = 3,
    kStreamRel32Ix = 4,
    kStreamAbs32Rvas = 5,
    kStreamRel32Rvas = 6,
    kStreamCopyCounts = 7,
    kLastCheckedStream = 8,
};

// A base relocation block holds at most one entry per byte offset of its page.
constexpr size_t kPeMaxBlockEntries = pe::kRelocOffsetMask + 1;

bool DefineLabel(NoThrowVector<uint32_t> *rvas, int32_t index, uint32_t rva)
{
    if (index < 0)
        return false;
    const size_t i = static_cast<size_t>(index);
    if (i >= rvas->size() && !rvas->resize(i + 1, kUnassignedRva))
        return false;
    (*rvas)[i] = rva;
    return true;
}

void FillGaps(NoThrowVector<uint32_t> *rvas)
{
    uint32_t previous = 0;
    for (uint32_t &rva : *rvas) {
        if (rva == kUnassignedRva)
            rva = previous;
        previous = rva;
    }
}

size_t VarintBytes(uint32_t value)
{
    return 1 + (value >= 1u << 7) + (value >= 1u << 14) + (value >= 1u << 21) + (value >= 1u << 28);
}

// The set bits of word. The build targets x86-64 without the popcnt
// instruction, where the builtin is a library call; this runs inline.
inline uint32_t BitCount(uint64_t word)
{
    word -= (word >> 1) & 0x5555555555555555ull;
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((word * 0x0101010101010101ull) >> 56);
}

// Largest pool moved into its stream: its length prefix still fits a varint
// of at most five bytes.
constexpr size_t kMaxMovedPool = 0xFFFFFFFFu - 5;

// Turns the pool's own buffer into the copy-bytes stream (length prefix,
// then the bytes) instead of copying it into a fresh one: the pool is the
// bulk of an element, and a second buffer of its size is that many pages
// more to fault in. The pool is left empty.
bool MovePoolInto(NoThrowVector<uint8_t> *pool, ByteWriter *stream)
{
    const size_t size = pool->size();
    ByteWriter prefix;
    if (!prefix.WriteVarSize(size) || !pool->reserve_exact(size + prefix.length()))
        return false;
    uint8_t *bytes = pool->data();
    std::memmove(bytes + prefix.length(), bytes, size);
    std::memcpy(bytes, prefix.data(), static_cast<size_t>(prefix.length()));
    size_t capacity = 0;
    uint8_t *buffer = pool->take(&capacity);
    stream->Adopt(buffer, size + prefix.length(), capacity);
    return true;
}

// Writes the count and every entry, each minus the one before when delta
// is set. The stream is sized exactly first: growth by doubling would copy
// a large table several times and leave up to half of its buffer unused.
bool WriteTableEntries(ByteWriter *out, const NoThrowVector<uint32_t> &table, bool delta)
{
    uint64_t bytes = VarintBytes(static_cast<uint32_t>(table.size()));
    uint32_t previous = 0;
    for (uint32_t value : table) {
        bytes += VarintBytes(delta ? value - previous : value);
        previous = delta ? value : 0;
    }
    bool ok = out->Reserve(bytes) && out->WriteVarSize(table.size());
    previous = 0;
    for (uint32_t value : table) {
        ok &= out->WriteVarUint32(delta ? value - previous : value);
        previous = delta ? value : 0;
    }
    return ok;
}

bool ReadTable(ByteReader *in, NoThrowVector<uint32_t> *table)
{
    uint32_t count = 0;
    if (!in->ReadVarUint32(&count))
        return false;
    table->clear();
    // Every entry takes at least one byte, so a count above what remains is
    // bound to fail; reserving no more than that keeps a forged count from
    // allocating memory the input cannot fill.
    if (!table->reserve_exact(std::min<size_t>(count, in->remaining())))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!in->ReadVarUint32(&value) || !table->push_back(value))
            return false;
    }
    return true;
}

bool ReadDeltaTable(ByteReader *in, NoThrowVector<uint32_t> *table)
{
    if (!ReadTable(in, table))
        return false;
    uint32_t sum = 0;
    for (uint32_t &value : *table) {
        sum += value;
        value = sum;
    }
    return true;
}

bool WriteLe16(ByteWriter *out, uint32_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return out->Write(bytes, sizeof(bytes));
}

bool WriteLe32(ByteWriter *out, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return out->Write(bytes, sizeof(bytes));
}

// One PE base relocation block: page RVA, block size, then the entries,
// padded to an even count so the size stays a multiple of 4.
bool WritePeBlock(ByteWriter *out, uint32_t page, NoThrowVector<uint16_t> *entries)
{
    if (entries->size() % 2 != 0 && !entries->push_back(0))
        return false;
    bool ok = WriteLe32(out, page);
    ok &= WriteLe32(out, static_cast<uint32_t>(8 + 2 * entries->size()));
    for (uint16_t entry : *entries)
        ok &= WriteLe16(out, entry);
    entries->clear();
    return ok;
}

bool ArmBranchTypeOfOp(uint32_t op, uint32_t *type)
{
    switch (op & 0xF000) {
    case 0x1000:
        *type = ARM_B8;
        return true;
    case 0x2000:
        *type = ARM_B11;
        return true;
    case 0x3000:
        *type = ARM_B24;
        return true;
    case 0x4000:
        *type = ARM_BL25;
        return true;
    case 0x5000:
        *type = ARM_B21;
        return true;
    default:
        return false;
    }
}

} // namespace

// When the RVAs lie close together (always for the targets of code), a bitmap of
// the range with a running count per word finds every rank in constant
// time; otherwise, with at most eight bytes of bitmap per entry, a sorted
// copy and a binary search per entry do.
bool RankByAddress(NoThrowVector<uint32_t> *ix, NoThrowVector<uint32_t> *rvas)
{
    rvas->clear();
    if (ix->empty())
        return true;
    const auto bounds = std::minmax_element(ix->begin(), ix->end());
    const uint32_t low = *bounds.first;
    const size_t words = static_cast<size_t>((uint64_t(*bounds.second) - low) / 64 + 1);
    if (words > ix->size() + 1024) {
        if (!rvas->append(ix->data(), ix->size()))
            return false;
        std::sort(rvas->begin(), rvas->end());
        rvas->resize(static_cast<size_t>(std::unique(rvas->begin(), rvas->end()) - rvas->begin()),
                     0);
        for (uint32_t &entry : *ix)
            entry = static_cast<uint32_t>(std::lower_bound(rvas->begin(), rvas->end(), entry) -
                                          rvas->begin());
        return true;
    }
    NoThrowVector<uint64_t> bits;
    NoThrowVector<uint32_t> before;
    if (!bits.resize(words, 0) || !before.resize(words, 0))
        return false;
    for (uint32_t entry : *ix) {
        const uint32_t offset = entry - low;
        bits[offset / 64] |= uint64_t(1) << (offset % 64);
    }
    uint32_t count = 0;
    for (size_t w = 0; w < words; ++w) {
        before[w] = count;
        count += BitCount(bits[w]);
    }
    if (!rvas->reserve_exact(count))
        return false;
    for (size_t w = 0; w < words; ++w) {
        for (uint64_t word = bits[w]; word != 0; word &= word - 1)
            rvas->push_back(low + static_cast<uint32_t>(w * 64) +
                            static_cast<uint32_t>(__builtin_ctzll(word)));
    }
    for (uint32_t &entry : *ix) {
        const uint32_t offset = entry - low;
        const uint64_t below = (uint64_t(1) << (offset % 64)) - 1;
        entry = before[offset / 64] + BitCount(bits[offset / 64] & below);
    }
    return true;
}

void SortRelocations(uint32_t *rvas, size_t n)
{
    if (n > 1)
        std::sort(rvas, rvas + n - 1);
}

bool EncodedProgram::DefineAbs32Label(int32_t index, uint32_t rva)
{
    return DefineLabel(&m_Abs32Rvas, index, rva);
}

bool EncodedProgram::DefineRel32Label(int32_t index, uint32_t rva)
{
    return DefineLabel(&m_Rel32Rvas, index, rva);
}

void EncodedProgram::EndDefinitions()
{
    FillGaps(&m_Abs32Rvas);
    FillGaps(&m_Rel32Rvas);
}

bool EncodedProgram::AddOrigin(uint32_t rva)
{
    return m_Ops.push_back(OP_ORIGIN) && m_Origins.push_back(rva);
}

bool EncodedProgram::AddCopy(const uint8_t *bytes, size_t n)
{
    if (m_Loaded)
        return false;
    if (!m_Ops.empty()) {
        if (m_Ops.back() == OP_COPY_ONE) {
            if (!m_CopyCounts.push_back(1))
                return false;
            m_Ops.back() = OP_COPY_RUN;
        }
        if (m_Ops.back() == OP_COPY_RUN) {
            if (n > kUnassignedRva - m_CopyCounts.back())
                return false;
            if (!m_CopyBytes.append(bytes, n))
                return false;
            m_CopyCounts.back() += static_cast<uint32_t>(n);
            return true;
        }
    }
    if (n > kUnassignedRva)
        return false;
    if (n == 1)
        return m_Ops.push_back(OP_COPY_ONE) && m_CopyBytes.push_back(bytes[0]);
    return m_Ops.push_back(OP_COPY_RUN) && m_CopyCounts.push_back(static_cast<uint32_t>(n)) &&
           m_CopyBytes.append(bytes, n);
}

bool EncodedProgram::AddRel32(int32_t index)
{
    return m_Ops.push_back(OP_REL32) && m_Rel32Ix.push_back(static_cast<uint32_t>(index));
}

bool EncodedProgram::AddAbs32(int32_t index)
{
    return m_Ops.push_back(OP_ABS32) && m_Abs32Ix.push_back(static_cast<uint32_t>(index));
}

bool EncodedProgram::AddArmBranch(uint16_t compressedOp, int32_t index)
{
    return m_Ops.push_back(compressedOp) && m_Rel32Ix.push_back(static_cast<uint32_t>(index));
}

bool EncodedProgram::NumberLabelsByAddress()
{
    return RankByAddress(&m_Rel32Ix, &m_Rel32Rvas) && NumberAbs32LabelsByAddress();
}

bool EncodedProgram::NumberAbs32LabelsByAddress()
{
    if (!RankByAddress(&m_Abs32Ix, &m_Abs32Rvas))
        return false;
    // Defined labels go through the same gap filling, which also takes a
    // label at the unassigned marker's RVA for a gap.
    EndDefinitions();
    return true;
}

bool EncodedProgram::AddOp(uint32_t op)
{
    return m_Ops.push_back(op);
}

void EncodedProgram::ReserveForElement(size_t bytes, size_t abs32Fields, size_t rel32Fields)
{
    // Each field takes at most two ops (itself and a run of bytes before
    // it); a few more come with the sections. A saved table entry takes at
    // most five bytes; on an ordinary library the tables come to about a
    // quarter of the pool.
    constexpr size_t kSlack = 256;
    const size_t fields = abs32Fields + rel32Fields;
    if (fields > (SIZE_MAX - kSlack) / 16 || bytes > SIZE_MAX - 8 * fields - kSlack)
        return;
    // Each is only a hint: one that cannot be had leaves its table as it is.
    m_CopyBytes.reserve_exact(bytes + 8 * fields + kSlack);
    m_Ops.reserve_exact(2 * fields + kSlack);
    m_CopyCounts.reserve_exact(fields + kSlack);
    m_Abs32Ix.reserve_exact(abs32Fields);
    m_Rel32Ix.reserve_exact(rel32Fields);
}

bool EncodedProgram::Save(WriterGroup *group) const
{
    return SaveTables(*this, group, nullptr);
}

bool EncodedProgram::SaveAndRelease(WriterGroup *group)
{
    return SaveTables(*this, group, this);
}

bool EncodedProgram::SaveTables(const EncodedProgram &program, WriterGroup *group,
                                EncodedProgram *spent)
{
    const auto done = [spent](NoThrowVector<uint32_t> EncodedProgram::*table) {
        if (spent)
            (spent->*table).release();
    };
    ByteWriter *copyBytes = group->stream(kStreamCopyBytes);
    bool ok = true;
    if (spent && !program.m_Loaded && copyBytes->length() == 0 && !copyBytes->failed() &&
        spent->m_CopyBytes.size() <= kMaxMovedPool) {
        ok = MovePoolInto(&spent->m_CopyBytes, copyBytes);
    } else {
        const ByteView pool = program.copy_bytes();
        ok = copyBytes->Reserve(VarintBytes(static_cast<uint32_t>(pool.size())) + pool.size());
        ok &= copyBytes->WriteVarSize(pool.size());
        ok &= copyBytes->Write(pool.data(), pool.size());
        if (spent)
            spent->m_CopyBytes.release();
    }

    ByteWriter *base = group->stream(kStreamBaseAndOrigins);
    ok &= base->WriteVarUint32(static_cast<uint32_t>(program.m_ImageBase));
    const struct
    {
        ByteWriter *stream;
        NoThrowVector<uint32_t> EncodedProgram::*table;
        bool delta;
    } tables[] = {
        {base, &EncodedProgram::m_Origins, false},
        {group->stream(kStreamOps), &EncodedProgram::m_Ops, false},
        {group->stream(kStreamAbs32Ix), &EncodedProgram::m_Abs32Ix, false},
        {group->stream(kStreamRel32Ix), &EncodedProgram::m_Rel32Ix, false},
        {group->stream(kStreamAbs32Rvas), &EncodedProgram::m_Abs32Rvas, true},
        {group->stream(kStreamRel32Rvas), &EncodedProgram::m_Rel32Rvas, true},
        {group->stream(kStreamCopyCounts), &EncodedProgram::m_CopyCounts, false},
    };
    for (const auto &t : tables) {
        ok &= WriteTableEntries(t.stream, program.*t.table, t.delta);
        done(t.table);
    }
    return ok;
}

std::unique_ptr<EncodedProgram> EncodedProgram::Load(ReaderGroup *group)
{
    std::unique_ptr<EncodedProgram> program(new (std::nothrow) EncodedProgram());
    if (!program)
        return nullptr;

    uint32_t imageBase = 0;
    if (!group->stream(kStreamBaseAndOrigins)->ReadVarUint32(&imageBase))
        return nullptr;
    program->m_ImageBase = imageBase;
    if (!ReadDeltaTable(group->stream(kStreamAbs32Rvas), &program->m_Abs32Rvas) ||
        !ReadDeltaTable(group->stream(kStreamRel32Rvas), &program->m_Rel32Rvas) ||
        !ReadTable(group->stream(kStreamBaseAndOrigins), &program->m_Origins) ||
        !ReadTable(group->stream(kStreamOps), &program->m_Ops) ||
        !ReadTable(group->stream(kStreamCopyCounts), &program->m_CopyCounts))
        return nullptr;

    ByteReader *copyBytes = group->stream(kStreamCopyBytes);
    uint32_t length = 0;
    if (!copyBytes->ReadVarUint32(&length) || copyBytes->remaining() < length)
        return nullptr;
    // The pool is most of a program: it is read in place instead of copied.
    program->m_Loaded = true;
    program->m_LoadedCopyBytes = ByteView(copyBytes->cursor(), length);
    if (!copyBytes->Skip(length))
        return nullptr;

    if (!ReadTable(group->stream(kStreamAbs32Ix), &program->m_Abs32Ix) ||
        !ReadTable(group->stream(kStreamRel32Ix), &program->m_Rel32Ix))
        return nullptr;

    for (size_t i = 0; i <= kLastCheckedStream; ++i) {
        if (!group->stream(i)->empty())
            return nullptr;
    }
    return program;
}

bool EncodedProgram::WriteRelocations(ByteWriter *out, bool pe, uint32_t type)
{
    SortRelocations(m_Abs32Relocs.data(), m_Abs32Relocs.size());
    if (!pe) {
        bool ok = true;
        for (uint32_t rva : m_Abs32Relocs) {
            ok &= WriteLe32(out, rva);
            ok &= WriteLe32(out, type);
        }
        return ok;
    }
    NoThrowVector<uint16_t> entries(kPeMaxBlockEntries + 1);
    uint32_t page = 0xFFFFFFFF;
    for (uint32_t rva : m_Abs32Relocs) {
        const uint32_t rvaPage = rva & ~pe::kRelocOffsetMask;
        if (rvaPage != page || entries.size() == kPeMaxBlockEntries) {
            if (!entries.empty() && !WritePeBlock(out, page, &entries))
                return false;
            page = rvaPage;
        }
        if (!entries.push_back(
                static_cast<uint16_t>(type << pe::kRelocTypeShift | (rva & pe::kRelocOffsetMask))))
            return false;
    }
    return entries.empty() || WritePeBlock(out, page, &entries);
}

bool EncodedProgram::Assemble(ByteWriter *out)
{
    const uint32_t base = static_cast<uint32_t>(m_ImageBase);
    const ByteView pool = copy_bytes();
    uint32_t rva = 0;
    size_t nextOrigin = 0, nextCount = 0, nextByte = 0, nextRel32 = 0, nextAbs32 = 0;
    // Relocation tables go where their op stands, but they can only be built
    // once every address is known: the bytes after the op wait in a side
    // writer until then.
    ByteWriter side;
    ByteWriter *dest = out;
    bool pePending = false, elfPending = false;
    uint32_t peType = 0, elfType = 0;

    for (uint32_t op : m_Ops) {
        switch (op) {
        case OP_ORIGIN:
            if (nextOrigin >= m_Origins.size())
                return false;
            rva = m_Origins[nextOrigin++];
            break;
        case OP_COPY_RUN: {
            if (nextCount >= m_CopyCounts.size())
                return false;
            const uint32_t n = m_CopyCounts[nextCount++];
            if (pool.size() - nextByte < n || !dest->Write(pool.data() + nextByte, n))
                return false;
            nextByte += n;
            rva += n;
            break;
        }
        case OP_COPY_ONE:
            if (nextByte >= pool.size() || !dest->Write(pool.data() + nextByte, 1))
                return false;
            ++nextByte;
            ++rva;
            break;
        case OP_REL32: {
            if (nextRel32 >= m_Rel32Ix.size())
                return false;
            const uint32_t index = m_Rel32Ix[nextRel32++];
            if (index >= m_Rel32Rvas.size() || !WriteLe32(dest, m_Rel32Rvas[index] - (rva + 4)))
                return false;
            rva += 4;
            break;
        }
        case OP_ABS32: {
            if (nextAbs32 >= m_Abs32Ix.size())
                return false;
            const uint32_t index = m_Abs32Ix[nextAbs32++];
            if (index >= m_Abs32Rvas.size() || !WriteLe32(dest, m_Abs32Rvas[index] + base) ||
                !m_Abs32Relocs.push_back(rva))
                return false;
            rva += 4;
            break;
        }
        case OP_MAKE_PE_RELOCS:
        case OP_MAKE_PE64_RELOCS:
            if (pePending)
                return false;
            pePending = true;
            peType = op == OP_MAKE_PE_RELOCS ? pe::kRelocTypeHighLow : pe::kRelocTypeDir64;
            dest = &side;
            break;
        case OP_MAKE_ELF_RELOCS:
        case OP_MAKE_ELF_ARM_RELOCS:
            if (elfPending)
                return false;
            elfPending = true;
            elfType = op == OP_MAKE_ELF_RELOCS ? elf::R_386_RELATIVE : elf::R_ARM_RELATIVE;
            dest = &side;
            break;
        default: {
            uint32_t type = 0;
            if (!ArmBranchTypeOfOp(op, &type) || nextRel32 >= m_Rel32Ix.size())
                return false;
            const uint32_t index = m_Rel32Ix[nextRel32++];
            uint32_t instruction = 0;
            if (index >= m_Rel32Rvas.size() ||
                !EncodeArmBranch(type, op, m_Rel32Rvas[index] - rva, &instruction))
                return false;
            bool ok;
            if (type == ARM_B8 || type == ARM_B11)
                ok = WriteLe16(dest, instruction);
            else if (type == ARM_B24)
                ok = WriteLe32(dest, instruction);
            else
                ok = WriteLe16(dest, instruction >> 16) && WriteLe16(dest, instruction);
            if (!ok)
                return false;
            rva += ArmBranchOpSize(type);
            break;
        }
        }
    }

    if (pePending && (!WriteRelocations(out, true, peType) || !out->AppendAndRelease(&side)))
        return false;
    if (elfPending && (!WriteRelocations(out, false, elfType) || !out->AppendAndRelease(&side)))
        return false;

    return nextCount == m_CopyCounts.size() && nextByte == pool.size() &&
           nextAbs32 == m_Abs32Ix.size() && nextRel32 == m_Rel32Ix.size();
}

void EncodedProgram::LogSummary() const
{
    std::string text = "EncodedProgram Summary";
    auto line = [&text](const char *label, unsigned long long value) {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "\n  %-12s%llu", label, value);
        text += buffer;
    };
    line("image base", m_ImageBase);
    line("abs32 rvas", m_Abs32Rvas.size());
    line("rel32 rvas", m_Rel32Rvas.size());
    line("ops", m_Ops.size());
    line("origins", m_Origins.size());
    line("copy_counts", m_CopyCounts.size());
    line("copy_bytes", copy_bytes().size());
    line("abs32_ix", m_Abs32Ix.size());
    line("rel32_ix", m_Rel32Ix.size());
    LogDebug(text);
}

PatchStatus WriteEncodedProgram(const EncodedProgram &program, WriterGroup *group)
{
    return program.Save(group) ? PS_OK : PS_STREAM_ERROR;
}

PatchStatus WriteEncodedProgramAndRelease(std::unique_ptr<EncodedProgram> program,
                                          WriterGroup *group)
{
    return program->SaveAndRelease(group) ? PS_OK : PS_STREAM_ERROR;
}

PatchStatus ReadEncodedProgram(ReaderGroup *group, std::unique_ptr<EncodedProgram> *program)
{
    *program = EncodedProgram::Load(group);
    return *program ? PS_OK : PS_BAD_ENCODED_PROGRAM;
}

PatchStatus Assemble(EncodedProgram *program, ByteWriter *out)
{
    return program->Assemble(out) ? PS_OK : PS_ASSEMBLY_FAILED;
}

} // namespace ovpatch
