#pragma once

// The patch engine's public surface: everything the updater and the tools
// call. The engine never throws; each entry point reports through its result
// and, on failure, one ERROR line in the engine log. Outputs are written only
// once complete: a failed call leaves the output path as it was.

#include <cstddef>
#include <string>

#include "patchstatus.h"

namespace ovpatch {

// Applies the ensemble patch at patchPath to the file at oldPath and writes
// the result to newPath. PS_OK when the new file was written completely.
PatchStatus ApplyEnsemble(const std::string &oldPath, const std::string &patchPath,
                          const std::string &newPath);

// Makes the ensemble patch from oldPath to newPath. PS_FILE_IO_FAILED when an
// input cannot be mapped or the patch cannot be written completely.
PatchStatus CreateEnsemblePatchFile(const std::string &oldPath, const std::string &newPath,
                                    const std::string &patchPath);

// Decodes the package ("._lzma2_" file) at inputPath into outputPath once it
// is complete and its checksum matched; false on any failure.
bool UnpackPackage(const std::string &inputPath, const std::string &outputPath);

// Writes inputPath as a package to outputPath. With tryDisassemble the
// executable elements are stored as encoded programs (directive 2); a file
// without executables, or one whose disassembly fails, is packed plain.
bool PackFile(const std::string &inputPath, const std::string &outputPath, bool tryDisassemble);

// Writes n bytes to a new file beside path and renames it over path once
// written and flushed to the disk, so path holds either its old content or
// all of the new one, never a part. A failure removes the temporary file and
// returns false.
bool WriteFileAtomically(const std::string &path, const void *data, size_t n);

} // namespace ovpatch
