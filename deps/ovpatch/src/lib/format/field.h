#pragma once

#include <cstdint>

namespace ovpatch {

// Offset and width of one little-endian field of a record, for the layout
// tables of formats whose 32- and 64-bit records differ only in these.
struct Field
{
    uint8_t offset;
    uint8_t size;
};

} // namespace ovpatch
