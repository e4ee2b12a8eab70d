/*
 * Builds a disassembled program in one of two modes. In list mode each emit allocates an
 * instruction record in m_Arena and appends a pointer to it, the label forms finding or creating
 * labels in the abs32 and rel32 maps; AssignLabelIndexes numbers the labels, TrimLabels turns
 * rarely targeted ARM branches back into bytes, and EncodeProgram replays the list into an
 * EncodedProgram. In encoding mode the emits go straight into m_Encoding; an ARM program is walked
 * twice, first only recording branch targets, then, after EndBranchCount has ranked and counted
 * them, encoding each branch as a label index or as its own bytes. AssignLabelIndexes then numbers
 * the encoder's labels and TakeEncoded hands the encoder over.
 */
#include "disassembled_program.h"

#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "encoded_program.h"
#include "enginelog.h"

namespace ovpatch {
namespace {

// Branches whose target is referenced this often or less cost more as labels
// than as plain bytes.
constexpr int32_t kArmLabelThreshold = 5;

// what is appended directly after the fixed text, with no separator.
void LogUnreachable(const char *what = "")
{
    LogError(std::string("REACHED UNREACHABLE") + what);
}

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableType kind) : m_Kind(kind) {}

// m_Encoding is declared before m_CountingBranches, so it already holds the moved-in encoder when
// this test reads it; only an encoding EXE_ELF_32_ARM program starts in the counting walk.
DisassembledProgram::DisassembledProgram(ExecutableType kind,
                                         std::unique_ptr<EncodedProgram> encoded)
    : m_Kind(kind), m_Encoding(std::move(encoded)),
      m_CountingBranches(m_Encoding && kind == EXE_ELF_32_ARM)
{
}

// The instructions live in m_Arena and hold nothing to release.
DisassembledProgram::~DisassembledProgram()
{
    // Only the array is heap memory; the 256 records it points at live in m_Arena.
    delete[] m_ByteCache;
}

// A null record, as Make yields when allocation fails, makes the emit fail.
bool DisassembledProgram::Append(Instruction *instruction)
{
    // A failed push leaves the instruction in the arena, unused.
    return instruction && m_Instructions.push_back(instruction);
}

bool DisassembledProgram::EmitOrigin(uint32_t rva)
{
    // Checked first: the counting walk of an ARM program records only branch targets, so every
    // other emit succeeds without effect.
    if (m_CountingBranches)
        return true;
    if (m_Encoding)
        return m_Encoding->AddOrigin(rva);
    return Append(m_Arena.Make<OriginInstruction>(rva));
}

bool DisassembledProgram::EmitByte(uint8_t value)
{
    if (m_CountingBranches)
        return true;
    if (m_Encoding)
        return m_Encoding->AddCopy(&value, 1);
    // The 256 byte records are built on the first byte emit and shared afterwards, so each further
    // byte costs only a pointer in m_Instructions.
    if (!m_ByteCache) {
        Instruction **cache = new (std::nothrow) Instruction *[256]();
        if (!cache)
            return false;
        for (int i = 0; i < 256; ++i) {
            cache[i] = m_Arena.Make<ByteInstruction>(static_cast<uint8_t>(i));
            // The array is freed but the records already made stay unused in the arena; the next
            // EmitByte tries again from scratch.
            if (!cache[i]) {
                delete[] cache;
                return false;
            }
        }
        m_ByteCache = cache;
    }
    return Append(m_ByteCache[value]);
}

bool DisassembledProgram::EmitBytes(const uint8_t *bytes, size_t count)
{
    // A record counts at most 2^32-1 bytes; longer runs take several records,
    // which encode exactly like one because copies merge.
    constexpr size_t kMaxRecord = std::numeric_limits<uint32_t>::max();
    if (m_CountingBranches)
        return true;
    // Example: count = 2^32+5 gives one record of 2^32-1 bytes, then one of 6. A count of 0 still
    // adds one empty record.
    do {
        const size_t n = count < kMaxRecord ? count : kMaxRecord;
        // The cast is exact because n never exceeds kMaxRecord.
        if (m_Encoding ? !m_Encoding->AddCopy(bytes, n)
                       : !Append(m_Arena.Make<BytesInstruction>(bytes, static_cast<uint32_t>(n))))
            return false;
        bytes += n;
        count -= n;
    } while (count > 0);
    return true;
}

bool DisassembledProgram::EmitRel32(Label *label)
{
    // A null label is what FindOrMake*Label returns when allocation fails; it is logged and the
    // emit fails.
    if (!label) {
        LogUnreachable();
        return false;
    }
    // An encoding program goes back to the RVA form, which records the field in the encoder.
    if (m_Encoding)
        return EmitRel32At(label->rva);
    return Append(m_Arena.Make<LabelInstruction>(INSN_REL32, label));
}

bool DisassembledProgram::EmitAbs32(Label *label)
{
    if (!label) {
        LogUnreachable();
        return false;
    }
    if (m_Encoding)
        return EmitAbs32At(label->rva);
    return Append(m_Arena.Make<LabelInstruction>(INSN_ABS32, label));
}

bool DisassembledProgram::EmitRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *bytes,
                                       uint16_t opSize)
{
    if (!label) {
        LogUnreachable();
        return false;
    }
    // An encoding program takes its ARM branches by target only.
    if (m_Encoding)
        return false;
    return Append(m_Arena.Make<Rel32ArmInstruction>(compressedOp, label, bytes, opSize));
}

bool DisassembledProgram::EmitAbs32At(uint32_t rva)
{
    // The counting walk skips absolute fields and reports success.
    if (m_Encoding)
        return m_CountingBranches || m_Encoding->AddAbs32At(rva);
    return EmitAbs32(FindOrMakeAbs32Label(rva));
}

bool DisassembledProgram::EmitRel32At(uint32_t rva)
{
    // In an encoding ARM program, rel32 entries hold label indexes already:
    // an entry holding an RVA could not be told apart.
    if (m_Encoding)
        return m_Kind != EXE_ELF_32_ARM && m_Encoding->AddRel32At(rva);
    return EmitRel32(FindOrMakeRel32Label(rva));
}

bool DisassembledProgram::EmitRel32ArmAt(uint16_t compressedOp, uint32_t rva, const uint8_t *bytes,
                                         uint16_t opSize)
{
    // Records each branch's target RVA in emit order; EndBranchCount later replaces them by label
    // indexes.
    if (m_CountingBranches)
        return m_BranchLabels.push_back(rva);
    // A non-ARM encoding program refuses ARM branches.
    if (m_Encoding)
        return m_Kind == EXE_ELF_32_ARM && EncodeArmBranch(compressedOp, rva, bytes, opSize);
    return EmitRel32Arm(compressedOp, FindOrMakeRel32Label(rva), bytes, opSize);
}

void DisassembledProgram::ReserveForElement(size_t bytes, size_t abs32Fields, size_t rel32Fields)
{
    if (!m_Encoding)
        return;
    m_Encoding->ReserveForElement(bytes, abs32Fields, rel32Fields);
    // The counting walk pushes one entry per branch, so the relative-field bound sizes the list in
    // advance.
    if (m_CountingBranches)
        m_BranchLabels.reserve_exact(rel32Fields);
}

bool DisassembledProgram::EndBranchCount()
{
    if (!m_CountingBranches)
        return false;
    m_CountingBranches = false;
    // Per the fields' comments, m_BranchLabels ends holding each branch's label index (the rank of
    // its target) and m_BranchLabelRvas the RVA of each index.
    if (!RankByAddress(&m_BranchLabels, &m_BranchLabelRvas) ||
        !m_BranchLabelCounts.resize(m_BranchLabelRvas.size(), 0))
        return false;
    // Counts stop at kArmLabelThreshold + 1 = 6, so the uint8_t cannot overflow: a target
    // referenced 300 times ends at 6. Only "more than 5" is ever asked.
    for (uint32_t index : m_BranchLabels) {
        if (m_BranchLabelCounts[index] <= kArmLabelThreshold)
            ++m_BranchLabelCounts[index];
    }
    // The encoding walk reads the recorded branches again from the first.
    m_NextBranch = 0;
    return true;
}

bool DisassembledProgram::EncodeArmBranch(uint16_t compressedOp, uint32_t rva, const uint8_t *bytes,
                                          uint16_t opSize)
{
    // The second emit must repeat the first branch for branch.
    if (m_NextBranch >= m_BranchLabels.size())
        return false;
    // The branch at this position must target the same RVA as on the counting walk, or the walks
    // diverged and encoding fails.
    const uint32_t index = m_BranchLabels[m_NextBranch++];
    if (m_BranchLabelRvas[index] != rva)
        return false;
    // Example: a label counted 6 is encoded by index; one counted 3 has its branch copied as
    // opSize raw bytes.
    if (m_BranchLabelCounts[index] > kArmLabelThreshold)
        return m_Encoding->AddArmBranch(compressedOp, static_cast<int32_t>(index));
    // Trimmed: the branch travels as its own bytes, as TrimLabels makes it.
    if (opSize == 0)
        return false;
    return m_Encoding->AddCopy(bytes, opSize);
}

bool DisassembledProgram::NumberEncodedArmLabels()
{
    // Valid only after counting ended and the encoding walk used every recorded branch.
    if (m_CountingBranches || m_NextBranch != m_BranchLabels.size())
        return false;
    // Only kept labels are defined, each at its rank index; trimmed indexes stay undefined,
    // matching list-mode TrimLabels, which does not renumber.
    for (size_t i = 0; i < m_BranchLabelRvas.size(); ++i) {
        if (m_BranchLabelCounts[i] > kArmLabelThreshold &&
            !m_Encoding->DefineRel32Label(static_cast<int32_t>(i), m_BranchLabelRvas[i]))
            return false;
    }
    m_BranchLabels.release();
    m_BranchLabelRvas.release();
    m_BranchLabelCounts.release();
    return m_Encoding->NumberAbs32LabelsByAddress();
}

bool DisassembledProgram::EmitMakeRelocs(InstructionKind kind)
{
    if (kind != INSN_MAKE_PE_RELOCS && kind != INSN_MAKE_ELF_RELOCS &&
        kind != INSN_MAKE_ELF_ARM_RELOCS) {
        LogUnreachable();
        return false;
    }
    if (m_CountingBranches)
        return true;
    if (m_Encoding)
        return m_Encoding->AddOp(RelocsOp(kind));
    return Append(m_Arena.Make<MakeRelocsInstruction>(kind));
}

Label *DisassembledProgram::FindOrMakeLabel(LabelMap *labels, uint32_t rva)
{
    try {
        // operator[] inserts a Label with index -1 and count 0 on first use; the arena allocator
        // may throw std::bad_alloc, which is caught so no exception leaves.
        Label &label = (*labels)[rva];
        label.rva = rva;
        ++label.count;
        return &label;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

Label *DisassembledProgram::FindOrMakeAbs32Label(uint32_t rva)
{
    return FindOrMakeLabel(&m_Abs32Labels, rva);
}

Label *DisassembledProgram::FindOrMakeRel32Label(uint32_t rva)
{
    return FindOrMakeLabel(&m_Rel32Labels, rva);
}

bool DisassembledProgram::AssignLabelIndexes()
{
    if (m_Encoding) {
        // m_Numbered is what TakeEncoded requires before it hands the encoder over.
        if (m_Numbered)
            LogUnreachable();
        m_Numbered = true;
        return m_Kind == EXE_ELF_32_ARM ? NumberEncodedArmLabels()
                                        : m_Encoding->NumberLabelsByAddress();
    }
    // std::map iterates in ascending key order, so each map is numbered 0, 1, 2, ... by RVA, the
    // two maps independently.
    for (LabelMap *labels : {&m_Abs32Labels, &m_Rel32Labels}) {
        int32_t index = 0;
        for (auto &entry : *labels) {
            if (entry.second.index != -1)
                LogUnreachable();
            entry.second.index = index++;
        }
    }
    return true;
}

bool DisassembledProgram::TrimLabels()
{
    // Non-ARM programs keep every label; an encoding program trimmed during its second walk.
    if (m_Kind != EXE_ELF_32_ARM || m_Encoding)
        return true;
    LogDebug("TrimLabels: threshold " + std::to_string(kArmLabelThreshold));

    // Rarely used branch targets travel as the branch's own bytes. The
    // instructions are rewritten before their labels leave the map.
    for (Instruction *&instruction : m_Instructions) {
        if (instruction->kind() != INSN_REL32_ARM)
            continue;
        auto *branch = static_cast<Rel32ArmInstruction *>(instruction);
        if (branch->label()->count > kArmLabelThreshold)
            continue;
        // A branch without its own bytes cannot become bytes. Branches rewritten before this point
        // stay rewritten.
        if (branch->opSize() == 0)
            return false;
        // The bytes record takes the branch's own place in the arena: most
        // branches of a library are trimmed, and a new record for each
        // would double what they hold.
        static_assert(sizeof(BytesInstruction) <= sizeof(Rel32ArmInstruction) &&
                          alignof(BytesInstruction) <= alignof(Rel32ArmInstruction),
                      "a bytes record fits where a branch was");
        static_assert(std::is_trivially_destructible<Rel32ArmInstruction>::value,
                      "a branch record needs no destructor before its place is reused");
        // Read before the placement new, which overwrites the branch's fields.
        const uint8_t *bytes = branch->bytes();
        const uint32_t count = branch->opSize();
        // The reference updates the list's slot to point at the new record at the same address.
        instruction = new (branch) BytesInstruction(bytes, count);
    }
    try {
        // Labels counted 5 or less leave the map as node handles, so every Label keeps its address
        // and no rewritten or remaining instruction points at freed memory.
        for (auto it = m_Rel32Labels.begin(); it != m_Rel32Labels.end();) {
            if (it->second.count > kArmLabelThreshold) {
                ++it;
                continue;
            }
            // Taken before extract, which invalidates it.
            auto next = std::next(it);
            // Room first, so the push cannot fail with the node in hand.
            if (m_TrimmedLabels.size() == m_TrimmedLabels.capacity())
                m_TrimmedLabels.reserve(2 * m_TrimmedLabels.size() + 64);
            m_TrimmedLabels.push_back(m_Rel32Labels.extract(it));
            it = next;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

uint32_t DisassembledProgram::RelocsOp(InstructionKind kind) const
{
    switch (kind) {
    case INSN_MAKE_PE_RELOCS:
        // Any other kind emitting PE relocations gets the 64-bit op.
        return m_Kind == EXE_WIN_32_X86 ? OP_MAKE_PE_RELOCS : OP_MAKE_PE64_RELOCS;
    case INSN_MAKE_ELF_RELOCS:
        return OP_MAKE_ELF_RELOCS;
    // INSN_MAKE_ELF_ARM_RELOCS and any kind not listed above.
    default:
        return OP_MAKE_ELF_ARM_RELOCS;
    }
}

std::unique_ptr<EncodedProgram> DisassembledProgram::TakeEncoded()
{
    // After the move m_Encoding is null, so a later call returns null.
    if (!m_Encoding || !m_Numbered)
        return nullptr;
    m_Encoding->set_image_base(m_ImageBase);
    return std::move(m_Encoding);
}

std::unique_ptr<EncodedProgram> DisassembledProgram::EncodeProgram() const
{
    // An encoding program keeps no instruction list to replay.
    if (m_Encoding)
        return nullptr;
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram());
    if (!encoded)
        return nullptr;
    encoded->set_image_base(m_ImageBase);

    // All labels are defined before EndDefinitions and before any instruction is added; labels
    // trimmed out of the maps are not defined.
    for (const auto &entry : m_Abs32Labels) {
        if (!encoded->DefineAbs32Label(entry.second.index, entry.second.rva))
            return nullptr;
    }
    for (const auto &entry : m_Rel32Labels) {
        if (!encoded->DefineRel32Label(entry.second.index, entry.second.rva))
            return nullptr;
    }
    encoded->EndDefinitions();

    // Instructions are replayed in list order; the first failing add abandons the whole encoding.
    for (const Instruction *instruction : m_Instructions) {
        bool ok = true;
        switch (instruction->kind()) {
        case INSN_ORIGIN:
            ok = encoded->AddOrigin(static_cast<const OriginInstruction *>(instruction)->rva());
            break;
        case INSN_MAKE_PE_RELOCS:
        case INSN_MAKE_ELF_RELOCS:
        case INSN_MAKE_ELF_ARM_RELOCS:
            ok = encoded->AddOp(RelocsOp(instruction->kind()));
            break;
        case INSN_BYTE: {
            const uint8_t value = static_cast<const ByteInstruction *>(instruction)->value();
            ok = encoded->AddCopy(&value, 1);
            break;
        }
        case INSN_BYTES: {
            const auto *bytes = static_cast<const BytesInstruction *>(instruction);
            ok = encoded->AddCopy(bytes->bytes(), bytes->count());
            break;
        }
        case INSN_REL32:
            ok = encoded->AddRel32(
                static_cast<const LabelInstruction *>(instruction)->label()->index);
            break;
        case INSN_ABS32:
            ok = encoded->AddAbs32(
                static_cast<const LabelInstruction *>(instruction)->label()->index);
            break;
        case INSN_REL32_ARM: {
            const auto *branch = static_cast<const Rel32ArmInstruction *>(instruction);
            ok = encoded->AddArmBranch(branch->compressedOp(), branch->label()->index);
            break;
        }
        default:
            // The unknown record is logged and skipped; ok stays true and encoding goes on.
            LogUnreachable("Unknown Insn OP kind");
            break;
        }
        if (!ok)
            return nullptr;
    }
    return encoded;
}

PatchStatus TrimLabels(DisassembledProgram *program)
{
    // Wraps the member in a status code for the package and ensemble code.
    return program->TrimLabels() ? PS_OK : PS_TRIM_FAILED;
}

PatchStatus Encode(const DisassembledProgram &program, std::unique_ptr<EncodedProgram> *encoded)
{
    *encoded = program.EncodeProgram();
    return *encoded ? PS_OK : PS_FAILED;
}

} // namespace ovpatch
