#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "binarydiff.h"
#include "enginetest.h"
#include "streams.h"
#include "suffixarray.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// A diff body stored in each of the three methods.
Bytes encodeDiff(uint8_t method, uint32_t newSize, const Bytes &control, const Bytes &diff,
                 const Bytes &extra)
{
    const Bytes lengths =
        concat({varint(control.size()), varint(diff.size()), varint(extra.size())});
    switch (method) {
    case 0:
        return concat({{0}, varint(newSize), lengths, control, diff, extra});
    case 1:
        return concat(
            {{1}, varint(newSize), lzma2Block(control), lzma2Block(diff), lzma2Block(extra)});
    default:
        return concat(
            {{method}, varint(newSize), lzma2Block(concat({lengths, control, diff, extra}))});
    }
}

struct Applied
{
    bool ok;
    Bytes image;
    size_t consumed;
};

Applied apply(const Bytes &old, const Bytes &patch, bool withHeader)
{
    ByteReader oldReader(old.data(), old.size());
    ByteReader patchReader(patch.data(), patch.size());
    ByteWriter out;
    const bool ok = ApplyBinaryDiff(oldReader, &patchReader, &out, withHeader);
    return {ok, toBytes(out), patchReader.position()};
}

// The patch, applied to old, gives next and is read to its last byte.
::testing::AssertionResult appliesTo(const Bytes &old, const Bytes &patch, const Bytes &next,
                                     bool withHeader = false)
{
    const Applied result = apply(old, patch, withHeader);
    if (!result.ok)
        return ::testing::AssertionFailure() << "the apply failed";
    if (result.image != next)
        return ::testing::AssertionFailure() << "the apply gave other bytes";
    if (result.consumed != patch.size())
        return ::testing::AssertionFailure()
               << "the apply read " << result.consumed << " of " << patch.size() << " bytes";
    return ::testing::AssertionSuccess();
}

// Collects what ApplyBinaryDiffTo hands over, piece by piece; refuses
// from the piece numbered refuseAt on.
struct Pieces : DiffOutput
{
    Bytes bytes;
    size_t count = 0;
    size_t largest = 0;
    size_t refuseAt = SIZE_MAX;

    bool Consume(const uint8_t *data, size_t n) override
    {
        if (count++ >= refuseAt)
            return false;
        bytes.insert(bytes.end(), data, data + n);
        largest = std::max(largest, n);
        return true;
    }
};

Applied applyInPieces(const Bytes &old, const Bytes &patch, Pieces *pieces)
{
    ByteReader oldReader(old.data(), old.size());
    ByteReader patchReader(patch.data(), patch.size());
    const bool ok = ApplyBinaryDiffTo(oldReader, &patchReader, pieces);
    return {ok, pieces->bytes, patchReader.position()};
}

Bytes create(const Bytes &old, const Bytes &next, bool withHeader, uint8_t method)
{
    ByteReader oldReader(old.data(), old.size());
    ByteReader newReader(next.data(), next.size());
    ByteWriter out;
    EXPECT_TRUE(CreateBinaryDiff(&oldReader, &newReader, &out, withHeader, method));
    EXPECT_TRUE(oldReader.empty());
    EXPECT_TRUE(newReader.empty());
    return toBytes(out);
}

// An old and a new image that a case of a table diffs.
struct Pair
{
    const char *what;
    Bytes old;
    Bytes next;
};

const Bytes kOld = {0xFF, 0x00, 0x10};
// x = 3, y = 0, z = 0: zigzag 06 00 00.
const Bytes kControl = {0x06, 0x00, 0x00};
const Bytes kDiffBytes = {0x01, 0x02, 0x03};
const Bytes kExpected = {0x00, 0x02, 0x13};

class DiffMethods : public ::testing::TestWithParam<uint8_t>
{
};

TEST_P(DiffMethods, AddsDiffBytesToOldBytes)
{
    const Bytes patch = encodeDiff(GetParam(), 3, kControl, kDiffBytes, {});
    if (GetParam() == 0) {
        EXPECT_EQ(patch, (Bytes{0x00, 0x03, 0x03, 0x03, 0x00, 0x06, 0x00, 0x00, 0x01, 0x02, 0x03}));
    }
    Bytes trailing = patch;
    trailing.push_back(0x5A);
    const Applied result = apply(kOld, trailing, false);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.image, kExpected);
    EXPECT_EQ(result.consumed, patch.size());

    // With header: magic, then the checksum of the new image.
    const Bytes header = concat(
        {toBytes(std::string("OVDIFF10")), varint(Checksum32(kExpected.data(), kExpected.size()))});
    const Applied checked = apply(kOld, concat({header, patch}), true);
    ASSERT_TRUE(checked.ok);
    EXPECT_EQ(checked.image, kExpected);

    Bytes flipped = concat({header, patch});
    flipped[8] ^= 0x01;
    orvlog::Attached<LogCapture> log;
    EXPECT_FALSE(apply(kOld, flipped, true).ok);
    EXPECT_TRUE(log.contains("crc mismatch"));
}

TEST_P(DiffMethods, EmptyNewImage)
{
    const Applied result = apply(kOld, encodeDiff(GetParam(), 0, {}, {}, {}), false);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.image.empty());
}

INSTANTIATE_TEST_SUITE_P(AllMethods, DiffMethods, ::testing::Values(0, 1, 2));

TEST(ApplyBinaryDiff, RejectsCorruptDiffs)
{
    struct Case
    {
        const char *what;
        Bytes patch;
        bool withHeader;
        const char *message; // logged text, or empty when it fails silently
    };
    const Bytes extraTwo = {0xAA, 0xBB};
    const std::vector<Case> cases = {
        {"method 3", {0x03, 0x00}, false, "Invalid compression method"},
        {"wrong magic", concat({toBytes(std::string("OVDIFF11")), {0, 0, 0, 0, 0, 0}}), true,
         "Corrupt patch header"},
        {"crc missing", toBytes(std::string("OVDIFF10")), true, "Could not read crc"},
        {"no method", {}, false, ""},
        {"size truncated", {0x00, 0x80}, false, ""},
        {"lengths beyond data", {0x00, 0x03, 0x03, 0x03, 0x00, 0x06, 0x00, 0x00, 0x01}, false, ""},
        {"huge lengths",
         concat(
             {{0x00, 0x03}, varint(0xFFFFFFFF), varint(0xFFFFFFFF), varint(0xFFFFFFFF), kControl}),
         false, ""},
        {"x beyond old image", encodeDiff(0, 4, {0x08, 0x00, 0x00}, Bytes(4, 0), {}), false, ""},
        {"old position below zero",
         encodeDiff(0, 2, {0x02, 0x00, 0x09, 0x02, 0x00, 0x00}, Bytes(2, 0), {}), false, ""},
        {"negative x", encodeDiff(0, 1, {0x01, 0x02, 0x00}, {0x00}, {0x00}), false, ""},
        {"y beyond extra", encodeDiff(0, 3, {0x00, 0x06, 0x00}, {0x00}, extraTwo), false, ""},
        {"y past new size", encodeDiff(0, 1, {0x00, 0x04, 0x00}, {}, extraTwo), false,
         "Corrupt patch"},
        {"x past new size", encodeDiff(0, 2, {0x06, 0x00, 0x00}, kDiffBytes, {}), false,
         "Corrupt patch"},
        {"control ends", encodeDiff(0, 3, {0x02, 0x00, 0x00}, kDiffBytes, {}), false,
         "Corrupt patch reading control"},
        {"size beyond diff and extra", encodeDiff(0, 0xFFFFFFF0, kControl, kDiffBytes, {}), false,
         "Corrupt patch"},
        {"lzma2 body truncated",
         [] {
             Bytes p = encodeDiff(2, 3, kControl, kDiffBytes, {});
             p.resize(p.size() - 2);
             return p;
         }(),
         false, "Error uncompressing data "},
    };
    for (const Case &c : cases) {
        orvlog::Attached<LogCapture> log;
        EXPECT_FALSE(apply(kOld, c.patch, c.withHeader).ok) << c.what;
        if (*c.message) {
            EXPECT_TRUE(log.containsPrefix(c.message)) << c.what;
        }
        if (!c.withHeader) {
            Pieces pieces;
            EXPECT_FALSE(applyInPieces(kOld, c.patch, &pieces).ok) << c.what << ", in pieces";
        }
    }
}

// A control triple as the diff stores it (zigzag varints).
Bytes triple(int32_t x, int32_t y, int32_t z)
{
    const auto zigzag = [](int32_t v) {
        return varint((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
    };
    return concat({zigzag(x), zigzag(y), zigzag(z)});
}

// A large result goes out in bounded pieces, byte for byte the image the
// whole-buffer apply makes, whether one triple spans many pieces (a long
// match, a long extra run) or many triples share one.
TEST(ApplyBinaryDiffTo, HandsOverTheSameImageInBoundedPieces)
{
    const Bytes old = pseudoRandomBytes(1u << 20, 21);
    Bytes control = concat({triple(700000, 0, 0), triple(0, 600000, 0)});
    Bytes diff = pseudoRandomBytes(700000, 22);
    Bytes extra = pseudoRandomBytes(600000, 23);
    for (int i = 0; i < 3000; ++i) {
        const Bytes small = triple(100, 5, -50);
        control.insert(control.end(), small.begin(), small.end());
        diff.insert(diff.end(), 100, static_cast<uint8_t>(i));
        extra.insert(extra.end(), 5, 0xE5);
    }
    const uint32_t size = static_cast<uint32_t>(diff.size() + extra.size());
    const Bytes patch = encodeDiff(0, size, control, diff, extra);
    const Applied whole = apply(old, patch, false);
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.image.size(), size);
    Pieces pieces;
    const Applied result = applyInPieces(old, patch, &pieces);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.image, whole.image);
    EXPECT_EQ(result.consumed, whole.consumed);
    EXPECT_LE(pieces.largest, size_t(512) << 10);
    EXPECT_GE(pieces.count, size / (size_t(512) << 10));

    // An output that refuses stops the apply.
    Pieces refusing;
    refusing.refuseAt = 2;
    EXPECT_FALSE(applyInPieces(old, patch, &refusing).ok);
    EXPECT_EQ(refusing.count, 3u);
}

// An old image in two pieces reads as the one image they make together:
// triples that stay in either piece, that cross the joint either way and
// that start or end on it give the contiguous apply's image, and reads past
// the whole image fail in both. Each case splits the old image at every
// position around the triples' ends.
TEST(ApplyBinaryDiff, OldImageInTwoPiecesReadsAsOne)
{
    const Bytes old = pseudoRandomBytes(64, 31);
    struct Case
    {
        const char *what;
        Bytes control;
        uint32_t newSize;
    };
    const Case cases[] = {
        {"whole image in one triple", triple(64, 0, 0), 64},
        {"forward then back across the joint", concat({triple(10, 2, 20), triple(20, 0, -50)}), 32},
        {"ends exactly at the image's end", concat({triple(4, 0, 56), triple(4, 1, 0)}), 9},
        {"reads one byte past the end", concat({triple(4, 0, 57), triple(4, 0, 0)}), 8},
        {"steps before the start", concat({triple(4, 0, -5), triple(1, 0, 0)}), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes diff = pseudoRandomBytes(c.newSize, 32);
        const Bytes extra(c.newSize, 0xE5);
        const Bytes patch = encodeDiff(0, c.newSize, c.control, diff, extra);
        const Applied whole = apply(old, patch, false);
        for (size_t split = 0; split <= old.size(); ++split) {
            SCOPED_TRACE(split);
            // The pieces lie apart, with other bytes between them.
            Bytes apart(old.begin(), old.begin() + split);
            apart.insert(apart.end(), 16, 0xAA);
            apart.insert(apart.end(), old.begin() + split, old.end());
            const ByteReader first(apart.data(), split);
            const ByteReader second(apart.data() + split + 16, old.size() - split);
            ByteReader patchReader(patch.data(), patch.size());
            ByteWriter out;
            EXPECT_EQ(ApplyBinaryDiff(first, second, &patchReader, &out), whole.ok);
            if (whole.ok) {
                EXPECT_EQ(toBytes(out), whole.image);
            }
            Pieces pieces;
            ByteReader piecesReader(patch.data(), patch.size());
            EXPECT_EQ(ApplyBinaryDiffTo(first, second, &piecesReader, &pieces), whole.ok);
            if (whole.ok) {
                EXPECT_EQ(pieces.bytes, whole.image);
            }
        }
    }
}

// Inputs shaped like real changes: shifted blocks, edited bytes, inserted
// and deleted runs.
Bytes mutate(const Bytes &old, uint32_t seed)
{
    Bytes next = old;
    const Bytes noise = pseudoRandomBytes(4096, seed);
    size_t k = 0;
    for (size_t i = 0; i + 64 < next.size(); i += 1000 + noise[k++ % noise.size()] * 7)
        next[i] ^= noise[k++ % noise.size()] | 1;
    if (next.size() > 200) {
        next.insert(next.begin() + next.size() / 3, noise.begin(), noise.begin() + 300);
        next.erase(next.begin() + next.size() / 2, next.begin() + next.size() / 2 + 150);
    }
    return next;
}

TEST(CreateBinaryDiff, RoundTripsGeneratedAndRealInputs)
{
    const Bytes random = pseudoRandomBytes(50000, 11);
    Bytes text;
    for (int i = 0; i < 3000; ++i) {
        const std::string line =
            "entry " + std::to_string(i % 97) + " value " + std::to_string(i * 31 % 1000) + "\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // Real machine code: the start of this test program (kept small so the
    // sanitizer build stays quick).
    Bytes self = readFile("/proc/self/exe");
    ASSERT_GT(self.size(), 10000u);
    self.resize(std::min<size_t>(self.size(), 300000));
    const std::vector<Pair> pairs = {
        {"both empty", {}, {}},
        {"empty old", {}, random},
        {"empty new", random, {}},
        {"identical", random, random},
        {"unrelated", random, pseudoRandomBytes(30000, 12)},
        {"edited random", random, mutate(random, 13)},
        {"edited text", text, mutate(text, 14)},
        {"zeros", Bytes(40000, 0), Bytes(50000, 0)},
        {"zeros to pattern", Bytes(20000, 0), mutate(Bytes(20000, 0), 15)},
        {"single bytes", {7}, {8}},
        {"own executable, edited", self, mutate(self, 16)},
    };
    for (const Pair &pair : pairs) {
        for (uint8_t method : {0, 1, 2}) {
            for (bool withHeader : {false, true}) {
                const Bytes patch = create(pair.old, pair.next, withHeader, method);
                EXPECT_TRUE(appliesTo(pair.old, patch, pair.next, withHeader))
                    << pair.what << " method " << int(method);
            }
        }
    }
    // Similar inputs must give a diff far smaller than the new image.
    const Bytes edited = mutate(self, 17);
    EXPECT_LT(create(self, edited, false, 2).size(), edited.size() / 10);
}

// Large images are scanned in parts that are joined by a seek, searching
// every few bytes only; the joined streams must still be one diff, whatever
// the parts' boundaries cut and the searches skip.
TEST(CreateBinaryDiff, DiffsScannedInPartsJoinIntoOneDiff)
{
    const Bytes random = pseudoRandomBytes(60000, 31);
    Bytes shifted = mutate(random, 32);
    shifted.insert(shifted.begin() + 1000, 777, 0x5A);
    shifted.erase(shifted.begin() + 40000, shifted.begin() + 41500);
    const std::vector<Pair> pairs = {
        {"edited and shifted", random, shifted},
        {"old shorter than new", Bytes(random.begin(), random.begin() + 5000), shifted},
        {"empty old", {}, random},
        {"empty new", random, {}},
        {"single byte", {7}, {8}},
    };
    for (const Pair &pair : pairs) {
        for (const auto &[parts, step] : std::vector<std::pair<size_t, int64_t>>{
                 {1, 1}, {2, 1}, {3, 1}, {8, 1}, {100000, 1}, {1, 4}, {8, 4}, {3, 7}}) {
            const std::string what = std::string(pair.what) + ", " + std::to_string(parts) +
                                     " parts, step " + std::to_string(step);
            ByteReader oldReader(pair.old.data(), pair.old.size());
            ByteReader newReader(pair.next.data(), pair.next.size());
            ByteWriter out;
            ASSERT_TRUE(CreateBinaryDiffInParts(&oldReader, &newReader, &out, parts, step)) << what;
            const Bytes patch = toBytes(out);
            EXPECT_TRUE(appliesTo(pair.old, patch, pair.next)) << what;
            // Only the joints and the skipped searches may cost anything: a
            // few parts stay close to the diff scanned whole.
            if (parts <= 8 && pair.next.size() > 10000) {
                EXPECT_LT(patch.size(),
                          create(pair.old, pair.next, false, 0).size() + 64 * parts * step)
                    << what;
            }
        }
    }
}

Bytes createWithScan(const Bytes &old, const Bytes &next, size_t scan)
{
    ByteReader oldReader(old.data(), old.size());
    ByteReader newReader(next.data(), next.size());
    ByteWriter out;
    EXPECT_TRUE(CreateBinaryDiffWithScan(&oldReader, &newReader, &out, scan)) << "scan " << scan;
    return toBytes(out);
}

// Size of a method-0 diff's body after one LZMA2 pass, as the patch formats
// store it.
size_t compressedSize(const Bytes &diff)
{
    return lzma2Block(diff).size();
}

Bytes createInParts(const Bytes &old, const Bytes &next, size_t parts, int64_t step,
                    int64_t secondStep)
{
    ByteReader oldReader(old.data(), old.size());
    ByteReader newReader(next.data(), next.size());
    ByteWriter out;
    EXPECT_TRUE(CreateBinaryDiffInParts(&oldReader, &newReader, &out, parts, step, secondStep));
    return toBytes(out);
}

// With a second step, each part keeps the streams of one of the two scans:
// with one part the diff is that of one step alone, and where the two
// differ clearly after compression, the smaller one's. With several parts
// it must still apply.
TEST(CreateBinaryDiff, PartsScannedWithTwoStepsKeepTheSmallerScan)
{
    // Short pieces of the old image in another order, each after a few
    // bytes found nowhere: a sparse search steps over many of them.
    const Bytes random = pseudoRandomBytes(60000, 31);
    const Bytes noise = pseudoRandomBytes(8 * 1500, 77);
    Bytes shifted;
    uint32_t state = 5;
    for (size_t piece = 0; piece < 1500; ++piece) {
        state = state * 1103515245u + 12345u;
        const size_t from = (state >> 8) % (random.size() - 24);
        shifted.insert(shifted.end(), noise.begin() + 8 * piece, noise.begin() + 8 * piece + 8);
        shifted.insert(shifted.end(), random.begin() + from, random.begin() + from + 24);
    }
    for (const auto &[step, second] :
         std::vector<std::pair<int64_t, int64_t>>{{1, 64}, {64, 1}, {4, 256}, {16, 16}}) {
        const std::string what = std::to_string(step) + " and " + std::to_string(second);
        const Bytes first = createInParts(random, shifted, 1, step, 0);
        const Bytes other = createInParts(random, shifted, 1, second, 0);
        const Bytes both = createInParts(random, shifted, 1, step, second);
        EXPECT_TRUE(both == first || both == other) << what;
        const size_t firstSize = compressedSize(first);
        const size_t otherSize = compressedSize(other);
        if (firstSize * 20 < otherSize * 19) {
            EXPECT_EQ(both, first) << what;
        } else if (otherSize * 20 < firstSize * 19) {
            EXPECT_EQ(both, other) << what;
        }

        const Bytes joined = createInParts(random, shifted, 3, step, second);
        const Applied result = apply(random, joined, false);
        ASSERT_TRUE(result.ok) << what;
        EXPECT_EQ(result.image, shifted) << what;
    }
}

// A diff that searches the old image from some point on may still copy
// from before it where an alignment runs there; it must apply exactly
// wherever the search begins, and refuse a beginning past the old image.
TEST(CreateBinaryDiff, SearchingFromAPointOnStillRoundTrips)
{
    const Bytes front = pseudoRandomBytes(20000, 51);
    const Bytes back = pseudoRandomBytes(30000, 52);
    Bytes old = front;
    old.insert(old.end(), back.begin(), back.end());
    // New copies the back, edited, then part of the front.
    Bytes next = mutate(back, 53);
    next.insert(next.end(), front.begin() + 5000, front.begin() + 9000);
    for (size_t begin : {size_t(0), size_t(1), front.size(), old.size() - 1, old.size()}) {
        ByteReader oldReader(old.data(), old.size());
        ByteReader newReader(next.data(), next.size());
        ByteWriter out;
        ASSERT_TRUE(CreateBinaryDiffSearchingFrom(&oldReader, &newReader, &out, begin)) << begin;
        const Bytes patch = toBytes(out);
        const Applied result = apply(old, patch, false);
        ASSERT_TRUE(result.ok) << begin;
        EXPECT_EQ(result.image, next) << begin;
        // The back alone still gives what it holds: the edited copy costs
        // far less than its own size, unless the search skips it.
        if (begin <= front.size())
            EXPECT_LT(compressedSize(patch), back.size() / 4 + 4000 + 64) << begin;
        else
            EXPECT_GT(compressedSize(patch), back.size()) << begin;
    }
    ByteReader oldReader(old.data(), old.size());
    ByteReader newReader(next.data(), next.size());
    ByteWriter out;
    EXPECT_FALSE(CreateBinaryDiffSearchingFrom(&oldReader, &newReader, &out, old.size() + 1));
}

// CreateBinaryDiff keeps one scan per diff, so each scan, the cost-weighed
// ones with their alignment slots and read-back path included, must make
// exact diffs on its own, on the shapes that stress it.
TEST(CreateBinaryDiff, EveryScanRoundTrips)
{
    const Bytes random = pseudoRandomBytes(40000, 41);
    Bytes repeated;
    for (int i = 0; i < 500; ++i) {
        const Bytes unit = pseudoRandomBytes(37 + i % 5, 42 + i % 3);
        repeated.insert(repeated.end(), unit.begin(), unit.end());
    }
    // More candidate alignments than slots: many short copies from all over
    // the old image.
    Bytes patchwork;
    const Bytes picks = pseudoRandomBytes(2000, 43);
    for (size_t i = 0; i + 1 < picks.size(); i += 2) {
        const size_t from = (picks[i] * 151 + picks[i + 1]) % (random.size() - 16);
        patchwork.insert(patchwork.end(), random.begin() + from,
                         random.begin() + from + 5 + picks[i] % 12);
        patchwork.push_back(picks[i + 1]);
    }
    Bytes self = readFile("/proc/self/exe");
    self.resize(std::min<size_t>(self.size(), 120000));
    const std::vector<Pair> pairs = {
        {"both empty", {}, {}},
        {"empty old", {}, random},
        {"empty new", random, {}},
        {"single bytes", {7}, {8}},
        {"identical", random, random},
        {"edited and shifted", random, mutate(random, 44)},
        {"new longer than old", Bytes(random.begin(), random.begin() + 3000), random},
        {"repeated units", repeated, mutate(repeated, 45)},
        {"short copies", random, patchwork},
        {"zeros", Bytes(30000, 0), mutate(Bytes(30000, 0), 46)},
        {"own executable, edited", self, mutate(self, 47)},
    };
    ASSERT_GT(BinaryDiffScanCount(), BinaryDiffWeighedScan());
    for (const Pair &pair : pairs) {
        for (size_t scan = 0; scan < BinaryDiffScanCount(); ++scan) {
            const Bytes patch = createWithScan(pair.old, pair.next, scan);
            EXPECT_TRUE(appliesTo(pair.old, patch, pair.next)) << pair.what << ", scan " << scan;
            // The apply never uses the last triple's seek: the shortest is zero.
            ovpatch::ByteReader diff(patch.data(), patch.size());
            const int32_t seek = lastSeek(&diff);
            EXPECT_TRUE(seek == 0 || (seek == INT32_MIN && pair.next.empty()))
                << pair.what << ", scan " << scan;
        }
    }
}

// An aligned diff holds no search: a new image that old holds from some
// point on costs one seek and a run of zero diff bytes, a nearly equal one
// its differences, and a new image reaching past old's end is refused.
TEST(CreateBinaryDiff, AlignedDiffRoundTripsAndCostsOnlyTheDifferences)
{
    const Bytes front = pseudoRandomBytes(5000, 71);
    const Bytes back = pseudoRandomBytes(40000, 72);
    Bytes old = front;
    old.insert(old.end(), back.begin(), back.end());
    Bytes edited = back;
    for (size_t i = 0; i < edited.size(); i += 4000)
        edited[i] ^= 0x5a;
    struct Case
    {
        const char *what;
        Bytes next;
        size_t start;
        bool accepted;
        size_t compressedAtMost;
    };
    const std::vector<Case> cases = {
        {"the tail", back, front.size(), true, 200},
        {"the whole", old, 0, true, 200},
        {"the tail edited", edited, front.size(), true, 400},
        {"a middle part", Bytes(old.begin() + 7, old.begin() + 907), 7, true, 100},
        {"nothing", {}, old.size(), true, 64},
        {"one byte too far", back, front.size() + 1, false, 0},
        {"start past the end", {}, old.size() + 1, false, 0},
    };
    for (const Case &c : cases) {
        ByteReader oldReader(old.data(), old.size());
        ByteReader newReader(c.next.data(), c.next.size());
        ByteWriter out;
        ASSERT_EQ(CreateAlignedBinaryDiff(&oldReader, &newReader, &out, c.start), c.accepted)
            << c.what;
        if (!c.accepted)
            continue;
        const Bytes patch = toBytes(out);
        EXPECT_TRUE(appliesTo(old, patch, c.next)) << c.what;
        EXPECT_LE(compressedSize(patch), c.compressedAtMost) << c.what;
    }
}

// The final input of a PE pair: the old file (its element, then data the
// element leaves out) followed by the reformed element, which is the new
// file's start up to a late change. Diffs that align a prefix and scan only
// the rest must round-trip whatever the prefix, find the old file's data
// only when told to search before the alignment, and refuse a prefix that
// reaches past either image.
TEST(CreateBinaryDiff, DiffAfterAlignedPrefixRoundTripsAndSearchesOnlyWhereTold)
{
    const Bytes element = pseudoRandomBytes(30000, 81);
    const Bytes outside = pseudoRandomBytes(6000, 82);
    Bytes old = element;
    old.insert(old.end(), outside.begin(), outside.end());
    const size_t oldLength = old.size();
    // The reformed element ends in bytes the old file does not hold.
    const size_t common = 29000;
    const Bytes late = pseudoRandomBytes(990, 84);
    Bytes reformed = element;
    std::copy(late.begin(), late.end(), reformed.end() - late.size());
    old.insert(old.end(), reformed.begin(), reformed.end());
    // The new file: the reformed element but for ten bytes after the common
    // prefix, the data outside the element, then a signature found nowhere.
    Bytes next = reformed;
    for (size_t i = common; i < common + 10; ++i)
        next[i] ^= 0x40;
    next.insert(next.end(), outside.begin(), outside.end());
    const Bytes signature = pseudoRandomBytes(500, 83);
    next.insert(next.end(), signature.begin(), signature.end());
    struct Case
    {
        const char *what;
        Bytes next;
        size_t oldStart;
        size_t prefix;
        bool searchBefore;
        bool accepted;
        size_t compressedAtLeast;
        size_t compressedAtMost;
    };
    const std::vector<Case> cases = {
        {"the common prefix", next, oldLength, common, true, true, 0, 1000},
        {"outside data not searched", next, oldLength, common, false, true, 6000, 8000},
        {"a shorter prefix", next, oldLength, 1000, true, true, 0, 1000},
        {"no prefix", next, oldLength, 0, true, true, 0, 1000},
        {"all of the new image", reformed, oldLength, reformed.size(), true, true, 0, 200},
        {"aligned at the start", next, 0, common, false, true, 0, 1000},
        {"prefix past old's end", next, oldLength, reformed.size() + 1, true, false, 0, 0},
        {"prefix past the new end", Bytes(10, 1), oldLength, 11, true, false, 0, 0},
        {"start past old's end", next, old.size() + 1, 0, true, false, 0, 0},
    };
    for (const Case &c : cases) {
        ByteReader oldReader(old.data(), old.size());
        ByteReader newReader(c.next.data(), c.next.size());
        ByteWriter out;
        ASSERT_EQ(CreateBinaryDiffAfterAlignedPrefix(&oldReader, &newReader, &out, c.oldStart,
                                                     c.prefix, c.searchBefore),
                  c.accepted)
            << c.what;
        if (!c.accepted)
            continue;
        const Bytes patch = toBytes(out);
        EXPECT_TRUE(appliesTo(old, patch, c.next)) << c.what;
        ovpatch::ByteReader diff(patch.data(), patch.size());
        EXPECT_EQ(lastSeek(&diff), 0) << c.what;
        EXPECT_GE(compressedSize(patch), c.compressedAtLeast) << c.what;
        EXPECT_LE(compressedSize(patch), c.compressedAtMost) << c.what;
    }
}

// A draft begun with any scan and finished later must give the very diff
// made from scratch, from a copy of the old image too (the ensemble
// finishes it over its own copy), with the scan's estimate on the way; it
// refuses another old image and a second Finish.
TEST(CreateBinaryDiff, DraftFinishesAsTheDiffMadeAtOnce)
{
    const Bytes random = pseudoRandomBytes(40000, 61);
    Bytes repeated;
    for (int i = 0; i < 400; ++i) {
        const Bytes unit = pseudoRandomBytes(29 + i % 7, 62 + i % 3);
        repeated.insert(repeated.end(), unit.begin(), unit.end());
    }
    const std::vector<Pair> pairs = {
        {"both empty", {}, {}},
        {"empty old", {}, random},
        {"identical", random, random},
        {"edited and shifted", random, mutate(random, 63)},
        {"repeated units", repeated, mutate(repeated, 64)},
        {"zeros", Bytes(30000, 0), mutate(Bytes(30000, 0), 65)},
    };
    for (const Pair &pair : pairs) {
        const Bytes atOnce = [&] {
            ByteReader oldReader(pair.old.data(), pair.old.size());
            ByteReader newReader(pair.next.data(), pair.next.size());
            ByteWriter out;
            EXPECT_TRUE(CreateBinaryDiffSearchingFrom(&oldReader, &newReader, &out, 0));
            return toBytes(out);
        }();
        for (size_t scan = 0; scan < BinaryDiffScanCount(); ++scan) {
            const std::string what = std::string(pair.what) + ", scan " + std::to_string(scan);
            BinaryDiffDraft draft;
            EXPECT_EQ(draft.Estimate(), UINT64_MAX) << what;
            ASSERT_TRUE(draft.Begin(pair.old.data(), pair.old.size(), pair.next.data(),
                                    pair.next.size(), scan))
                << what;
            // A fast pass over the scan's streams: near what they compress to.
            const size_t compressed = compressedSize(createWithScan(pair.old, pair.next, scan));
            EXPECT_GT(draft.Estimate(), 0u) << what;
            EXPECT_LT(draft.Estimate(), 2 * compressed + 64) << what;
            const Bytes copy = pair.old;
            ByteWriter out;
            ASSERT_TRUE(draft.Finish(copy.data(), copy.size(), &out)) << what;
            EXPECT_EQ(toBytes(out), atOnce) << what;
            ByteWriter again;
            EXPECT_FALSE(draft.Finish(copy.data(), copy.size(), &again)) << what;
        }
        if (pair.old.empty())
            continue;
        BinaryDiffDraft draft;
        ASSERT_TRUE(draft.Begin(pair.old.data(), pair.old.size(), pair.next.data(),
                                pair.next.size(), BinaryDiffWeighedScan()));
        Bytes other = pair.old;
        other[other.size() / 2] ^= 1;
        ByteWriter out;
        EXPECT_FALSE(draft.Finish(other.data(), other.size(), &out)) << pair.what;
    }
    BinaryDiffDraft draft;
    EXPECT_FALSE(draft.Begin(random.data(), random.size(), random.data(), random.size(),
                             BinaryDiffScanCount()));
}

// An old image indexed ahead (the ensemble sorts it on one core while the
// other still disassembles) must give the very diff CreateBinaryDiff makes
// at once, to any new image, for as long as the old image stays in place;
// an index never built refuses.
TEST(CreateBinaryDiff, IndexBuiltAheadDiffsAsCreateBinaryDiff)
{
    const Bytes random = pseudoRandomBytes(40000, 71);
    Bytes shifted = mutate(random, 72);
    shifted.insert(shifted.begin() + 3000, 500, 0x33);
    const std::vector<Pair> pairs = {
        {"both empty", {}, {}},
        {"empty old", {}, random},
        {"empty new", random, {}},
        {"identical", random, random},
        {"edited and shifted", random, shifted},
        {"zeros", Bytes(30000, 0), mutate(Bytes(30000, 0), 73)},
    };
    for (const Pair &pair : pairs) {
        BinaryDiffIndex index;
        ASSERT_TRUE(index.Build(pair.old.data(), pair.old.size())) << pair.what;
        // One index serves several new images.
        for (const Bytes &next : {pair.next, pair.old}) {
            ByteWriter out;
            ASSERT_TRUE(index.Diff(next.data(), next.size(), &out)) << pair.what;
            EXPECT_EQ(toBytes(out), create(pair.old, next, false, 0)) << pair.what;
        }
    }
    BinaryDiffIndex unbuilt;
    ByteWriter out;
    EXPECT_FALSE(unbuilt.Diff(random.data(), random.size(), &out));
    EXPECT_EQ(out.length(), 0u);
}

// Code whose addresses moved: stretches where every other byte differs by
// the same value, each also found exactly in a part of the old image the new
// one no longer holds. A scan that takes the longest match leaves the
// alignment twice per stretch, paying two triples with far seeks; weighing
// the repeated diff bytes keeps the alignment, whose diff compresses to
// almost nothing. The diff CreateBinaryDiff keeps must be the smaller one.
TEST(CreateBinaryDiff, CostWeighedScanKeepsAlignmentThroughRepeatedChanges)
{
    Bytes old = pseudoRandomBytes(300000, 51);
    Bytes next(old.begin(), old.begin() + 200000);
    const size_t kStretch = 40;
    for (size_t site = 0; site < 200; ++site) {
        const size_t at = 500 + site * 997;
        for (size_t j = 0; j < kStretch; j += 2)
            next[at + j] = static_cast<uint8_t>(next[at + j] + 1);
        // A copy of the changed stretch in the old image's tail.
        std::copy(next.begin() + at, next.begin() + at + kStretch,
                  old.begin() + 200000 + site * 450);
    }
    size_t greedySmallest = SIZE_MAX;
    size_t weighedSmallest = SIZE_MAX;
    for (size_t scan = 0; scan < BinaryDiffScanCount(); ++scan) {
        const Bytes patch = createWithScan(old, next, scan);
        ASSERT_EQ(apply(old, patch, false).image, next) << "scan " << scan;
        // The greedy scans come first.
        size_t &smallest = scan < BinaryDiffWeighedScan() ? greedySmallest : weighedSmallest;
        smallest = std::min(smallest, compressedSize(patch));
    }
    EXPECT_LT(weighedSmallest * 2, greedySmallest);
    const Bytes kept = create(old, next, false, 0);
    EXPECT_EQ(apply(old, kept, false).image, next);
    EXPECT_LE(compressedSize(kept), weighedSmallest + weighedSmallest / 20);
}

TEST(CreateBinaryDiff, TruncatedOrFlippedDiffsNeverCrash)
{
    const Bytes old = pseudoRandomBytes(3000, 21);
    const Bytes next = mutate(old, 22);
    for (uint8_t method : {0, 1, 2}) {
        const Bytes patch = create(old, next, true, method);
        for (size_t n = 0; n < patch.size(); ++n) {
            const Bytes cut(patch.begin(), patch.begin() + n);
            EXPECT_FALSE(apply(old, cut, true).ok) << "method " << int(method) << " cut " << n;
        }
        for (size_t i = 0; i < patch.size(); ++i) {
            Bytes flipped = patch;
            flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
            const Applied result = apply(old, flipped, true);
            if (result.ok) {
                EXPECT_EQ(result.image, next) << "method " << int(method) << " flip " << i;
            }
        }
    }
}

TEST(CreateBinaryDiff, RejectsUnknownMethod)
{
    orvlog::Attached<LogCapture> log;
    ByteReader empty;
    ByteReader other;
    ByteWriter out;
    EXPECT_FALSE(CreateBinaryDiff(&empty, &other, &out, false, 3));
    EXPECT_TRUE(log.contains("Invalid compression method"));
}

// Induced sorting against a plain comparison sort, on texts that exercise
// the recursion (few distinct characters, long repeats).
TEST(SuffixArray, MatchesComparisonSort)
{
    std::vector<Bytes> texts = {{},
                                {5},
                                {1, 1},
                                {2, 1},
                                toBytes(std::string("mississippi")),
                                toBytes(std::string("abababababababab")),
                                toBytes(std::string("aaaaaaaaaaaaaaaaaaaaa")),
                                toBytes(std::string("banana$banana"))};
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        Bytes text = pseudoRandomBytes(200 + seed * 37, seed);
        for (auto &b : text)
            b = static_cast<uint8_t>(b % (1 + seed % 4));
        texts.push_back(text);
    }
    texts.push_back(pseudoRandomBytes(5000, 99));
    for (const Bytes &text : texts) {
        const int32_t n = static_cast<int32_t>(text.size());
        std::vector<int32_t> expected(text.size());
        std::iota(expected.begin(), expected.end(), 0);
        std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
            return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b,
                                                text.end());
        });
        std::vector<int32_t> sa(text.size() + 1, -7);
        ASSERT_TRUE(BuildSuffixArray(text.data(), n, sa.data()));
        sa.pop_back();
        EXPECT_EQ(sa, expected) << "length " << n;
    }
}

} // namespace
