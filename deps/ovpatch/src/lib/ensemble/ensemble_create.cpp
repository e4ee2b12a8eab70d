#include "ensemble_create.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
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
#include "lzma_encoders.h"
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

// The steps below write what the apply reads, in its order and each in the
// apply's terms: the header, then in the body the element list, the
// correction of the predicted parameters, the diff of the transformed
// elements and the final diff from the reformed input.

// The five header varints, in the order ReadEnsembleHeader reads them.
bool WriteEnsembleHeader(const EnsembleHeader &header, ByteWriter *patch)
{
    return patch->WriteVarUint32(header.magic) && patch->WriteVarUint32(header.version) &&
           patch->WriteVarUint32(header.sourceChecksum) &&
           patch->WriteVarUint32(header.targetChecksum) &&
           patch->WriteVarUint32(header.finalInputSize);
}

// The count, every element's kind, then every element's old range.
bool WriteElementList(const ElementPairs &elements, ByteWriter *list)
{
    bool written = list->WriteVarSize(elements.size());
    for (const auto &element : elements)
        written = written && list->WriteVarUint32(static_cast<uint32_t>(element->old.type));
    for (const auto &element : elements)
        written = written && list->WriteVarUint32(element->old.offset) &&
                  list->WriteVarUint32(element->old.length);
    return written;
}

// The patcher predicts no parameters and takes none, so the correction
// turns the image of empty nested groups into itself.
PatchStatus WriteCorrection(const ElementPairs &elements, ByteWriter *out)
{
    WriterGroup predictions;
    for (size_t i = 0; i < elements.size(); ++i) {
        WriterGroup predicted;
        if (!predictions.WriteGroup(&predicted))
            return PS_STREAM_ERROR;
    }
    ByteWriter predictionImage;
    if (!predictions.WriteImage(&predictionImage))
        return PS_STREAM_ERROR;
    return Diff(predictionImage, predictionImage, out) ? PS_OK : PS_FAILED;
}

// The old elements' transformed image, joined and indexed ahead of its diff.
struct IndexedOldImage
{
    ByteWriter image;
    std::unique_ptr<BinaryDiffIndex> index;
};

// Joins the old elements' transformed groups, which it consumes, into the
// image WriteTransformedDiff diffs from, and indexes it.
PatchStatus IndexOldImage(const ElementPairs &elements, IndexedOldImage *out)
{
    WriterGroup oldTransformed;
    for (auto &element : elements) {
        if (!oldTransformed.WriteGroup(&element->oldTransformed))
            return PS_STREAM_ERROR;
    }
    if (!oldTransformed.WriteImage(&out->image))
        return PS_STREAM_ERROR;
    out->index.reset(new (std::nothrow) BinaryDiffIndex);
    return out->index && out->index->Build(out->image.data(), out->image.length()) ? PS_OK
                                                                                   : PS_FAILED;
}

// The diff from the old elements' transformed image to the new elements'
// one, which goes to newImage; consumes the elements' transformed groups.
// With indexedOld, the old groups are already joined and indexed there; it
// is released once diffed from.
PatchStatus WriteTransformedDiff(const ElementPairs &elements, ByteWriter *out,
                                 ByteWriter *newImage, IndexedOldImage *indexedOld = nullptr)
{
    WriterGroup oldTransformed;
    WriterGroup newTransformed;
    for (auto &element : elements) {
        if ((!indexedOld && !oldTransformed.WriteGroup(&element->oldTransformed)) ||
            !newTransformed.WriteGroup(&element->newTransformed))
            return PS_STREAM_ERROR;
    }
    ByteWriter oldImage;
    if ((!indexedOld && !oldTransformed.WriteImage(&oldImage)) ||
        !newTransformed.WriteImage(newImage))
        return PS_STREAM_ERROR;
    if (indexedOld) {
        const bool diffed =
            indexedOld->index && indexedOld->index->Diff(newImage->data(), newImage->length(), out);
        LogDebug("transformed images diffed: " + std::to_string(indexedOld->image.length()) +
                 " -> " + std::to_string(newImage->length()) + " bytes");
        indexedOld->index.reset();
        indexedOld->image.Release();
        return diffed ? PS_OK : PS_FAILED;
    }
    if (!Diff(oldImage, *newImage, out))
        return PS_FAILED;
    LogDebug("transformed images diffed: " + std::to_string(oldImage.length()) + " -> " +
             std::to_string(newImage->length()) + " bytes");
    return PS_OK;
}

// The old file followed by the new elements reformed from the very image
// the apply will hold, so that the final diff starts from the same bytes.
PatchStatus ReformFinalInput(const uint8_t *oldData, size_t oldLength, size_t elementCount,
                             const ByteWriter &newImage, ByteWriter *finalInput)
{
    if (!finalInput->Write(oldData, oldLength))
        return PS_STREAM_ERROR;
    ReaderGroup newStreams;
    if (!newStreams.Parse(newImage.data(), newImage.length()))
        return PS_STREAM_ERROR;
    for (size_t i = 0; i < elementCount; ++i) {
        ReaderGroup element;
        if (!newStreams.ReadGroup(&element))
            return PS_STREAM_ERROR;
        const PatchStatus status = ReformExecutable(&element, finalInput);
        if (status != PS_OK)
            return status;
    }
    return finalInput->length() > UINT32_MAX ? PS_FAILED : PS_OK;
}

// The diff from the final input to the new file; a draft of it, when given,
// is finished instead of diffing from scratch.
PatchStatus WriteFinalDiff(const ByteWriter &finalInput, size_t oldLength,
                           const ElementPairs &elements, const uint8_t *newData, size_t newLength,
                           BinaryDiffDraft *draft, ByteWriter *out)
{
    // Where the elements cover all of the old file, the final diff searches
    // the reformed elements only: they already hold what the old bytes
    // could give, and leaving the old bytes out halves the suffix sort, the
    // longest step of that diff.
    uint64_t covered = 0;
    for (const auto &element : elements)
        covered += element->old.length;
    ByteReader finalReader(finalInput.data(), finalInput.length());
    ByteReader newReader(newData, newLength);
    const size_t searchBegin = covered == oldLength ? oldLength : 0;
    // Most often the reformed elements are the new file itself: then the
    // diff aligns the two, and the suffix sort and scans, which would find
    // just that, are spared.
    if (searchBegin == oldLength && finalInput.length() == oldLength + newLength &&
        std::equal(newData, newData + newLength, finalInput.data() + oldLength)) {
        if (!CreateAlignedBinaryDiff(&finalReader, &newReader, out, oldLength))
            return PS_FAILED;
        LogDebug("final diff aligned with the reformed elements");
        return PS_OK;
    }
    // Otherwise the reformed elements may still be most of the new file's
    // start, as in a PE file followed by data outside its element (a
    // signature, sections the element leaves out): on files up to 64 MiB
    // that stretch is aligned as above, and only the rest is searched and
    // scanned, which spares sorting and scanning both copies of the element.
    if (!draft && newLength <= static_cast<uint64_t>(kLargeDiffImage)) {
        const uint8_t *reformed = finalInput.data() + oldLength;
        const size_t common =
            std::min(static_cast<size_t>(finalInput.length()) - oldLength, newLength);
        const size_t prefix =
            static_cast<size_t>(std::mismatch(newData, newData + common, reformed).first - newData);
        if (prefix > 0 && prefix >= newLength / 2) {
            if (!CreateBinaryDiffAfterAlignedPrefix(&finalReader, &newReader, out, oldLength,
                                                    prefix, searchBegin == 0))
                return PS_FAILED;
            LogDebug("final diff aligned with the reformed elements for " + std::to_string(prefix) +
                     " of " + std::to_string(newLength) + " bytes");
            return PS_OK;
        }
    }
    const bool made =
        draft && searchBegin == 0
            ? draft->Finish(finalInput.data(), static_cast<size_t>(finalInput.length()), out)
            : CreateBinaryDiffSearchingFrom(&finalReader, &newReader, out, searchBegin);
    if (!made)
        return PS_FAILED;
    LogDebug("final diff made from " + std::to_string(finalInput.length()) + " bytes");
    return PS_OK;
}

// A patch before its body is compressed.
struct PatchBody
{
    EnsembleHeader header;
    ByteWriter image;
};

// Makes the body for the given (transformed) element pairs, whose
// transformed groups it consumes; finishes finalDraft, when given, as the
// final diff, and diffs the transformed elements from indexedOld when given.
PatchStatus MakeBody(const uint8_t *oldData, size_t oldLength, const uint8_t *newData,
                     size_t newLength, ElementPairs *pairs, PatchBody *out,
                     BinaryDiffDraft *finalDraft = nullptr, IndexedOldImage *indexedOld = nullptr)
{
    const ElementPairs &elements = *pairs;
    WriterGroup body;
    if (!WriteElementList(elements, body.stream(ENSEMBLE_STREAM_ELEMENTS)))
        return PS_STREAM_ERROR;
    PatchStatus status = WriteCorrection(elements, body.stream(ENSEMBLE_STREAM_CORRECTION));
    if (status != PS_OK)
        return status;
    ByteWriter newImage;
    status = WriteTransformedDiff(elements, body.stream(ENSEMBLE_STREAM_TRANSFORMED), &newImage,
                                  indexedOld);
    if (status != PS_OK)
        return status;
    ByteWriter finalInput;
    status = ReformFinalInput(oldData, oldLength, elements.size(), newImage, &finalInput);
    newImage.Release();
    if (status != PS_OK)
        return status;
    status = WriteFinalDiff(finalInput, oldLength, elements, newData, newLength, finalDraft,
                            body.stream(ENSEMBLE_STREAM_FINAL));
    if (status != PS_OK)
        return status;

    out->header.magic = ENSEMBLE_MAGIC;
    out->header.version = ENSEMBLE_VERSION;
    out->header.sourceChecksum = Checksum32(oldData, oldLength);
    out->header.targetChecksum = Checksum32(newData, newLength);
    out->header.finalInputSize = static_cast<uint32_t>(finalInput.length());
    finalInput.Release();
    return body.WriteImage(&out->image) ? PS_OK : PS_STREAM_ERROR;
}

// Writes the header and the compressed body, which it releases.
PatchStatus WritePatchFrom(PatchBody *body, ByteWriter *patch)
{
    if (!WriteEnsembleHeader(body->header, patch) ||
        !patch->WriteLzma2Once(body->image.data(), body->image.length()))
        return PS_STREAM_ERROR;
    LogDebug("body of " + std::to_string(body->image.length()) + " bytes compressed");
    body->image.Release();
    return PS_OK;
}

// Writes the whole patch for the given (transformed) element pairs.
PatchStatus WritePatch(const uint8_t *oldData, size_t oldLength, const uint8_t *newData,
                       size_t newLength, ElementPairs *pairs, ByteWriter *patch)
{
    PatchBody body;
    const PatchStatus status = MakeBody(oldData, oldLength, newData, newLength, pairs, &body);
    return status == PS_OK ? WritePatchFrom(&body, patch) : status;
}

// Finds, pairs and transforms the elements of both files. A pair that
// cannot be transformed on either side is left to the final diff; the apply
// would fail on an old element that does not transform.
ElementPairs TransformedElements(const uint8_t *oldData, size_t oldLength, const uint8_t *newData,
                                 size_t newLength)
{
    ElementPairs elements;
    auto pairs = PairElements(FindExecutableElements(oldData, oldLength),
                              FindExecutableElements(newData, newLength));
    for (auto &pair : pairs) {
        const PatchStatus status = TransformPair(oldData, newData, pair.get());
        if (status == PS_OK)
            elements.push_back(std::move(pair));
        else
            LogWarning(std::string("element ") + ExecutableTypeName(pair->old.type) +
                       " left to the final diff, status " + std::to_string(status));
    }
    return elements;
}

// The patch without elements is made in full only when a quick look says
// it may come out smaller: one scan of the whole file, the one that weighs
// costs as the element route's diffs mostly do, its streams' estimate
// against the element body's. On the executables of the benchmark corpus
// (patches of a few KiB and more) each side's compressed size was 0.75 to
// 0.94 of its estimate, and the quotient of the two estimates was at most
// 1.09 times that of the sizes; above this margin the element patch is
// kept without making the other.
constexpr uint64_t kPlainMarginPercent = 130;
// On small bodies the estimates are dominated by fixed costs, which the
// margin does not scale with: the patch without elements is also made
// where its estimate exceeds the element body's by less than this many
// bytes beyond the margin. (Measured: an EFI program whose element body
// estimated 2505 bytes and the other 4476 gave patches of 2341 and 3932.)
constexpr uint64_t kPlainMarginBytes = 512;

// Keeps the smaller of the two patches made (the plain one only when
// plainStatus is PS_OK); both sizes go to the log, where bench/sizes.sh
// reads them.
PatchStatus KeepSmaller(ByteWriter *withElements, PatchStatus elementStatus, size_t elementCount,
                        ByteWriter *plain, PatchStatus plainStatus, ByteWriter *patch)
{
    if (plainStatus == PS_OK)
        LogDebug("ensemble patch without elements: " + std::to_string(plain->length()) + " bytes");
    if (elementStatus == PS_OK)
        LogDebug("ensemble patch with " + std::to_string(elementCount) +
                 " elements: " + std::to_string(withElements->length()) + " bytes");
    if (elementStatus != PS_OK)
        return elementStatus;
    *patch = std::move(
        plainStatus == PS_OK && plain->length() < withElements->length() ? *plain : *withElements);
    return PS_OK;
}

// Finds, pairs and transforms the elements of both files as
// TransformedElements does, but each pair's two disassemblies run at once on
// both cores, and while the last pair's new labels are matched to the old
// program's, the second core joins the old elements' transformed image and
// indexes it for their diff: on a large file each of these steps takes
// long on one core.
PatchStatus TransformedElementsIndexed(const uint8_t *oldData, size_t oldLength,
                                       const uint8_t *newData, size_t newLength,
                                       ElementPairs *elements, IndexedOldImage *indexedOld)
{
    auto pairs = PairElements(FindExecutableElements(oldData, oldLength),
                              FindExecutableElements(newData, newLength));
    bool indexed = false;
    for (size_t k = 0; k < pairs.size(); ++k) {
        ElementPair *pair = pairs[k].get();
        const ExecutableType type = pair->old.type;
        std::unique_ptr<DisassembledProgram> oldProgram;
        std::unique_ptr<DisassembledProgram> newProgram;
        PatchStatus sides[2] = {PS_OK, PS_OK};
        RunOnBothCores(2, [&](size_t i) {
            if (i == 1) {
                sides[1] = Disassemble(newData, pair->next, &newProgram);
                return;
            }
            sides[0] = Disassemble(oldData, pair->old, &oldProgram);
            if (sides[0] == PS_OK)
                sides[0] = SaveProgram(*oldProgram, &pair->oldTransformed);
        });
        const PatchStatus disassembled = sides[0] != PS_OK ? sides[0] : sides[1];
        LogDebug("both elements disassembled");
        const bool last = k + 1 == pairs.size();
        PatchStatus status = disassembled;
        PatchStatus indexStatus = PS_OK;
        if (disassembled == PS_OK) {
            elements->push_back(std::move(pairs[k]));
            RunOnBothCores(last ? 2 : 1, [&](size_t i) {
                if (i == 1) {
                    indexStatus = IndexOldImage(*elements, indexedOld);
                    LogDebug("old transformed image indexed");
                    return;
                }
                MatchLabelIndexes(*oldProgram, newProgram.get());
                oldProgram.reset();
                status = SaveProgram(*newProgram, &pair->newTransformed);
                LogDebug("new element transformed");
            });
            indexed = last;
            // The old image holds this pair's old side now: a pair that
            // fails this late fails the element route.
            if (last && (status != PS_OK || indexStatus != PS_OK))
                return status != PS_OK ? status : indexStatus;
            if (status != PS_OK)
                elements->pop_back();
        }
        if (status != PS_OK)
            LogWarning(std::string("element ") + ExecutableTypeName(type) +
                       " left to the final diff, status " + std::to_string(status));
    }
    return indexed || elements->empty() ? PS_OK : IndexOldImage(*elements, indexedOld);
}

// Where the element patch of a large file comes out below 1/256 of the new
// file, the patch without elements is made as well and the smaller kept;
// otherwise the patch without elements is not made. Where elements cover a file, the
// element route diffs the same bytes as the one without, with references
// turned into label indexes that stay equal where the matcher paired the
// code around them, and its final diff starts from the old file as well;
// what it adds is the element streams' own bytes and the labels the
// matcher could not pair, which weigh only where the whole patch is small.
// On the executables of the benchmark corpus the patch without elements
// came out smaller only where the element patch was below 1/390 of the new
// file (two EFI stubs and a program with a few bytes changed), by 43 to 54
// bytes; where patches were larger, the element patch was smaller by 5 %
// (boot loaders mostly of data, the 177 MB library pair at 7.5 %) to 60 %.
// On such close versions the patch without elements is also quick to make:
// its searches find long matches.
constexpr uint64_t kLargePlainShare = 256;

// The patch of a new file above kLargeDiffImage: the element route alone
// on both cores, and the patch without elements only where no element pair
// transforms or the element patch comes out small (see kLargePlainShare).
PatchStatus CreateLargePatch(const uint8_t *oldData, size_t oldLength, const uint8_t *newData,
                             size_t newLength, ByteWriter *patch)
{
    ElementPairs elements;
    ByteWriter withElements;
    PatchStatus elementStatus = PS_OK;
    {
        IndexedOldImage indexedOld;
        elementStatus = TransformedElementsIndexed(oldData, oldLength, newData, newLength,
                                                   &elements, &indexedOld);
        if (elementStatus == PS_OK && !elements.empty()) {
            PatchBody body;
            elementStatus = MakeBody(oldData, oldLength, newData, newLength, &elements, &body,
                                     nullptr, &indexedOld);
            if (elementStatus == PS_OK)
                elementStatus = WritePatchFrom(&body, &withElements);
        }
    }
    ElementPairs none;
    if (elements.empty())
        return WritePatch(oldData, oldLength, newData, newLength, &none, patch);
    ByteWriter plain;
    PatchStatus plainStatus = PS_FAILED;
    if (elementStatus == PS_OK && withElements.length() * kLargePlainShare < newLength)
        plainStatus = WritePatch(oldData, oldLength, newData, newLength, &none, &plain);
    return KeepSmaller(&withElements, elementStatus, elements.size(), &plain, plainStatus, patch);
}

} // namespace

PatchStatus CreateEnsemblePatch(const uint8_t *oldData, size_t oldLength, const uint8_t *newData,
                                size_t newLength, ByteWriter *patch, ElementUse use)
{
    if (use == ElementUse::None) {
        ElementPairs none;
        return WritePatch(oldData, oldLength, newData, newLength, &none, patch);
    }
    if (use == ElementUse::Elements) {
        ElementPairs elements = TransformedElements(oldData, oldLength, newData, newLength);
        return WritePatch(oldData, oldLength, newData, newLength, &elements, patch);
    }
    // Where the elements changed little or their programs changed much, one
    // diff of the whole file can beat the transformed route; the format reads
    // both, so the smaller is kept.
    if (newLength > static_cast<uint64_t>(kLargeDiffImage))
        return CreateLargePatch(oldData, oldLength, newData, newLength, patch);
    // On the second core, while the first disassembles and matches the
    // elements, a single scan estimates the patch without elements; that
    // patch is made in full only when the estimates come close.
    PatchBody withElements;
    // The scan behind the estimate is kept: it is one of those the patch
    // without elements, if made, tries for its final diff.
    auto plainDraft = std::make_unique<BinaryDiffDraft>();
    uint64_t plainEstimate = UINT64_MAX;
    PatchStatus elementStatus = PS_OK;
    size_t elementCount = 0;
    auto route = [&](size_t i) {
        if (i == 1) {
            if (plainDraft->Begin(oldData, oldLength, newData, newLength, BinaryDiffWeighedScan()))
                plainEstimate = plainDraft->Estimate();
            return;
        }
        ElementPairs elements = TransformedElements(oldData, oldLength, newData, newLength);
        elementCount = elements.size();
        if (elementCount > 0)
            elementStatus =
                MakeBody(oldData, oldLength, newData, newLength, &elements, &withElements);
    };
    RunOnBothCores(2, route);
    if (elementCount > 0 && elementStatus != PS_OK)
        return elementStatus;
    PatchBody plain;
    PatchStatus plainStatus = PS_FAILED;
    uint64_t elementEstimate = 0;
    if (elementCount > 0)
        elementEstimate = EstimateLzma2Size(withElements.image.data(),
                                            static_cast<size_t>(withElements.image.length()));
    LogDebug("estimates without elements " + std::to_string(plainEstimate) + ", with elements " +
             std::to_string(elementEstimate));
    if (elementCount == 0 || plainEstimate == UINT64_MAX || elementEstimate == UINT64_MAX ||
        plainEstimate * 100 < elementEstimate * kPlainMarginPercent + kPlainMarginBytes * 100) {
        ElementPairs none;
        plainStatus = MakeBody(oldData, oldLength, newData, newLength, &none, &plain,
                               plainEstimate == UINT64_MAX ? nullptr : plainDraft.get());
    }
    plainDraft.reset();
    if (elementCount == 0)
        return plainStatus == PS_OK ? WritePatchFrom(&plain, patch) : plainStatus;
    if (plainStatus != PS_OK)
        return WritePatchFrom(&withElements, patch);

    // Both are compressed at once, and the smaller is kept.
    ByteWriter patches[2];
    PatchStatus statuses[2];
    auto compress = [&](size_t i) {
        statuses[i] = WritePatchFrom(i == 0 ? &withElements : &plain, &patches[i]);
    };
    RunOnBothCores(2, compress);
    return KeepSmaller(&patches[0], statuses[0], elementCount, &patches[1], statuses[1], patch);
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
