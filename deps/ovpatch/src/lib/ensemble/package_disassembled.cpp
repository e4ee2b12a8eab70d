/*
 * Packs and unpacks directive-2 packages. WriteDisassembledPackage finds the executable elements.
 * PackElement saves each element as an encoded program and appends its assembled bytes to one old
 * image. The whole file is then diffed against that image, and the group image is compressed.
 * UnpackDisassembledPayload reverses this: it decompresses the payload, parses the group, and
 * reads and assembles each program stream in order into the same old image. It then applies the
 * diff held in the last stream. Both sides must build the old image from the same programs in the
 * same order, or the diff meets the wrong bytes.
 */
#include "package_disassembled.h"

#include <memory>
#include <vector>

#include "binarydiff.h"
#include "disassembled_program.h"
#include "disassembler.h"
#include "encoded_program.h"
#include "enginelog.h"
#include "executable_elements.h"
#include "formats.h"
#include "streams.h"

namespace ovpatch {
namespace {

// The last stream carries the diff.
constexpr size_t kMaxPackageElements = kMaxGroupStreams - 1;

// Lets each failing step log its ERROR line and return false in one statement.
bool Fail(const char *message)
{
    LogError(message);
    return false;
}

// Turns one element into its saved program (stream) and appends the bytes
// the unpacker will assemble from it to oldImage.
bool PackElement(const uint8_t *data, const ExecutableElement &element, ByteWriter *stream,
                 ByteWriter *oldImage)
{
    std::unique_ptr<DisassembledProgram> program;
    if (ParseExecutable(data + element.offset, element.length, &program) != PS_OK) {
        LogWarning("could not parse file");
        return false;
    }
    if (TrimLabels(program.get()) != PS_OK)
        return Fail("could not trim labels");
    std::unique_ptr<EncodedProgram> encoded;
    if (Encode(*program, &encoded) != PS_OK)
        return Fail("could not encode program");
    // Only the encoded tables are needed from here on, so the disassembled program is dropped
    // early.
    program.reset();
    WriterGroup saved;
    if (WriteEncodedProgram(*encoded, &saved) != PS_OK)
        return Fail("could not write encode program");
    if (!saved.WriteImage(stream))
        return Fail("could not combine streams");
    // Assembling from the encoded program, not copying the element's bytes, makes oldImage match
    // what the unpacker rebuilds from the saved stream.
    if (Assemble(encoded.get(), oldImage) != PS_OK)
        return Fail("could not assemble program");
    return true;
}

} // namespace

bool UnpackDisassembledPayload(ByteReader *package, ByteWriter *output)
{
    ByteWriter payload;
    if (!package->ReadLzma2(&payload))
        return Fail("could not decompress file");
    ReaderGroup group;
    if (!group.Parse(payload.data(), payload.length()))
        return Fail("could not init dif_and_dis set");
    // At least one program stream must precede the diff; with a count of 3, streams 0 and 1 are
    // assembled and stream 2 is the diff.
    if (group.count() < 2)
        return Fail("dis_and_diff too small");

    ByteWriter oldImage;
    const size_t programs = group.count() - 1;
    for (size_t i = 0; i < programs; ++i) {
        ReaderGroup streams;
        if (!streams.Parse(*group.stream(i)))
            return Fail("could not init program_source set");
        std::unique_ptr<EncodedProgram> encoded;
        if (ReadEncodedProgram(&streams, &encoded) != PS_OK)
            return Fail("could not read encoded program");
        if (Assemble(encoded.get(), &oldImage) != PS_OK)
            return Fail("could not assemble program");
    }
    ByteReader oldReader(oldImage.data(), oldImage.length());
    // The last stream turns the concatenated assembled programs into the packaged file.
    if (!ApplyBinaryDiff(oldReader, group.stream(programs), output, false))
        return Fail("could not apply diff");
    return true;
}

bool WriteDisassembledPackage(const uint8_t *data, size_t n, uint32_t checksum, ByteWriter *package)
{
    std::vector<ExecutableElement> elements = FindExecutableElements(data, n);
    // No element means no directive-2 package, and this case returns false without logging.
    if (elements.empty())
        return false;
    // With 12 elements, only the first 9 become program streams and stream 9 holds the diff. The
    // diff is made against the whole input, so the dropped elements still arrive through it.
    if (elements.size() > kMaxPackageElements)
        elements.resize(kMaxPackageElements);

    if (!package->WriteVarUint32(kPackageMagic))
        return Fail("could not write magic");
    if (!package->WriteVarUint32(checksum))
        return Fail("could not write crc");
    if (!package->WriteVarUint32(kPackageDirectiveDisassembled))
        return Fail("could not write preprocess directive");

    WriterGroup group;
    ByteWriter oldImage;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (!PackElement(data, elements[i], group.stream(i), &oldImage))
            return false;
    }
    ByteReader oldReader(oldImage.data(), oldImage.length());
    ByteReader newReader(data, n);
    if (!CreateBinaryDiff(&oldReader, &newReader, group.stream(elements.size()), false,
                          DIFF_UNCOMPRESSED))
        return Fail("could not generate diff");
    oldImage.Release();

    // The unpacker takes the last declared stream as the diff and every
    // stream before it as a program, so the image declares exactly n + 1.
    ByteWriter image;
    if (!group.WriteImage(&image, elements.size() + 1))
        return Fail("could not combine dis and dif");
    if (!package->WriteLzma2(image.data(), image.length()))
        return Fail("could not compress file");
    return true;
}

} // namespace ovpatch
