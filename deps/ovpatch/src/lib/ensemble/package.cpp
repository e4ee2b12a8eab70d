/*
 * Builds and opens packages: a header of three varints (magic, a checksum of the unpacked bytes, a
 * directive), then either one LZMA2 stream or a disassembled payload. PackFile checksums the
 * mapped input and tries the disassembled form when asked. If it is not asked, or that attempt
 * fails, it writes the plain form; either way it replaces the output file atomically.
 * UnpackPackageToMemory reads the header, branches on the directive and accepts the result only
 * when the checksums match.
 */
#include "package.h"

#include "binarydiff.h"
#include "enginelog.h"
#include "package_disassembled.h"
#include "streams.h"

namespace ovpatch {

namespace {

// Each field is checked in order so the log names the first write that failed; by then the writer
// may already hold part of the header.
bool writePlainPackage(const uint8_t *data, size_t n, uint32_t checksum, ByteWriter *package)
{
    if (!package->WriteVarUint32(kPackageMagic)) {
        LogError("could not write magic");
        return false;
    }
    if (!package->WriteVarUint32(checksum)) {
        LogError("could not write crc");
        return false;
    }
    if (!package->WriteVarUint32(kPackageDirectivePlain)) {
        LogError("could not write preprocess directive");
        return false;
    }
    if (!package->WriteLzma2(data, n)) {
        LogError("could not compress file");
        return false;
    }
    return true;
}

} // namespace

bool UnpackPackageToMemory(const uint8_t *data, size_t length, ByteWriter *output)
{
    ByteReader package(data, length);
    uint32_t magic = 0;
    uint32_t checksum = 0;
    uint32_t directive = 0;
    if (!package.ReadVarUint32(&magic) || !package.ReadVarUint32(&checksum) ||
        !package.ReadVarUint32(&directive)) {
        LogError("could not read lzma header");
        return false;
    }
    if (magic != kPackageMagic) {
        LogError("not lzma file");
        return false;
    }
    if (directive == kPackageDirectivePlain) {
        if (!package.ReadLzma2(output)) {
            LogError("could not decompress file");
            return false;
        }
    } else if (directive == kPackageDirectiveDisassembled) {
        if (!UnpackDisassembledPayload(&package, output))
            return false;
    } else {
        LogError("Unknown preprocessing dirrective");
        return false;
    }
    // The checksum covers all of output, so any bytes it held before the call would count too.
    if (Checksum32(output->data(), output->length()) != checksum) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

// Reads only the header of a plain package, skips the byte after the directive and reports the
// varint after it as the unpacked size. A disassembled package, or a head too short for these
// fields, gives false.
bool ReadPlainPackageSize(const void *head, size_t n, uint64_t *unpackedSize)
{
    ByteReader package(head, n);
    uint32_t magic = 0;
    uint32_t checksum = 0;
    uint32_t directive = 0;
    uint8_t property = 0;
    uint32_t size = 0;
    if (!package.ReadVarUint32(&magic) || !package.ReadVarUint32(&checksum) ||
        !package.ReadVarUint32(&directive) || magic != kPackageMagic ||
        directive != kPackageDirectivePlain || !package.ReadByte(&property) ||
        !package.ReadVarUint32(&size))
        return false;
    *unpackedSize = size;
    return true;
}

bool UnpackPackage(const std::string &inputPath, const std::string &outputPath)
{
    MappedFile input(inputPath);
    if (!input.IsMapped()) {
        LogError("could not open lzma file");
        return false;
    }
    ByteWriter output;
    if (!UnpackPackageToMemory(input.data(), input.length(), &output))
        return false;
    if (!WriteFileAtomically(outputPath, output.data(), static_cast<size_t>(output.length()))) {
        LogError("could not write output file");
        return false;
    }
    return true;
}

bool PackFile(const std::string &inputPath, const std::string &outputPath, bool tryDisassemble)
{
    MappedFile input(inputPath);
    // An empty file opens but does not map; it still makes a valid package.
    if (!input.IsReadable()) {
        LogError("could not open file");
        return false;
    }
    const uint32_t checksum = Checksum32(input.data(), input.length());
    ByteWriter package;
    // If the attempt fails but wrote nothing and left the writer unfailed, the file had no
    // executables, so no warning is logged. Either way the buffer is released, and the length
    // check below then writes the plain package.
    if (tryDisassemble &&
        !WriteDisassembledPackage(input.data(), input.length(), checksum, &package)) {
        // A file without executables is simply packed plain.
        if (package.length() != 0 || package.failed())
            LogWarning("falling back to default compression");
        package.Release();
    }
    if (package.length() == 0 &&
        !writePlainPackage(input.data(), input.length(), checksum, &package))
        return false;
    if (!WriteFileAtomically(outputPath, package.data(), static_cast<size_t>(package.length()))) {
        LogError("could not write output file");
        return false;
    }
    return true;
}

} // namespace ovpatch
