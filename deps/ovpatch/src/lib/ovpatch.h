#pragma once

// The patch engine's public surface: everything the updater and the tools
// call. The engine never throws; each entry point reports through its result
// and, on failure, one ERROR line in the engine log. Outputs are written only
// once complete: a failed call leaves the output path as it was.

#include <cstddef>
#include <cstdint>
#include <string>

#include "patchstatus.h"

namespace ovpatch {

// Applies the ensemble patch at patchPath to the file at oldPath and writes
// the result to newPath. PS_OK when the new file was written completely.
PatchStatus ApplyEnsemble(const std::string &oldPath, const std::string &patchPath,
                          const std::string &newPath);

// Makes the ensemble patch from oldPath to newPath: the smaller of the patch
// through the paired executable elements and the one without elements, or
// with withoutElements only the latter. PS_FILE_IO_FAILED when an input
// cannot be mapped or the patch cannot be written completely.
PatchStatus CreateEnsemblePatchFile(const std::string &oldPath, const std::string &newPath,
                                    const std::string &patchPath, bool withoutElements = false);

// Decodes the package ("._lzma2_" file) at inputPath into outputPath once it
// is complete and its checksum matched; false on any failure.
bool UnpackPackage(const std::string &inputPath, const std::string &outputPath);

// The most bytes a package's header takes: the varints of its magic,
// checksum and directive, then its LZMA2 block's property byte and the varint
// of the block's unpacked size.
constexpr size_t kPackageHeaderMaxBytes = 3 * 5 + 1 + 5;

// Reads the header at the start of a package (head holds its first n bytes,
// kPackageHeaderMaxBytes suffice) without decoding anything. True when it is
// a package that stores its file plain, with that file's size in
// *unpackedSize; only such a package announces the size of what it unpacks
// to, so a disassembled package, anything else and a short head give false.
bool ReadPlainPackageSize(const void *head, size_t n, uint64_t *unpackedSize);

// Writes inputPath as a package to outputPath. With tryDisassemble the
// executable elements are stored as encoded programs (directive 2); a file
// without executables, or one whose disassembly fails, is packed plain.
bool PackFile(const std::string &inputPath, const std::string &outputPath, bool tryDisassemble);

// Applies the ensemble patch at patchPath to the file at oldPath in memory and
// compares the result with the file at newPath, so that a patch is checked
// before it is shipped. Returns the apply's status; with PS_OK, *reproduces
// tells whether the result is newPath's bytes exactly.
PatchStatus VerifyEnsemblePatchFile(const std::string &oldPath, const std::string &newPath,
                                    const std::string &patchPath, bool *reproduces);

// How the binary diff's body is stored (the method byte of a diff).
enum DiffCompression : uint8_t
{
    DIFF_UNCOMPRESSED = 0,      // three lengths, then control, diff and extra bytes
    DIFF_EACH_STREAM_LZMA2 = 1, // control, diff and extra each one LZMA2 block
    DIFF_BODY_LZMA2 = 2,        // the uncompressed body as one LZMA2 block
};
constexpr uint8_t kDiffMethodCount = 3;

// Where a file-level call of the binary diff stopped: kDone once the output
// was written completely, otherwise the step that failed and, for kRead and
// kWrite, the path concerned. After kProcess an ERROR line in the engine log
// says why the bytes were refused.
struct FileOutcome
{
    enum Step
    {
        kDone,
        kRead,
        kProcess,
        kWrite,
    };
    Step step = kDone;
    std::string path;
};

// Writes the binary diff from the file at oldPath to the file at newPath to
// diffPath, with the "OVDIFF10" header and checksum when withHeader, the body
// stored by method (a DiffCompression). Inputs must be under 2 GiB.
FileOutcome CreateBinaryDiffFile(const std::string &oldPath, const std::string &newPath,
                                 const std::string &diffPath, bool withHeader, uint8_t method);

// Applies the binary diff at diffPath (with its header when withHeader) to the
// file at oldPath and writes the result to newPath.
FileOutcome ApplyBinaryDiffFile(const std::string &oldPath, const std::string &diffPath,
                                const std::string &newPath, bool withHeader);

// Names the kind of executable the file at path holds and the number of its
// bytes that belong to it (EXE_UNKNOWN and 0 when no disassembler accepts
// it, an empty file included). False when path is not a readable regular
// file.
bool DetectExecutableFile(const std::string &path, ExecutableType *type, uint64_t *length);

// Writes n bytes to a new file beside path and renames it over path once
// written and flushed to the disk, so path holds either its old content or
// all of the new one, never a part. A failure removes the temporary file and
// returns false.
bool WriteFileAtomically(const std::string &path, const void *data, size_t n);

} // namespace ovpatch
