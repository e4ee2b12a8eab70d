#include "ensemble_create.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "binarydiff.h"
#include "both_cores.h"
#include "disassembled_program.h"
#include "disassembler.h"
#include "encoded_program.h"
#include "enginelog.h"
#include "ensemble.h"
#include "executable_elements.h"
#include "executable_patcher.h"
#include "label_assignment.h"
#include "streams.h"

namespace ovpatch {
namespace {

// One old element and the new element it becomes, both transformed.
struct ElementPair
{
    ExecutableElement old;
    ExecutableElement next;
    WriterGroup oldTransformed;
    WriterGroup newTransformed;
};

PatchStatus Disassemble(const uint8_t *data, const ExecutableElement &element,
                        std::unique_ptr<DisassembledProgram> *program)
{
    PatchStatus status = ParseExecutable(data + element.offset, element.length, program);
    if (status == PS_OK)
        status = TrimLabels(program->get());
    return status;
}

PatchStatus SaveProgram(const DisassembledProgram &program, WriterGroup *out)
{
    std::unique_ptr<EncodedProgram> encoded;
    const PatchStatus status = Encode(program, &encoded);
    return status == PS_OK ? WriteEncodedProgram(*encoded, out) : status;
}

// Transforms both elements of a pair. The old side must come out exactly as
// the apply's TransformExecutable makes it; the new side is free in its
// numbering, which is chosen to resemble the old program's.
PatchStatus TransformPair(const uint8_t *oldData, const uint8_t *newData, ElementPair *pair)
{
    std::unique_ptr<DisassembledProgram> oldProgram;
    PatchStatus status = Disassemble(oldData, pair->old, &oldProgram);
    if (status != PS_OK)
        return status;
    if ((status = SaveProgram(*oldProgram, &pair->oldTransformed)) != PS_OK)
        return status;

    std::unique_ptr<DisassembledProgram> newProgram;
    if ((status = Disassemble(newData, pair->next, &newProgram)) != PS_OK)
        return status;
    MatchLabelIndexes(*oldProgram, newProgram.get());
    return SaveProgram(*newProgram, &pair->newTransformed);
}

// Pairs elements of the same kind in file order: a universal file's slices
// pair by architecture, a lone executable with the lone executable.
std::vector<std::unique_ptr<ElementPair>>
PairElements(const std::vector<ExecutableElement> &oldElements,
             const std::vector<ExecutableElement> &newElements)
{
    std::vector<std::unique_ptr<ElementPair>> pairs;
    size_t nextNew = 0;
    for (const ExecutableElement &old : oldElements) {
        for (size_t i = nextNew; i < newElements.size(); ++i) {
            if (newElements[i].type != old.type)
                continue;
            auto pair = std::make_unique<ElementPair>();
            pair->old = old;
            pair->next = newElements[i];
            pairs.push_back(std::move(pair));
            nextNew = i + 1;
            break;
        }
    }
    return pairs;
}

// Appends the diff from one image to another to out, which must be empty.
bool DiffMemory(const uint8_t *from, size_t fromLength, const uint8_t *to, size_t toLength,
                ByteWriter *out)
{
    ByteReader fromReader(from, fromLength);
    ByteReader toReader(to, toLength);
    return CreateBinaryDiff(&fromReader, &toReader, out, false, DIFF_UNCOMPRESSED);
}

bool Diff(const ByteWriter &from, const ByteWriter &to, ByteWriter *out)
{
    return DiffMemory(from.data(), from.length(), to.data(), to.length(), out);
}

using ElementPairs = std::vector<std::unique_ptr<ElementPair>>;

// Writes the whole patch for the given (transformed) element pairs, whose
// transformed groups it consumes.
PatchStatus WritePatch(const uint8_t *oldData, size_t oldLength, const uint8_t *newData,
                       size_t newLength, ElementPairs *pairs, ByteWriter *patch)
{
    const ElementPairs &elements = *pairs;
    WriterGroup body;
    ByteWriter *list = body.stream(ENSEMBLE_STREAM_ELEMENTS);
    bool written = list->WriteVarSize(elements.size());
    for (const auto &element : elements)
        written = written && list->WriteVarUint32(static_cast<uint32_t>(element->old.type));
    for (const auto &element : elements)
        written = written && list->WriteVarUint32(element->old.offset) &&
                  list->WriteVarUint32(element->old.length);
    if (!written)
        return PS_STREAM_ERROR;

    // The patcher predicts no parameters and takes none, so the correction
    // turns the image of empty nested groups into itself.
    WriterGroup predictions;
    for (size_t i = 0; i < elements.size(); ++i) {
        WriterGroup predicted;
        if (!predictions.WriteGroup(&predicted))
            return PS_STREAM_ERROR;
    }
    ByteWriter predictionImage;
    if (!predictions.WriteImage(&predictionImage))
        return PS_STREAM_ERROR;
    if (!Diff(predictionImage, predictionImage, body.stream(ENSEMBLE_STREAM_CORRECTION)))
        return PS_FAILED;

    WriterGroup oldTransformed;
    WriterGroup newTransformed;
    for (auto &element : elements) {
        if (!oldTransformed.WriteGroup(&element->oldTransformed) ||
            !newTransformed.WriteGroup(&element->newTransformed))
            return PS_STREAM_ERROR;
    }
    ByteWriter oldImage;
    ByteWriter newImage;
    if (!oldTransformed.WriteImage(&oldImage) || !newTransformed.WriteImage(&newImage))
        return PS_STREAM_ERROR;
    if (!Diff(oldImage, newImage, body.stream(ENSEMBLE_STREAM_TRANSFORMED)))
        return PS_FAILED;
    LogDebug("transformed images diffed: " + std::to_string(oldImage.length()) + " -> " +
             std::to_string(newImage.length()) + " bytes");
    oldImage.Release();

    // Reform the new elements from the very image the apply will hold, so
    // that the final diff starts from the same bytes.
    ByteWriter finalInput;
    if (!finalInput.Write(oldData, oldLength))
        return PS_STREAM_ERROR;
    ReaderGroup newStreams;
    if (!newStreams.Parse(newImage.data(), newImage.length()))
        return PS_STREAM_ERROR;
    for (size_t i = 0; i < elements.size(); ++i) {
        ReaderGroup element;
        if (!newStreams.ReadGroup(&element))
            return PS_STREAM_ERROR;
        const PatchStatus status = ReformExecutable(&element, &finalInput);
        if (status != PS_OK)
            return status;
    }
    newImage.Release();
    if (finalInput.length() > UINT32_MAX)
        return PS_FAILED;
    // On a large file whose elements cover all of the old file, the final
    // diff searches the reformed elements only: they already hold what the
    // old bytes could give, and leaving the old bytes out halves the suffix
    // sort, the longest step of that diff.
    uint64_t covered = 0;
    for (const auto &element : elements)
        covered += element->old.length;
    ByteReader finalReader(finalInput.data(), finalInput.length());
    ByteReader newReader(newData, newLength);
    const size_t searchBegin =
        newLength > static_cast<uint64_t>(kLargeDiffImage) && covered == oldLength ? oldLength : 0;
    if (!CreateBinaryDiffSearchingFrom(&finalReader, &newReader, body.stream(ENSEMBLE_STREAM_FINAL),
                                       searchBegin))
        return PS_FAILED;

    LogDebug("final diff made from " + std::to_string(finalInput.length()) + " bytes");
    ByteWriter bodyImage;
    if (!body.WriteImage(&bodyImage))
        return PS_STREAM_ERROR;
    if (!patch->WriteVarUint32(ENSEMBLE_MAGIC) || !patch->WriteVarUint32(ENSEMBLE_VERSION) ||
        !patch->WriteVarUint32(Checksum32(oldData, oldLength)) ||
        !patch->WriteVarUint32(Checksum32(newData, newLength)) ||
        !patch->WriteVarSize(finalInput.length()))
        return PS_STREAM_ERROR;
    finalInput.Release();
    if (!patch->WriteLzma2Smallest(bodyImage.data(), bodyImage.length()))
        return PS_STREAM_ERROR;
    LogDebug("body of " + std::to_string(bodyImage.length()) + " bytes compressed");
    return PS_OK;
}

} // namespace

PatchStatus CreateEnsemblePatch(const uint8_t *oldData, size_t oldLength, const uint8_t *newData,
                                size_t newLength, ByteWriter *patch, ElementUse use)
{
    // Where the elements changed little or their programs changed much, one
    // diff of the whole file can beat the transformed route; the format reads
    // both, so the smaller is kept. The patch without elements is made on
    // the second core while the first disassembles and matches the
    // elements, which on large files is a long stretch for one core alone.
    ByteWriter withElements;
    ByteWriter plain;
    PatchStatus elementStatus = PS_OK;
    PatchStatus plainStatus = PS_FAILED;
    size_t elementCount = 0;
    auto route = [&](size_t i) {
        if (i == 1) {
            ElementPairs none;
            plainStatus = WritePatch(oldData, oldLength, newData, newLength, &none, &plain);
            return;
        }
        ElementPairs elements;
        auto pairs = PairElements(FindExecutableElements(oldData, oldLength),
                                  FindExecutableElements(newData, newLength));
        // A pair that cannot be transformed on either side is left to the
        // final diff; the apply would fail on an old element that does not
        // transform.
        for (auto &pair : pairs) {
            const PatchStatus status = TransformPair(oldData, newData, pair.get());
            if (status == PS_OK)
                elements.push_back(std::move(pair));
            else
                LogWarning(std::string("element ") + ExecutableTypeName(pair->old.type) +
                           " left to the final diff, status " + std::to_string(status));
        }
        elementCount = elements.size();
        // Without elements this route's patch is the plain one.
        if (elementCount > 0 || use == ElementUse::Elements)
            elementStatus =
                WritePatch(oldData, oldLength, newData, newLength, &elements, &withElements);
    };
    if (use == ElementUse::None) {
        ElementPairs none;
        return WritePatch(oldData, oldLength, newData, newLength, &none, patch);
    }
    if (use == ElementUse::Elements) {
        route(0);
        if (elementStatus == PS_OK)
            *patch = std::move(withElements);
        return elementStatus;
    }
    RunOnBothCores(2, route);
    // Both sizes go to the log, where bench/sizes.sh reads them.
    if (plainStatus == PS_OK)
        LogDebug("ensemble patch without elements: " + std::to_string(plain.length()) + " bytes");
    if (elementCount > 0 && elementStatus == PS_OK)
        LogDebug("ensemble patch with " + std::to_string(elementCount) +
                 " elements: " + std::to_string(withElements.length()) + " bytes");
    if (elementCount > 0 && elementStatus != PS_OK)
        return elementStatus;
    if (plainStatus == PS_OK && (elementCount == 0 || plain.length() < withElements.length())) {
        *patch = std::move(plain);
        return PS_OK;
    }
    if (elementCount == 0)
        return plainStatus;
    *patch = std::move(withElements);
    return PS_OK;
}

PatchStatus CreateEnsemblePatchFile(const std::string &oldPath, const std::string &newPath,
                                    const std::string &patchPath, bool withoutElements)
{
    MappedFile old(oldPath);
    if (!old.IsMapped())
        return PS_FILE_IO_FAILED;
    MappedFile next(newPath);
    // An empty new file does not map but is a valid target.
    struct stat info;
    if (!next.IsMapped() &&
        (stat(newPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0))
        return PS_FILE_IO_FAILED;

    ByteWriter patch;
    const PatchStatus status =
        CreateEnsemblePatch(old.data(), old.length(), next.data(), next.length(), &patch,
                            withoutElements ? ElementUse::None : ElementUse::Smaller);
    if (status != PS_OK)
        return status;
    if (!WriteFileAtomically(patchPath, patch.data(), static_cast<size_t>(patch.length())))
        return PS_FILE_IO_FAILED;
    return PS_OK;
}

} // namespace ovpatch
