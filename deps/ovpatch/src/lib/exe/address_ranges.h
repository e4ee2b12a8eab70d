#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "nothrow_vector.h"

// Lookups over the ranges a header table declares. A hostile table may hold
// tens of thousands of entries and every scanned field asks one question,
// so the ranges are sorted once and each question is a binary search.
namespace ovpatch {

// [start, end) with end exclusive; empty when start >= end.
struct AddressRange
{
    uint64_t start;
    uint64_t end;
};

// The end of a range of size bytes from start, held at the largest value
// instead of wrapping.
inline uint64_t SaturatingEnd(uint64_t start, uint64_t size)
{
    return size > std::numeric_limits<uint64_t>::max() - start
               ? std::numeric_limits<uint64_t>::max()
               : start + size;
}

// The union of ranges: whether any of them holds a value.
class AddressRangeUnion
{
public:
    // Empty ranges are ignored. False when memory runs out.
    bool Add(uint64_t start, uint64_t end)
    {
        return start >= end || m_Ranges.push_back({start, end});
    }

    void Clear() { m_Ranges.clear(); }

    // Sorts and merges what was added; call once before Contains.
    void Finish()
    {
        std::sort(m_Ranges.begin(), m_Ranges.end(),
                  [](const AddressRange &a, const AddressRange &b) { return a.start < b.start; });
        size_t merged = 0;
        for (const AddressRange &range : m_Ranges) {
            if (merged > 0 && range.start <= m_Ranges[merged - 1].end)
                m_Ranges[merged - 1].end = std::max(m_Ranges[merged - 1].end, range.end);
            else
                m_Ranges[merged++] = range;
        }
        m_Ranges.resize(merged, AddressRange{});
    }

    bool Contains(uint64_t value) const
    {
        // Only the last merged range starting at or below value can hold it.
        const AddressRange *after =
            std::upper_bound(m_Ranges.begin(), m_Ranges.end(), value,
                             [](uint64_t v, const AddressRange &range) { return v < range.start; });
        return after != m_Ranges.begin() && value < (after - 1)->end;
    }

private:
    NoThrowVector<AddressRange> m_Ranges{16};
};

// Ranges numbered in table order where the first range that holds a value
// decides, as a linear walk over the table would: the number of that range.
// The range ends cut the line into pieces; a segment tree over the pieces
// keeps the lowest number covering each, so adding n ranges costs n log n
// and each lookup log n.
class FirstAddressRange
{
public:
    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

    // Range number index (the table position); empty ranges are ignored.
    // False when memory runs out.
    bool Add(uint64_t start, uint64_t end, uint32_t index)
    {
        return start >= end || m_Ranges.push_back({{start, end}, index});
    }

    void Clear()
    {
        m_Ranges.clear();
        m_Cuts.clear();
        m_Tree.clear();
        m_Pieces = 0;
    }

    // Builds the lookup; false when memory runs out.
    bool Finish()
    {
        m_Cuts.clear();
        if (!m_Cuts.reserve(m_Ranges.size() * 2))
            return false;
        for (const Numbered &numbered : m_Ranges) {
            m_Cuts.push_back(numbered.range.start);
            m_Cuts.push_back(numbered.range.end);
        }
        std::sort(m_Cuts.begin(), m_Cuts.end());
        m_Cuts.resize(
            static_cast<size_t>(std::unique(m_Cuts.begin(), m_Cuts.end()) - m_Cuts.begin()), 0);
        // Piece i is [m_Cuts[i], m_Cuts[i + 1]); the tree's leaves are the
        // pieces, and a node's number covers every leaf below it.
        m_Pieces = m_Cuts.size() > 0 ? m_Cuts.size() - 1 : 0;
        m_Tree.clear();
        if (!m_Tree.resize(m_Pieces * 2, kNone))
            return false;
        for (const Numbered &numbered : m_Ranges) {
            size_t low = PieceAt(numbered.range.start) + m_Pieces;
            size_t high = PieceAt(numbered.range.end) + m_Pieces;
            for (; low < high; low /= 2, high /= 2) {
                if (low & 1) {
                    Lower(low, numbered.index);
                    ++low;
                }
                if (high & 1) {
                    --high;
                    Lower(high, numbered.index);
                }
            }
        }
        return true;
    }

    // A stretch [start, end) of values that all have the same answer.
    struct Piece
    {
        uint64_t start = 0;
        uint64_t end = 0;
        uint32_t index = kNone;
        bool Holds(uint64_t value) const { return value >= start && value < end; }
    };

    // The lowest range number that holds value, or kNone.
    uint32_t Find(uint64_t value) const
    {
        Piece piece;
        return Find(value, &piece);
    }
    // The same, with the piece of value; a piece that holds nothing when
    // value lies outside every range's bounds.
    uint32_t Find(uint64_t value, Piece *piece) const
    {
        *piece = Piece();
        if (m_Pieces == 0 || value < m_Cuts[0] || value >= m_Cuts[m_Pieces])
            return kNone;
        const size_t at = static_cast<size_t>(
            std::upper_bound(m_Cuts.begin(), m_Cuts.end(), value) - m_Cuts.begin() - 1);
        uint32_t found = kNone;
        for (size_t node = at + m_Pieces; node > 0; node /= 2)
            found = std::min(found, m_Tree[node]);
        *piece = {m_Cuts[at], m_Cuts[at + 1], found};
        return found;
    }

private:
    struct Numbered
    {
        AddressRange range;
        uint32_t index;
    };

    // The piece that starts at cut, which must be one of the cuts.
    size_t PieceAt(uint64_t cut) const
    {
        return static_cast<size_t>(std::lower_bound(m_Cuts.begin(), m_Cuts.end(), cut) -
                                   m_Cuts.begin());
    }
    void Lower(size_t node, uint32_t index) { m_Tree[node] = std::min(m_Tree[node], index); }

    NoThrowVector<Numbered> m_Ranges{16};
    NoThrowVector<uint64_t> m_Cuts{32};
    NoThrowVector<uint32_t> m_Tree{32};
    size_t m_Pieces = 0;
};

} // namespace ovpatch
