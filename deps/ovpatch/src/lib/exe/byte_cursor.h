#pragma once

#include <cstddef>
#include <cstdint>

#include "field.h"

namespace ovpatch {

// The one bounds-checked reader of executable headers. A cursor walks bytes
// it does not own; every read checks that its whole field lies inside them.
// The error is sticky: the first read that does not fit sets it, and every
// later read returns zero without touching memory, so a parser reads a whole
// header and checks ok() once. Offsets are 64-bit and every sum is checked,
// so no header value can wrap an offset back into the bytes.
class ByteCursor
{
public:
    ByteCursor(const uint8_t *data, size_t size) : m_Data(data), m_Size(size) {}

    // True when [offset, offset + n) lies inside the bytes.
    bool Contains(uint64_t offset, uint64_t n) const
    {
        return !(offset + n > m_Size || offset + n < offset);
    }

    // Moves to base + delta; a sum that wraps sets the error. Moving past the
    // end is no error until something is read there.
    ByteCursor &Seek(uint64_t base, uint64_t delta = 0)
    {
        if (base + delta < base)
            m_Failed = true;
        m_Offset = base + delta;
        return *this;
    }

    // Each reads at the cursor and moves past the field; little-endian
    // unless named BE.
    uint8_t U8() { return static_cast<uint8_t>(UintLE(1)); }
    uint16_t U16() { return static_cast<uint16_t>(UintLE(2)); }
    uint32_t U32() { return static_cast<uint32_t>(UintLE(4)); }
    uint64_t U64() { return UintLE(8); }
    uint32_t U32BE()
    {
        const uint8_t *p = Take(4);
        if (p == nullptr)
            return 0;
        return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | p[3];
    }
    uint64_t U64BE()
    {
        const uint64_t high = U32BE();
        return (high << 32) | U32BE();
    }
    // An unsigned little-endian field of width bytes (1 to 8), for record
    // layouts whose field widths differ between 32- and 64-bit files.
    uint64_t UintLE(unsigned width)
    {
        const uint8_t *p = Take(width);
        uint64_t value = 0;
        for (unsigned i = width; p != nullptr && i > 0; --i)
            value = value << 8 | p[i - 1];
        return value;
    }
    // The field of the record at recordOffset.
    uint64_t Read(uint64_t recordOffset, Field field)
    {
        return Seek(recordOffset, field.offset).UintLE(field.size);
    }
    // The next n bytes, which the cursor moves past; null once in error.
    const uint8_t *Take(uint64_t n)
    {
        if (m_Failed || !Contains(m_Offset, n)) {
            m_Failed = true;
            return nullptr;
        }
        const uint8_t *p = m_Data + m_Offset;
        m_Offset += n;
        return p;
    }

    bool ok() const { return !m_Failed; }
    uint64_t offset() const { return m_Offset; }
    size_t size() const { return m_Size; }

private:
    const uint8_t *m_Data;
    size_t m_Size;
    uint64_t m_Offset = 0;
    bool m_Failed = false;
};

// Bytes of a 32-bit address or displacement field.
constexpr uint32_t kField32Size = 4;

// The little-endian 32-bit value at p, for scans that have already checked
// that four bytes remain.
inline uint32_t Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace ovpatch
