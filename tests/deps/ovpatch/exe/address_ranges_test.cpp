/*
 * Checks AddressRangeUnion and FirstAddressRange against a linear scan of random range tables.
 * Both structures are fed every range in table order, with the range's index as
 * FirstAddressRange's value, then finished. After that, every probe must give the lowest index of
 * a range holding it, or kNone, and Contains must agree. A lookup that also hands back a piece
 * must return a piece that holds the probe and shares its answer at both ends.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "address_ranges.h"
#include "enginetest.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// Tables of overlapping, nested, touching, empty and saturated ranges; the
// lookups must answer as the linear walks over the table they replace.
struct Table
{
    std::vector<AddressRange> ranges;
    std::vector<uint64_t> probes;
};

Table randomTable(uint32_t seed, size_t count, uint64_t span)
{
    // Xorshift with a fixed seed keeps each table reproducible.
    Xorshift random(seed);
    Table table;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t start = random.next() % span;
        // One range in eight is empty and one in eight ends at UINT64_MAX. The rest span up to a
        // quarter of span, so ranges overlap and nest.
        const uint32_t shape = random.next() % 8;
        uint64_t end = start + random.next() % (span / 4 + 1);
        if (shape == 0)
            end = start; // empty
        else if (shape == 1)
            end = UINT64_MAX; // saturated end
        table.ranges.push_back({start, end});
        table.probes.push_back(start);
        table.probes.push_back(end);
        // Probes sit on both edges of each range. start - 1 clamps at 0, and end - 1 wraps to
        // UINT64_MAX for an empty range at 0.
        table.probes.push_back(start ? start - 1 : 0);
        table.probes.push_back(end - 1);
    }
    // Random probes up to one and a half spans also land past every range.
    for (int i = 0; i < 64; ++i)
        table.probes.push_back(random.next() % (span + span / 2));
    return table;
}

TEST(AddressRanges, AnswerAsTheLinearWalk)
{
    // Seed 1 has no ranges, so every probe must give kNone. Span 8 with seven ranges packs them
    // tightly.
    const struct
    {
        uint32_t seed;
        size_t count;
        uint64_t span;
    } cases[] = {{1, 0, 100}, {2, 1, 100}, {3, 5, 20}, {4, 40, 1000}, {5, 300, 1 << 20}, {6, 7, 8}};
    for (const auto &c : cases) {
        const Table table = randomTable(c.seed, c.count, c.span);
        AddressRangeUnion any;
        FirstAddressRange first;
        for (size_t i = 0; i < table.ranges.size(); ++i) {
            ASSERT_TRUE(any.Add(table.ranges[i].start, table.ranges[i].end));
            ASSERT_TRUE(
                first.Add(table.ranges[i].start, table.ranges[i].end, static_cast<uint32_t>(i)));
        }
        any.Finish();
        ASSERT_TRUE(first.Finish());
        // Returns the lowest matching index, which is what FirstAddressRange must give where
        // ranges overlap.
        const auto linear = [&table](uint64_t probe) {
            for (size_t i = 0; i < table.ranges.size(); ++i) {
                if (table.ranges[i].start <= probe && probe < table.ranges[i].end)
                    return static_cast<uint32_t>(i);
            }
            return FirstAddressRange::kNone;
        };
        for (uint64_t probe : table.probes) {
            const uint32_t expected = linear(probe);
            EXPECT_EQ(first.Find(probe), expected) << "seed " << c.seed << " at " << probe;
            EXPECT_EQ(any.Contains(probe), expected != FirstAddressRange::kNone)
                << "seed " << c.seed << " at " << probe;
            // The piece a lookup hands back for reuse holds the probe, and
            // the walk answers alike from its first value to its last.
            FirstAddressRange::Piece piece;
            EXPECT_EQ(first.Find(probe, &piece), expected);
            EXPECT_EQ(piece.index, expected);
            // An empty piece leaves no range to check.
            if (piece.start == piece.end)
                continue;
            EXPECT_TRUE(piece.Holds(probe)) << "seed " << c.seed << " at " << probe;
            EXPECT_EQ(linear(piece.start), expected) << "seed " << c.seed << " at " << probe;
            EXPECT_EQ(linear(piece.end - 1), expected) << "seed " << c.seed << " at " << probe;
        }
    }
}

} // namespace
