#include "ensemble.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <malloc.h>

#include "atomicfile.h"
#include "binarydiff.h"
#include "enginelog.h"
#include "executable_patcher.h"
#include "nothrow_vector.h"
#include "streams.h"

namespace ovpatch {
namespace {

// Checks one of the two checksums an apply relies on, logging which one
// refused and both values.
bool ChecksumMatches(const char *what, uint32_t expected, uint32_t actual)
{
    if (expected == actual)
        return true;
    char values[64];
    std::snprintf(values, sizeof(values), ": expected %08x, actual %08x", expected, actual);
    LogError(std::string("checksum mismatch in ") + what + values);
    return false;
}

// Element kinds are ExecutableType values; every one of them is handled by
// the same patcher, which detects the element's real format itself.
bool IsElementKind(uint32_t kind)
{
    return kind >= EXE_WIN_32_X86 && kind <= EXE_MACHO_X64;
}

// An element's range is two varints of at least one byte each.
constexpr size_t kMinRangeBytes = 2;

// The body's group header at most: magic, count and ten lengths, each a
// varint of up to five bytes.
constexpr uint64_t kBodyHeaderBytes = 5 * (2 + kMaxGroupStreams);

// The new file as the final diff makes it: written on to its temporary file
// and checksummed piece by piece, so it never needs memory of its size.
class ResultFile : public DiffOutput
{
public:
    explicit ResultFile(const std::string &path) : m_File(path) {}

    bool Open() { return m_File.Open(); }
    bool Consume(const uint8_t *data, size_t n) override
    {
        m_Checksum = Checksum32Continue(m_Checksum, data, n);
        return m_File.Write(data, n);
    }
    uint32_t checksum() const { return m_Checksum; }
    bool Commit() { return m_File.Commit(); }

private:
    AtomicFile m_File;
    uint32_t m_Checksum = 0xFFFFFFFFu;
};

// State of one apply; owns every intermediate buffer, so each return path
// releases them.
class EnsembleApply
{
public:
    EnsembleApply(const uint8_t *oldData, size_t oldLength)
        : m_OldData(oldData), m_OldLength(oldLength)
    {
    }
    ~EnsembleApply()
    {
        for (TransformationPatcher *patcher : m_Patchers)
            delete patcher;
    }
    EnsembleApply(const EnsembleApply &) = delete;
    EnsembleApply &operator=(const EnsembleApply &) = delete;

    // The new file goes to result, or, given a file, to the file: once the
    // whole patch applied and its checksum matched, the file is committed.
    PatchStatus Run(const uint8_t *patchData, size_t patchLength, ByteWriter *result,
                    ResultFile *file = nullptr);
    // The old bytes are this file's view: after each step that reads them
    // whole (the checksum, the transformation), their pages are handed
    // back, and the final diff faults in only those it reads.
    void set_old_file(const MappedFile *file) { m_OldFile = file; }
    // The patch's bytes are this file's view: once the body is decoded,
    // their pages are handed back.
    void set_patch_file(const MappedFile *file) { m_PatchFile = file; }

private:
    PatchStatus ReadElementList(ByteReader *list);
    PatchStatus Correct();
    PatchStatus Transform();
    PatchStatus DiffTransformed();
    PatchStatus Reform(ByteWriter *newElements);
    // Reads the body's group header from its first decoded bytes: where the
    // streams the phases before the final diff read lie.
    bool ReadBodyLayout(uint64_t size);
    ByteReader bodyStream(size_t i) const;

    const uint8_t *m_OldData;
    size_t m_OldLength;
    const MappedFile *m_OldFile = nullptr;
    const MappedFile *m_PatchFile = nullptr;
    EnsembleHeader m_Header;
    // Owned; deleted with the apply.
    NoThrowVector<TransformationPatcher *> m_Patchers{0};
    ByteWriter m_Body;
    uint64_t m_StreamStart[ENSEMBLE_STREAM_COUNT] = {};
    uint64_t m_StreamEnd[ENSEMBLE_STREAM_COUNT] = {};
    ReaderGroup m_BodyStreams;
    ByteWriter m_Corrected;
    ReaderGroup m_CorrectedStreams;
    ByteWriter m_OldImage;
    ByteWriter m_NewTransformed;
    ReaderGroup m_NewTransformedStreams;
};

PatchStatus EnsembleApply::Run(const uint8_t *patchData, size_t patchLength, ByteWriter *result,
                               ResultFile *file)
{
    ByteReader patch(patchData, patchLength);
    PatchStatus status = ReadEnsembleHeader(&patch, &m_Header);
    if (status != PS_OK)
        return status;
    if (!ChecksumMatches("the old file", m_Header.sourceChecksum,
                         Checksum32(m_OldData, m_OldLength)))
        return PS_CHECKSUM_MISMATCH;
    // The old file is read again only from the transformation on, from the
    // page cache.
    if (m_OldFile)
        m_OldFile->DropResidentPages();

    // The body is decoded as far as each phase needs it: the old elements'
    // transformation, the apply's largest step, runs beside the element list
    // and the correction alone, and the old transformed image is gone before
    // the final diff, as long as the new file, is decoded. What is decoded
    // stays: it is the dictionary of what follows.
    Lzma2BlockReader body;
    if (!body.Begin(patch, &m_Body) || !body.DecodeAtLeast(kBodyHeaderBytes))
        return PS_STREAM_ERROR;
    if (!ReadBodyLayout(body.size()))
        return PS_BAD_HEADER;
    if (!body.DecodeAtLeast(m_StreamEnd[ENSEMBLE_STREAM_CORRECTION]))
        return PS_STREAM_ERROR;
    ByteReader list = bodyStream(ENSEMBLE_STREAM_ELEMENTS);
    if ((status = ReadElementList(&list)) != PS_OK)
        return status;
    if ((status = Correct()) != PS_OK)
        return status;
    if ((status = Transform()) != PS_OK)
        return status;
    if (!body.DecodeAtLeast(m_StreamEnd[ENSEMBLE_STREAM_TRANSFORMED]))
        return PS_STREAM_ERROR;
    if ((status = DiffTransformed()) != PS_OK)
        return status;
    if (!body.Finish(&patch))
        return PS_STREAM_ERROR;
    // Nothing after the body is read.
    if (m_PatchFile)
        m_PatchFile->DropResidentPages();
    if (!m_BodyStreams.Parse(m_Body.data(), m_Body.length()))
        return PS_BAD_HEADER;
    // Only the final diff is still to be read, and it comes last: the
    // decoded streams before it are most of the body on a large executable.
    m_Body.DiscardPages(m_Body.data(), m_BodyStreams.stream(ENSEMBLE_STREAM_FINAL)->start());

    // The final diff's input is the old file followed by the new elements;
    // the old file is read where it lies rather than copied in front of
    // them (on the executables this engine meets, the diff reads nearly
    // all of its bytes from the elements).
    ByteWriter newElements;
    if ((status = Reform(&newElements)) != PS_OK)
        return status;

    const ByteReader oldReader(m_OldData, m_OldLength);
    const ByteReader elementsReader(newElements.data(), newElements.length());
    if (file) {
        if (!file->Open())
            return PS_FILE_IO_FAILED;
        if (!ApplyBinaryDiffTo(oldReader, elementsReader,
                               m_BodyStreams.stream(ENSEMBLE_STREAM_FINAL), file))
            return PS_FAILED;
        if (!ChecksumMatches("the result", m_Header.targetChecksum, file->checksum()))
            return PS_CHECKSUM_MISMATCH;
        return file->Commit() ? PS_OK : PS_FILE_IO_FAILED;
    }
    if (!ApplyBinaryDiff(oldReader, elementsReader, m_BodyStreams.stream(ENSEMBLE_STREAM_FINAL),
                         result))
        return PS_FAILED;
    if (!ChecksumMatches("the result", m_Header.targetChecksum,
                         Checksum32(result->data(), result->length())))
        return PS_CHECKSUM_MISMATCH;
    return PS_OK;
}

bool EnsembleApply::ReadBodyLayout(uint64_t size)
{
    ByteReader header(m_Body.data(), m_Body.length());
    uint32_t magic = 0;
    uint32_t count = 0;
    if (!header.ReadVarUint32(&magic) || magic != kGroupMagic || !header.ReadVarUint32(&count) ||
        count > kMaxGroupStreams || count < ENSEMBLE_STREAM_COUNT)
        return false;
    uint32_t lengths[kMaxGroupStreams] = {};
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.ReadVarUint32(&lengths[i]))
            return false;
        total += lengths[i];
    }
    // Every stream must lie within the block as its size states it.
    if (total != size - header.position())
        return false;
    uint64_t end = header.position();
    for (size_t i = 0; i < ENSEMBLE_STREAM_COUNT; ++i) {
        m_StreamStart[i] = end;
        end += lengths[i];
        m_StreamEnd[i] = end;
    }
    return true;
}

ByteReader EnsembleApply::bodyStream(size_t i) const
{
    // The body's buffer may have moved while it grew: a reader is made
    // from its current place each time.
    return ByteReader(m_Body.data() + m_StreamStart[i],
                      static_cast<size_t>(m_StreamEnd[i] - m_StreamStart[i]));
}

PatchStatus EnsembleApply::ReadElementList(ByteReader *list)
{
    uint32_t count = 0;
    if (!list->ReadVarUint32(&count))
        return PS_BAD_HEADER;
    // The count is not trusted for any allocation. Every kind is read and
    // checked first; then each element still needs at least two bytes for its
    // range. A count the stream cannot hold fails with the status the read
    // that runs out would give, before a single patcher exists.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0;
        if (!list->ReadVarUint32(&kind) || !IsElementKind(kind))
            return PS_BAD_HEADER;
    }
    if (list->remaining() / kMinRangeBytes < count)
        return PS_BAD_TRANSFORM_PARAMS;
    if (!m_Patchers.reserve(count))
        return PS_STREAM_ERROR;
    for (uint32_t i = 0; i < count; ++i) {
        TransformationPatcher *patcher =
            new (std::nothrow) ExecutablePatcher(m_OldData, m_OldLength);
        if (!patcher)
            return PS_STREAM_ERROR;
        m_Patchers.push_back(patcher);
        const PatchStatus status = patcher->ReadParameters(list);
        if (status != PS_OK)
            return status;
    }
    return list->empty() ? PS_OK : PS_BAD_HEADER;
}

PatchStatus EnsembleApply::Correct()
{
    WriterGroup predictions;
    for (TransformationPatcher *patcher : m_Patchers) {
        WriterGroup predicted;
        const PatchStatus status = patcher->PredictParameters(&predicted);
        if (status != PS_OK)
            return status;
        if (!predictions.WriteGroup(&predicted))
            return PS_STREAM_ERROR;
    }
    ByteWriter image;
    if (!predictions.WriteImage(&image))
        return PS_STREAM_ERROR;
    ByteReader imageReader(image.data(), image.length());
    ByteReader correction = bodyStream(ENSEMBLE_STREAM_CORRECTION);
    if (!ApplyBinaryDiff(imageReader, &correction, &m_Corrected, false))
        return PS_FAILED;
    if (!m_CorrectedStreams.Parse(m_Corrected.data(), m_Corrected.length()))
        return PS_STREAM_ERROR;
    return PS_OK;
}

PatchStatus EnsembleApply::Transform()
{
    WriterGroup transformed;
    for (TransformationPatcher *patcher : m_Patchers) {
        ReaderGroup parameters;
        if (!m_CorrectedStreams.ReadGroup(&parameters))
            return PS_STREAM_ERROR;
        WriterGroup element;
        const PatchStatus status = patcher->TransformElement(&parameters, &element);
        if (status != PS_OK)
            return status;
        if (!parameters.IsExhausted())
            return PS_STREAM_NOT_CONSUMED;
        if (!transformed.WriteGroup(&element))
            return PS_STREAM_ERROR;
    }
    if (!m_CorrectedStreams.IsExhausted())
        return PS_STREAM_NOT_CONSUMED;
    m_Corrected.Release();
    // The old elements are in their transformed form now; the final diff's
    // input reads the old file again.
    if (m_OldFile)
        m_OldFile->DropResidentPages();

    if (!transformed.WriteImage(&m_OldImage))
        return PS_STREAM_ERROR;
    // The disassembly's tables, many times the element's size, are freed
    // now; the allocator hands their pages back rather than keep them
    // beside the body, which is decoded further from here.
    malloc_trim(0);
    return PS_OK;
}

PatchStatus EnsembleApply::DiffTransformed()
{
    ByteReader imageReader(m_OldImage.data(), m_OldImage.length());
    ByteReader diff = bodyStream(ENSEMBLE_STREAM_TRANSFORMED);
    if (!ApplyBinaryDiff(imageReader, &diff, &m_NewTransformed, false))
        return PS_FAILED;
    m_OldImage.Release();
    if (!m_NewTransformedStreams.Parse(m_NewTransformed.data(), m_NewTransformed.length()))
        return PS_STREAM_ERROR;
    return PS_OK;
}

PatchStatus EnsembleApply::Reform(ByteWriter *newElements)
{
    // The size is only a hint: a wrong one costs an allocation, not bytes.
    // The patch states the final input's size, the old file followed by the
    // new elements, so the elements' part is taken up to the size of their
    // tables (about what real elements take, and linear in what was read);
    // larger elements grow as they are written.
    const uint64_t stated = m_Header.finalInputSize;
    const uint64_t hint = stated > m_OldLength
                              ? std::min<uint64_t>(stated - m_OldLength, m_NewTransformed.length())
                              : 0;
    if (newElements->failed() || !newElements->Reserve(hint))
        return PS_STREAM_ERROR;
    for (TransformationPatcher *patcher : m_Patchers) {
        ReaderGroup element;
        if (!m_NewTransformedStreams.ReadGroup(&element))
            return PS_STREAM_ERROR;
        const PatchStatus status = patcher->ReformElement(&element, newElements);
        if (status != PS_OK)
            return status;
        if (!element.IsExhausted())
            return PS_STREAM_NOT_CONSUMED;
    }
    if (!m_NewTransformedStreams.IsExhausted())
        return PS_STREAM_NOT_CONSUMED;
    m_NewTransformedStreams = ReaderGroup();
    m_NewTransformed.Release();
    return PS_OK;
}

} // namespace

PatchStatus ReadEnsembleHeader(ByteReader *reader, EnsembleHeader *header)
{
    if (!reader->ReadVarUint32(&header->magic) || header->magic != ENSEMBLE_MAGIC)
        return PS_BAD_MAGIC;
    if (!reader->ReadVarUint32(&header->version) || header->version != ENSEMBLE_VERSION)
        return PS_BAD_VERSION;
    if (!reader->ReadVarUint32(&header->sourceChecksum) ||
        !reader->ReadVarUint32(&header->targetChecksum) ||
        !reader->ReadVarUint32(&header->finalInputSize))
        return PS_BAD_HEADER;
    return PS_OK;
}

PatchStatus ApplyEnsembleToMemory(const uint8_t *oldData, size_t oldLength,
                                  const uint8_t *patchData, size_t patchLength, ByteWriter *result)
{
    EnsembleApply apply(oldData, oldLength);
    return apply.Run(patchData, patchLength, result);
}

PatchStatus ApplyEnsemble(const std::string &oldPath, const std::string &patchPath,
                          const std::string &newPath)
{
    MappedFile patch(patchPath);
    if (!patch.IsMapped())
        return PS_PATCH_OPEN_FAILED;
    {
        ByteReader reader(patch.data(), patch.length());
        EnsembleHeader header;
        const PatchStatus status = ReadEnsembleHeader(&reader, &header);
        if (status != PS_OK)
            return status;
    }
    MappedFile old(oldPath);
    if (!old.IsMapped())
        return PS_FILE_IO_FAILED;

    // The new file is written while the final diff makes it; it replaces
    // newPath only once its checksum matched.
    ByteWriter unused;
    ResultFile result(newPath);
    EnsembleApply apply(old.data(), old.length());
    apply.set_old_file(&old);
    apply.set_patch_file(&patch);
    return apply.Run(patch.data(), patch.length(), &unused, &result);
}

PatchStatus VerifyEnsemblePatchFile(const std::string &oldPath, const std::string &newPath,
                                    const std::string &patchPath, bool *reproduces)
{
    *reproduces = false;
    MappedFile old(oldPath);
    MappedFile patch(patchPath);
    MappedFile next(newPath);
    ByteWriter result;
    const PatchStatus status =
        ApplyEnsembleToMemory(old.data(), old.length(), patch.data(), patch.length(), &result);
    if (status != PS_OK)
        return status;
    *reproduces =
        result.length() == next.length() &&
        (next.length() == 0 || std::memcmp(result.data(), next.data(), next.length()) == 0);
    return PS_OK;
}

} // namespace ovpatch
