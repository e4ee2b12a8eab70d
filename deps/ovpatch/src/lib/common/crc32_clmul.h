#pragma once

#include <cstddef>
#include <cstdint>

namespace ovpatch {

// Advances the CRC-32 register *reg (reflected polynomial 0xEDB88320, no
// inversions applied here) over the first bytes of data with carry-less
// multiplication, sixty-four bytes per step. Returns how many bytes it
// consumed: a multiple of 16, 0 when n is below 64 or the processor lacks
// the instructions. The caller finishes the rest with a table CRC; the
// register then holds exactly what the table CRC alone would give.
size_t AdvanceCrc32Clmul(uint32_t *reg, const uint8_t *data, size_t n);

} // namespace ovpatch
