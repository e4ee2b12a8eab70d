#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ovpatch.h"

// Compressed packages ("._lzma2_" files):
//   varint magic 132781929, varint Checksum32 of the packaged file,
//   varint directive (1 plain, 2 disassembled and diffed), one LZMA2 block.
// Directive 1: the block decodes to the packaged file. Directive 2: it
// decodes to a stream-group image of n encoded programs and one binary diff
// (without header) from their assembled bytes to the packaged file.
// Bytes after the block are ignored. The entry points, PackFile and
// UnpackPackage, are declared in ovpatch.h.

namespace ovpatch {

class ByteWriter;

// Unpacks a whole package held in memory and appends the packaged file to
// output (which should be empty). Every failure logs one ERROR line and
// returns false; output then holds a partial file the caller discards.
bool UnpackPackageToMemory(const uint8_t *data, size_t length, ByteWriter *output);

} // namespace ovpatch
