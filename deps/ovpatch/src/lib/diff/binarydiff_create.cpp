// Diff creation: a suffix array of the old image lets each position of the
// new image find its longest match in the old one. The scan walks the new
// image and only starts a new control triple where a match beats the old
// alignment clearly, so nearly identical stretches (code shifted by a few
// bytes, changed addresses) stay inside one triple as runs of zero diff
// bytes, which compress well.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <lzma.h>

#include "binarydiff.h"
#include "both_cores.h"
#include "enginelog.h"
#include "lzma_encoders.h"
#include "nothrow_vector.h"
#include "suffixarray.h"

namespace ovpatch {

namespace {

constexpr size_t kMaxImageSize = size_t(1) << 31;
// A match replaces the current alignment when it is longer by more than the
// advantage. What a new triple costs against the mismatches it saves depends
// on the data after compression, so each diff is scanned with several
// advantages and the one whose streams compress smallest is kept; above
// kLargeDiffImage only the first advantage is tried, since the trials' time
// and memory grow with the image and their gain does not.
constexpr int64_t kMatchAdvantages[] = {8, 6};
constexpr size_t kAdvantageCount = sizeof(kMatchAdvantages) / sizeof(kMatchAdvantages[0]);
// Smaller images are scanned greedily with the advantages from this one on.
// With 4 or 12 as well, no diff kept in a patch of the benchmark corpus
// came out smaller; with 8, one came out 0.05 % smaller (by its estimate),
// and each costs a scan of the whole image and an LZMA2 estimate.
constexpr size_t kFirstSmallAdvantage = 1;
constexpr size_t kSmallAdvantageCount = kAdvantageCount - kFirstSmallAdvantage;
// Parts a large image is scanned in, shared out between the two cores; more
// parts than cores even out parts that take longer than others.
constexpr size_t kScanParts = 8;
// A fast liblzma preset that ranks scans as the final encoding would.
constexpr uint32_t kEstimatePreset = 3;
// The fastest preset, for the parts of a large image: there, preset 3 took
// longer than both scans it ranked together, and the fastest one ranked
// the parts of the large library pair as it did.
constexpr uint32_t kLargeEstimatePreset = 0;
// Long matches are taken at once, which bounds the scan on repetitive data.
constexpr int64_t kLongMatch = 10240;
// Searches inside a match that does not beat the alignment stop this many
// bytes before its end.
constexpr int64_t kSkipLength = 256;
// On a new image above kLargeDiffImage, where no match beats the alignment, the
// scan searches only every few bytes: each search there is a run of cache
// misses, and a match found a little after its start is still taken whole,
// since the triple's backward extension reaches back over its first bytes.
// In an old image that large, many short matches beat the alignment by
// chance, each costing a triple and a broken run of zeros, and fewer
// searches take fewer of them: the larger the step, the smaller the patch
// of two distant versions of a very large library, but the larger the diff
// of two close versions. So each part of a large image is scanned with a
// short and a long step, and the streams that compress smaller are kept.
constexpr int64_t kLargeImageStep = 16;
constexpr int64_t kLargeImageLongStep = 256;

int64_t matchLength(const uint8_t *a, int64_t aLength, const uint8_t *b, int64_t bLength)
{
    const int64_t limit = std::min(aLength, bLength);
    int64_t i = 0;
    while (i + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + __builtin_ctzll(x ^ y) / 8;
        i += 8;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// Old images above this size are indexed by three bytes as well as two:
// every search on them is a run of cache misses, and the wider index (128
// MiB) takes most of them off.
constexpr int64_t kWidePrefixLimit = int64_t(64) << 20;

// The suffix array indexed by the first bytes of each suffix, which takes
// most steps off every search: the first and last entry whose suffix starts
// with those bytes, -1 when no suffix does.
struct PrefixTable
{
    std::unique_ptr<int32_t[]> first;
    std::unique_ptr<int32_t[]> last;
    int64_t width = 0;

    // An empty table keyed by the given number of bytes; false when memory
    // runs out.
    bool allocate(int64_t bytes)
    {
        width = bytes;
        const size_t count = size_t(1) << (8 * width);
        first.reset(new (std::nothrow) int32_t[count]);
        last.reset(new (std::nothrow) int32_t[count]);
        if (!first || !last)
            return false;
        // All bits set is -1 in every entry; a byte fill is also one call in
        // the fuzzer's instrumented build, where a loop is traced per entry.
        std::memset(first.get(), 0xff, count * sizeof(int32_t));
        std::memset(last.get(), 0xff, count * sizeof(int32_t));
        return true;
    }
    size_t key(const uint8_t *text) const
    {
        size_t k = 0;
        for (int64_t i = 0; i < width; ++i)
            k = k << 8 | text[i];
        return k;
    }
    // Entries arrive in suffix array order.
    void record(size_t k, int64_t entry)
    {
        if (first[k] < 0)
            first[k] = static_cast<int32_t>(entry);
        last[k] = static_cast<int32_t>(entry);
    }
};

// A two-byte table, and a three-byte one on large old images.
struct PrefixIndex
{
    PrefixTable narrow;
    PrefixTable wide;

    // The first key a part of the suffix array meets in one table, and the
    // entries it spans there.
    struct Boundary
    {
        size_t key = 0;
        int64_t first = -1;
        int64_t last = -1;

        // True when entry i belongs to the boundary, which it then extends.
        bool take(size_t k, int64_t i)
        {
            if (first < 0) {
                key = k;
                first = i;
            }
            if (k != key)
                return false;
            last = i;
            return true;
        }
        // Entries of a later part come after the earlier parts' ones.
        void handTo(PrefixTable *table) const
        {
            if (first < 0)
                return;
            if (table->first[key] < 0)
                table->first[key] = static_cast<int32_t>(first);
            table->last[key] = static_cast<int32_t>(last);
        }
    };

    // Records the entries [begin, end) of the suffix array; with boundaries
    // (one per table), the first key met in each table is left to them.
    void recordRange(const uint8_t *old, int64_t oldSize, const int32_t *suffixes, int64_t begin,
                     int64_t end, Boundary *boundaries)
    {
        for (int64_t i = begin; i < end; ++i) {
            const int64_t start = suffixes[i];
            if (start + 2 > oldSize)
                continue;
            const size_t narrowKey = narrow.key(old + start);
            if (!boundaries || !boundaries[0].take(narrowKey, i))
                narrow.record(narrowKey, i);
            if (wide.width != 0 && start + 3 <= oldSize) {
                const size_t wideKey = wide.key(old + start);
                if (!boundaries || !boundaries[1].take(wideKey, i))
                    wide.record(wideKey, i);
            }
        }
    }

    // False when memory runs out. Both tables are filled in one pass: each
    // entry's first bytes are a cache miss, paid once. On large images the
    // pass is shared out between both cores, a half of the suffix array
    // each: along the array neither table's keys ever decrease, so the key
    // the second half starts with is the only one both halves can meet; the
    // second half leaves it alone and hands over where its entries lie.
    bool build(const uint8_t *old, int64_t oldSize, const int32_t *suffixes)
    {
        if (!narrow.allocate(2) || (oldSize > kWidePrefixLimit && !wide.allocate(3)))
            return false;
        if (wide.width == 0) {
            recordRange(old, oldSize, suffixes, 1, oldSize + 1, nullptr);
            return true;
        }
        const int64_t middle = oldSize / 2 + 1;
        Boundary boundaries[2];
        RunOnBothCores(2, [&](size_t i) {
            if (i == 0)
                recordRange(old, oldSize, suffixes, 1, middle, nullptr);
            else
                recordRange(old, oldSize, suffixes, middle, oldSize + 1, boundaries);
        });
        boundaries[0].handTo(&narrow);
        boundaries[1].handTo(&wide);
        return true;
    }
    // Narrows [*low, *high] to the suffixes that share the text's first
    // bytes, when there are any: they hold the longest match. Returns how
    // many bytes every suffix of the range shares with the text.
    int64_t narrowRange(const uint8_t *text, int64_t textLength, int64_t *low, int64_t *high) const
    {
        for (const PrefixTable *table : {&wide, &narrow}) {
            if (table->width == 0 || textLength < table->width)
                continue;
            const size_t k = table->key(text);
            if (table->first[k] >= 0) {
                *low = table->first[k];
                *high = table->last[k];
                return table->width;
            }
        }
        return 0;
    }
};

// Longest match of text[0, textLength) in old[0, oldSize), found through the
// suffix array (with a leading entry for the empty suffix) and its prefix
// index; its old start goes to *position.
int64_t longestMatch(const uint8_t *old, int64_t oldSize, const int32_t *suffixes,
                     const PrefixIndex &prefixes, const uint8_t *text, int64_t textLength,
                     int64_t *position)
{
    int64_t low = 0;
    int64_t high = oldSize;
    const int64_t shared = prefixes.narrowRange(text, textLength, &low, &high);
    // Every suffix between low and high shares at least the smaller of their
    // common lengths with the text, so each comparison starts there: on
    // repetitive data the common prefixes grow long.
    int64_t lowCommon = shared;
    int64_t highCommon = shared;
    while (high - low >= 2) {
        const int64_t middle = low + (high - low) / 2;
        const int64_t start = suffixes[middle];
        const int64_t known = std::min(lowCommon, highCommon);
        const int64_t limit = std::min(oldSize - start, textLength);
        const int64_t common =
            known + matchLength(old + start + known, limit - known, text + known, limit - known);
        // A suffix equal to the text over the shorter length sorts at or
        // after it, as in a byte comparison of that length.
        if (common < limit && old[start + common] < text[common]) {
            low = middle;
            lowCommon = common;
        } else {
            high = middle;
            highCommon = common;
        }
    }
    const int64_t lowStart = suffixes[low];
    const int64_t highStart = suffixes[high];
    const int64_t lowLength = matchLength(old + lowStart, oldSize - lowStart, text, textLength);
    const int64_t highLength = matchLength(old + highStart, oldSize - highStart, text, textLength);
    if (lowLength > highLength) {
        *position = lowStart;
        return lowLength;
    }
    *position = highStart;
    return highLength;
}

// A stretch of the old image where matches are searched: its suffix array
// (with a leading entry for the empty suffix) and prefix index.
struct SearchRange
{
    int64_t begin = 0;
    int64_t end = 0;
    const int32_t *suffixes = nullptr;
    const PrefixIndex *prefixes = nullptr;
};

// What every scan reads: both images, and where in the old image matches
// are searched: one range, or two.
struct ScanImages
{
    const uint8_t *old;
    int64_t oldSize;
    const uint8_t *next;
    int64_t newSize;
    SearchRange search;
    // Empty (end == begin) unless a second range is searched as well.
    SearchRange also;

    // Longest match of next[scan, newSize) in the searched ranges, matches
    // ending at their range's end (the first range's when equally long);
    // its old start goes to *position.
    int64_t longestMatchAt(int64_t scan, int64_t *position) const
    {
        int64_t length =
            longestMatch(old + search.begin, search.end - search.begin, search.suffixes,
                         *search.prefixes, next + scan, newSize - scan, position);
        *position += search.begin;
        if (also.end > also.begin) {
            int64_t alsoPosition = 0;
            const int64_t alsoLength =
                longestMatch(old + also.begin, also.end - also.begin, also.suffixes, *also.prefixes,
                             next + scan, newSize - scan, &alsoPosition);
            if (alsoLength > length) {
                length = alsoLength;
                *position = alsoPosition + also.begin;
            }
        }
        return length;
    }

    // Appends the diff bytes of next[newStart, newStart + length) against
    // old from oldStart on to diff.
    bool writeDiffBytes(int64_t newStart, int64_t oldStart, int64_t length, ByteWriter *diff) const
    {
        uint8_t chunk[4096];
        for (int64_t done = 0; done < length;) {
            const int64_t n = std::min<int64_t>(sizeof(chunk), length - done);
            for (int64_t i = 0; i < n; ++i)
                chunk[i] =
                    static_cast<uint8_t>(next[newStart + done + i] - old[oldStart + done + i]);
            if (!diff->Write(chunk, static_cast<size_t>(n)))
                return false;
            done += n;
        }
        return true;
    }
};

// Appends one control triple: diff bytes, extra bytes, then the seek.
bool writeTriple(ByteWriter *control, int64_t diffLength, int64_t extraLength, int64_t seek)
{
    return control->WriteVarSint32(static_cast<int32_t>(diffLength)) &&
           control->WriteVarSint32(static_cast<int32_t>(extraLength)) &&
           control->WriteVarSint32(static_cast<int32_t>(seek));
}

// The three streams of one scan.
struct DiffStreams
{
    ByteWriter control;
    ByteWriter diff;
    ByteWriter extra;
};

class DiffScanner
{
public:
    // Where no match beats the alignment, the scan searches again step
    // bytes further on.
    DiffScanner(const ScanImages &images, int64_t advantage, int64_t step = 1)
        : m_Images(images), m_MatchAdvantage(advantage), m_Step(step)
    {
    }

    // Scans the whole new image into out; false when memory runs out.
    bool run(DiffStreams *out) { return run(0, 0, -1, out); }
    // Scans new[begin, m_Images.newSize) alone, its first triple starting at old
    // position startPosition, into out. With endPosition >= 0 the last
    // triple seeks to that old position, so that the scan of the following
    // part of the image, started there, continues its streams; otherwise its
    // seek is zero, the shortest, since the apply stops once the new image
    // is complete and never uses it. False when memory runs out.
    bool run(int64_t begin, int64_t startPosition, int64_t endPosition, DiffStreams *out);

private:
    bool emit(int64_t lastScan, int64_t lastPosition, int64_t scan, int64_t position,
              bool seekUnused, ByteWriter *control, ByteWriter *diff, ByteWriter *extra);

    ScanImages m_Images;
    int64_t m_MatchAdvantage;
    int64_t m_Step;
    int64_t m_BackwardLength = 0;
};

bool DiffScanner::run(int64_t begin, int64_t startPosition, int64_t endPosition, DiffStreams *out)
{
    int64_t scan = begin;
    int64_t length = 0;
    int64_t position = 0;
    int64_t lastScan = begin;
    int64_t lastPosition = startPosition;
    int64_t lastOffset = startPosition - begin;
    while (scan < m_Images.newSize) {
        // Count how many bytes of the upcoming match already agree under the
        // previous alignment; a match that merely continues it is no reason
        // to start a new triple.
        int64_t oldScore = 0;
        int64_t scoreEnd = scan += length;
        for (; scan < m_Images.newSize; ++scan) {
            length = m_Images.longestMatchAt(scan, &position);
            for (; scoreEnd < scan + length; ++scoreEnd) {
                if (scoreEnd + lastOffset < m_Images.oldSize &&
                    m_Images.old[scoreEnd + lastOffset] == m_Images.next[scoreEnd])
                    ++oldScore;
            }
            if ((length == oldScore && length != 0) || length > oldScore + m_MatchAdvantage ||
                (length > kLongMatch && length > oldScore))
                break;
            // Inside a long match that does not beat the alignment, the next
            // searches mostly find its own tails, each at the cost of the
            // match length: skipping them keeps large images linear.
            int64_t following = scan + m_Step;
            if (length > kSkipLength)
                following = std::max(following, scan + length - kSkipLength);
            following = std::min(following, m_Images.newSize);
            for (int64_t p = scan; p < following && p < scoreEnd; ++p) {
                if (p + lastOffset < m_Images.oldSize &&
                    m_Images.old[p + lastOffset] == m_Images.next[p])
                    --oldScore;
            }
            scan = following - 1;
            scoreEnd = std::max(scoreEnd, following);
        }
        if (length == oldScore && scan != m_Images.newSize)
            continue;
        if (scan == m_Images.newSize && endPosition >= 0)
            position = endPosition;
        if (!emit(lastScan, lastPosition, scan, position,
                  scan == m_Images.newSize && endPosition < 0, &out->control, &out->diff,
                  &out->extra))
            return false;
        lastScan = scan - m_BackwardLength;
        lastPosition = position - m_BackwardLength;
        lastOffset = position - scan;
    }
    return true;
}

// Emits the triple that covers new[lastScan, scan - backward): the previous
// match extended forwards (diff bytes), then the unmatched rest (extra bytes);
// with seekUnused its seek is written as zero.
bool DiffScanner::emit(int64_t lastScan, int64_t lastPosition, int64_t scan, int64_t position,
                       bool seekUnused, ByteWriter *control, ByteWriter *diff, ByteWriter *extra)
{
    // Forward extension of the previous match: the length that keeps the
    // most agreeing bytes while at least half of them agree.
    int64_t forward = 0;
    {
        int64_t agreeing = 0;
        int64_t best = 0;
        for (int64_t i = 0; lastScan + i < scan && lastPosition + i < m_Images.oldSize;) {
            if (m_Images.old[lastPosition + i] == m_Images.next[lastScan + i])
                ++agreeing;
            ++i;
            if (agreeing * 2 - i > best * 2 - forward) {
                best = agreeing;
                forward = i;
            }
        }
    }
    // Backward extension of the new match, by the same rule.
    int64_t backward = 0;
    if (scan < m_Images.newSize) {
        int64_t agreeing = 0;
        int64_t best = 0;
        for (int64_t i = 1; scan >= lastScan + i && position >= i; ++i) {
            if (m_Images.old[position - i] == m_Images.next[scan - i])
                ++agreeing;
            if (agreeing * 2 - i > best * 2 - backward) {
                best = agreeing;
                backward = i;
            }
        }
    }
    // Where the two extensions overlap, split at the point that keeps the
    // most agreeing bytes.
    if (lastScan + forward > scan - backward) {
        const int64_t overlap = (lastScan + forward) - (scan - backward);
        int64_t score = 0;
        int64_t bestScore = 0;
        int64_t split = 0;
        for (int64_t i = 0; i < overlap; ++i) {
            if (m_Images.next[lastScan + forward - overlap + i] ==
                m_Images.old[lastPosition + forward - overlap + i])
                ++score;
            if (m_Images.next[scan - backward + i] == m_Images.old[position - backward + i])
                --score;
            if (score > bestScore) {
                bestScore = score;
                split = i + 1;
            }
        }
        forward += split - overlap;
        backward -= split;
    }
    m_BackwardLength = backward;

    if (!m_Images.writeDiffBytes(lastScan, lastPosition, forward, diff))
        return false;
    const int64_t extraLength = (scan - backward) - (lastScan + forward);
    if (!extra->Write(m_Images.next + lastScan + forward, static_cast<size_t>(extraLength)))
        return false;
    const int64_t seek = seekUnused ? 0 : (position - backward) - (lastPosition + forward);
    return writeTriple(control, forward, extraLength, seek);
}

// What a choice costs after compression, in sixteenths of a bit. The figures
// only rank the paths of one scan; the LZMA2 estimate ranks whole scans, so
// a few models are tried like the match advantages.
struct CostModel
{
    // A diff byte whose old byte agrees (zero) or differs.
    int64_t zeroDiff;
    int64_t otherDiff;
    int64_t extraByte;
    // A control triple, and the zero run it breaks in the diff stream.
    int64_t triple;
    // Search results shorter than this never become candidate alignments.
    int64_t minMatch;
    // How many bytes before its match an alignment is offered.
    int64_t lookback;
    // A differing byte whose diff value is among its alignment's last few.
    int64_t repeatDiff;
};
constexpr CostModel kCostModels[] = {
    {2, 128, 64, 560, 4, 16, 32},
    {2, 128, 80, 560, 5, 16, 32},
};
constexpr size_t kCostModelCount = sizeof(kCostModels) / sizeof(kCostModels[0]);

// A forward dynamic programme over the new image: each byte is covered
// either as a diff byte under one of a few candidate alignments (old offsets
// that searches found) or as an extra byte, and every change of alignment,
// and every return from extra bytes, costs a control triple. The cheapest
// path becomes the triples, so a short match that would cost two triples and
// break a zero run is not taken, while a long one is. Two bytes of trace per
// new byte let the path be read back.
class CostScanner
{
public:
    CostScanner(const ScanImages &images, const CostModel &model) : m_Images(images), m_Model(model)
    {
    }

    // Scans the whole new image into out; false when memory runs out.
    bool run(DiffStreams *out);

private:
    static constexpr int kSlots = 8;
    // The state index of extra bytes, after the slots.
    static constexpr int kExtra = kSlots;
    static constexpr int64_t kUnreachable = INT64_MAX / 4;
    // Differing bytes whose diff value is among the last few of their
    // alignment cost less: an address that moved repeats its diff bytes,
    // which the compressor finds again. The last four values of a slot are
    // kept in one word, most recent in the lowest byte, so that finding
    // and moving one is a few word operations on every byte of every slot.
    static constexpr int kRecent = 4;
    static_assert(kRecent == 4, "the recent values fill one 32-bit word");
    static_assert(kSlots == 8, "the cheapest slot is found by halving eight");

    // A slot that took a new alignment at byte at; previous is the offset it
    // held before, for reading the path back.
    struct Replacement
    {
        int64_t at;
        int64_t previous;
        int slot;
    };
    // A stretch of the path: bytes [start, end) as extra bytes or as diff
    // bytes under old offset offset.
    struct Segment
    {
        int64_t start;
        int64_t end;
        int64_t offset;
        bool extra;
    };

    // An alignment offered to the slots from byte at on.
    struct Candidate
    {
        int64_t at;
        int64_t offset;
    };

    // The alignments of the longest matches, searched where the previous
    // match ends, each offered a little before its match starts: the cheapest
    // entry may lie before the first agreeing byte.
    bool collect(NoThrowVector<Candidate> *candidates) const;
    bool trace(uint8_t *entered, uint16_t *sources, NoThrowVector<Replacement> *replacements,
               int64_t *offsets, int *last) const;
    bool readBack(uint8_t *entered, const uint16_t *sources,
                  const NoThrowVector<Replacement> &replacements, int64_t *offsets, int state,
                  NoThrowVector<Segment> *segments) const;
    bool write(const NoThrowVector<Segment> &segments, DiffStreams *out) const;

    ScanImages m_Images;
    CostModel m_Model;
};

bool CostScanner::run(DiffStreams *out)
{
    if (m_Images.newSize == 0)
        return true;
    const size_t n = static_cast<size_t>(m_Images.newSize);
    // Per byte: bit k of entered, slot k's alignment was entered by a new
    // triple at this byte; sources holds the cheapest state before the byte
    // (bits 0-3), the cheapest slot (bits 4-6) and whether the extra state
    // came from that slot (bit 7).
    std::unique_ptr<uint8_t[]> entered(new (std::nothrow) uint8_t[n]);
    std::unique_ptr<uint16_t[]> sources(new (std::nothrow) uint16_t[n]);
    NoThrowVector<Replacement> replacements(1024);
    NoThrowVector<Segment> segments(1024);
    int64_t offsets[kSlots];
    int last = kExtra;
    return entered && sources &&
           trace(entered.get(), sources.get(), &replacements, offsets, &last) &&
           readBack(entered.get(), sources.get(), replacements, offsets, last, &segments) &&
           write(segments, out);
}

bool CostScanner::collect(NoThrowVector<Candidate> *candidates) const
{
    for (int64_t i = 0; i < m_Images.newSize;) {
        int64_t position = 0;
        const int64_t length = m_Images.longestMatchAt(i, &position);
        if (length < m_Model.minMatch) {
            ++i;
            continue;
        }
        if (!candidates->push_back({std::max<int64_t>(0, i - m_Model.lookback), position - i}))
            return false;
        i += length;
    }
    return true;
}

bool CostScanner::trace(uint8_t *entered, uint16_t *sources,
                        NoThrowVector<Replacement> *replacements, int64_t *offsets, int *last) const
{
    int64_t cost[kSlots + 1];
    bool used[kSlots] = {};
    uint32_t recent[kSlots] = {};
    std::fill(cost, cost + kSlots + 1, kUnreachable);
    std::fill(offsets, offsets + kSlots, 0);
    // The apply starts at old position 0, so that alignment needs no triple
    // of its own.
    used[0] = true;
    cost[0] = 0;
    cost[kExtra] = 0;
    NoThrowVector<Candidate> candidates(1024);
    if (!collect(&candidates))
        return false;
    size_t next = 0;
    for (int64_t i = 0; i < m_Images.newSize; ++i) {
        // The cheapest slot, the lowest one among equals, found by halving
        // rather than by one chain of comparisons; the extra bytes' state
        // is the cheapest state unless a slot is cheaper still.
        int pairs[kSlots / 2];
        for (int k = 0; k < kSlots / 2; ++k)
            pairs[k] = cost[2 * k + 1] < cost[2 * k] ? 2 * k + 1 : 2 * k;
        const int low = cost[pairs[1]] < cost[pairs[0]] ? pairs[1] : pairs[0];
        const int high = cost[pairs[3]] < cost[pairs[2]] ? pairs[3] : pairs[2];
        const int bestSlot = cost[high] < cost[low] ? high : low;
        const int best = cost[bestSlot] < cost[kExtra] ? bestSlot : kExtra;
        uint8_t enteredBits = 0;
        for (; next < candidates.size() && candidates[next].at <= i; ++next) {
            const int64_t offset = candidates[next].offset;
            int victim = -1;
            bool present = false;
            for (int k = 0; k < kSlots; ++k) {
                present = present || (used[k] && offsets[k] == offset);
                if (k == best || k == bestSlot)
                    continue;
                if (victim < 0 || (used[victim] && (!used[k] || cost[k] > cost[victim])))
                    victim = k;
            }
            if (present)
                continue;
            if (!replacements->push_back({i, used[victim] ? offsets[victim] : INT64_MIN, victim}))
                return false;
            used[victim] = true;
            offsets[victim] = offset;
            recent[victim] = 0;
            cost[victim] = cost[best] + m_Model.triple;
            enteredBits |= uint8_t(1u << victim);
        }
        // Extra bytes follow the diff bytes of their own triple, so they are
        // entered from a slot without a triple.
        const bool fromSlot = cost[bestSlot] < cost[kExtra];
        cost[kExtra] =
            std::min(kUnreachable, (fromSlot ? cost[bestSlot] : cost[kExtra]) + m_Model.extraByte);
        const int64_t switched = cost[best] + m_Model.triple;
        const uint8_t byte = m_Images.next[i];
        for (int k = 0; k < kSlots; ++k) {
            if (!used[k])
                continue;
            int64_t c = cost[k];
            if (switched < c) {
                c = switched;
                enteredBits |= uint8_t(1u << k);
            }
            const int64_t at = i + offsets[k];
            if (at < 0 || at >= m_Images.oldSize) {
                cost[k] = kUnreachable;
                continue;
            }
            const uint8_t d = static_cast<uint8_t>(byte - m_Images.old[at]);
            const uint32_t seen = recent[k];
            // The lowest byte of seen equal to d: the lowest zero byte of
            // seen ^ d..d (bytes above a zero may be flagged falsely, the
            // lowest flag never is).
            const uint32_t z = seen ^ (uint32_t(d) * 0x01010101u);
            const uint32_t hit = (z - 0x01010101u) & ~z & 0x80808080u;
            const int64_t price = d == 0     ? m_Model.zeroDiff
                                  : hit != 0 ? m_Model.repeatDiff
                                             : m_Model.otherDiff;
            cost[k] = std::min(kUnreachable, c + price);
            // Most recent first: the values an address change repeats. The
            // value found (or the oldest) leaves, the ones before it move up.
            const unsigned found = hit != 0 ? unsigned(__builtin_ctz(hit)) >> 3 : kRecent - 1;
            const uint64_t below = (uint64_t(1) << (8 * found)) - 1;
            const uint64_t above = ~((uint64_t(1) << (8 * (found + 1))) - 1);
            const uint32_t moved =
                static_cast<uint32_t>((seen & above) | ((seen & below) << 8) | d);
            recent[k] = d == 0 ? seen : moved;
        }
        entered[i] = enteredBits;
        sources[i] = uint16_t(best | bestSlot << 4 | (fromSlot ? 1 << 7 : 0));
    }
    *last = kExtra;
    for (int k = 0; k < kSlots; ++k) {
        if (cost[k] < cost[*last])
            *last = k;
    }
    return true;
}

bool CostScanner::readBack(uint8_t *entered, const uint16_t *sources,
                           const NoThrowVector<Replacement> &replacements, int64_t *offsets,
                           int state, NoThrowVector<Segment> *segments) const
{
    size_t undone = replacements.size();
    int64_t end = m_Images.newSize;
    for (int64_t i = m_Images.newSize - 1; i >= 0; --i) {
        // The slots' alignments as they were at byte i.
        while (undone > 0 && replacements[undone - 1].at > i) {
            --undone;
            offsets[replacements[undone].slot] = replacements[undone].previous;
        }
        int previous = state;
        bool starts = i == 0;
        if (state == kExtra) {
            if (sources[i] >> 7 & 1)
                previous = sources[i] >> 4 & 7;
        } else if (entered[i] >> state & 1) {
            previous = sources[i] & 15;
            starts = true;
        }
        starts = starts || previous != state;
        if (starts) {
            if (!segments->push_back(
                    {i, end, state == kExtra ? 0 : offsets[state], state == kExtra}))
                return false;
            end = i;
        }
        state = previous;
    }
    return true;
}

// Writes the path's segments, last first in segments, as triples: each
// triple is one alignment's diff bytes (possibly none) and the extra bytes
// after them, and its seek reaches the next alignment's old start.
bool CostScanner::write(const NoThrowVector<Segment> &segments, DiffStreams *out) const
{
    bool pending = false;
    int64_t x = 0;
    int64_t y = 0;
    int64_t from = 0;
    auto flush = [&](int64_t target) {
        return writeTriple(&out->control, x, y, target - (from + x));
    };
    for (size_t s = segments.size(); s-- > 0;) {
        const Segment &segment = segments[s];
        const int64_t length = segment.end - segment.start;
        if (segment.extra) {
            if (!pending) {
                pending = true;
                x = y = from = 0;
            }
            y += length;
            if (!out->extra.Write(m_Images.next + segment.start, static_cast<size_t>(length)))
                return false;
            continue;
        }
        const int64_t target = segment.start + segment.offset;
        // The first triple starts at old position 0.
        if (pending ? !flush(target) : (target != 0 && !flush(target)))
            return false;
        pending = true;
        x = length;
        y = 0;
        from = target;
        if (!m_Images.writeDiffBytes(segment.start, target, length, &out->diff))
            return false;
    }
    return !pending || flush(from + x);
}

bool writePlainBody(ByteWriter *control, ByteWriter *diff, ByteWriter *extra, ByteWriter *out)
{
    return out->Reserve(control->length() + diff->length() + extra->length() + 15) &&
           out->WriteVarSize(control->length()) && out->WriteVarSize(diff->length()) &&
           out->WriteVarSize(extra->length()) && out->AppendAndRelease(control) &&
           out->AppendAndRelease(diff) && out->AppendAndRelease(extra);
}

// What the three streams take after a quick LZMA2 pass over them back to
// back, as the ensemble and package formats store them; UINT64_MAX when the
// encoder fails. Only the ranking of scans matters, so a fast setting does.
uint64_t estimateCompressedSize(const DiffStreams &streams, uint32_t preset = kEstimatePreset)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset))
        return UINT64_MAX;
    options.lc = 0;
    options.pb = 0;
    const uint64_t total =
        streams.control.length() + streams.diff.length() + streams.extra.length();
    options.dict_size = static_cast<uint32_t>(
        std::min<uint64_t>(options.dict_size, std::max<uint64_t>(total, 4096)));
    PooledLzmaEncoder encoder(options);
    if (!encoder.started())
        return UINT64_MAX;
    lzma_stream &stream = *encoder.stream();
    uint8_t sink[1 << 16];
    const ByteWriter *parts[] = {&streams.control, &streams.diff, &streams.extra};
    lzma_ret result = LZMA_OK;
    for (size_t i = 0; i < 3 && result == LZMA_OK; ++i) {
        stream.next_in = parts[i]->data();
        stream.avail_in = static_cast<size_t>(parts[i]->length());
        const lzma_action action = i == 2 ? LZMA_FINISH : LZMA_RUN;
        // liblzma reports a second call without progress as an error.
        if (action == LZMA_RUN && stream.avail_in == 0)
            continue;
        do {
            stream.next_out = sink;
            stream.avail_out = sizeof(sink);
            result = lzma_code(&stream, action);
        } while (result == LZMA_OK && (stream.avail_in != 0 || action == LZMA_FINISH));
    }
    return result == LZMA_STREAM_END ? stream.total_out : UINT64_MAX;
}

// Scans the new image with the first advantage and the given search step,
// in parts shared out between both cores: each part starts its own alignment
// at the old position proportional to its start, and the part before it
// ends with a seek there, so the parts' streams joined are one diff. Each
// joint costs a triple. With a second step, each part is scanned with both
// and keeps the streams that compress smaller; the parts' ends do not depend
// on how they were scanned, so the choices are independent.
bool scanInParts(const ScanImages &images, size_t count, int64_t step, DiffStreams *out,
                 int64_t secondStep = 0)
{
    const int64_t oldSize = images.oldSize;
    const int64_t newSize = images.newSize;
    count = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(int64_t(count), newSize)));
    std::vector<int64_t> begins(count + 1);
    std::vector<int64_t> positions(count + 1);
    std::vector<DiffStreams> parts(count);
    std::unique_ptr<bool[]> made(new (std::nothrow) bool[count]());
    if (!made)
        return false;
    for (size_t i = 0; i < count; ++i) {
        begins[i] = newSize / int64_t(count) * int64_t(i);
        // Sizes are below 2^31, so the product stays far inside 64 bits.
        positions[i] = newSize == 0 ? 0 : begins[i] * oldSize / newSize;
    }
    begins[count] = newSize;
    auto scan = [&](size_t i) {
        ScanImages part = images;
        part.newSize = begins[i + 1];
        const int64_t end = i + 1 < count ? positions[i + 1] : -1;
        DiffScanner scanner(part, kMatchAdvantages[0], step);
        made[i] = scanner.run(begins[i], positions[i], end, &parts[i]);
        if (!made[i] || secondStep == 0)
            return;
        DiffStreams second;
        DiffScanner secondScanner(part, kMatchAdvantages[0], secondStep);
        if (secondScanner.run(begins[i], positions[i], end, &second) &&
            estimateCompressedSize(second, kLargeEstimatePreset) <
                estimateCompressedSize(parts[i], kLargeEstimatePreset))
            parts[i] = std::move(second);
    };
    // Parts differ in cost several times over, so each core takes the next
    // part left as it finishes one.
    std::atomic<size_t> next{0};
    RunOnBothCores(2, [&](size_t) {
        for (size_t i = next++; i < count; i = next++)
            scan(i);
    });
    uint64_t totals[3] = {};
    for (const DiffStreams &part : parts) {
        totals[0] += part.control.length();
        totals[1] += part.diff.length();
        totals[2] += part.extra.length();
    }
    if (!out->control.Reserve(totals[0]) || !out->diff.Reserve(totals[1]) ||
        !out->extra.Reserve(totals[2]))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!made[i] || !out->control.AppendAndRelease(&parts[i].control) ||
            !out->diff.AppendAndRelease(&parts[i].diff) ||
            !out->extra.AppendAndRelease(&parts[i].extra))
            return false;
    }
    return true;
}

constexpr size_t kScanCount = kSmallAdvantageCount + kCostModelCount;
// A first scan whose streams compress to less than this fraction of the new
// image (the final diff from reformed elements, nearly all zero diff bytes)
// is kept without trying the others: they have a few bytes to gain at most.
constexpr uint64_t kSettledFraction = 4096;

// Runs scan number i: the greedy scans by match advantage, then the cost
// models. False when memory runs out.
bool runScan(size_t i, const ScanImages &images, DiffStreams *out)
{
    if (i < kSmallAdvantageCount) {
        DiffScanner scanner(images, kMatchAdvantages[kFirstSmallAdvantage + i]);
        return scanner.run(out);
    }
    CostScanner scanner(images, kCostModels[i - kSmallAdvantageCount]);
    return scanner.run(out);
}

// One scan made before scanSmallest runs, with its estimate.
struct MadeScan
{
    size_t scan = kScanCount;
    DiffStreams streams;
    uint64_t cost = UINT64_MAX;
};

// Scans the new image once per match advantage and once per cost model on
// both cores, and keeps the streams that compress smallest. A scan already
// made (premade, which it consumes) is not run again.
bool scanSmallest(const ScanImages &images, DiffStreams *best, MadeScan *premade = nullptr)
{
    constexpr size_t count = kScanCount;
    DiffStreams trials[count];
    uint64_t costs[count];
    bool made[count] = {};
    auto scan = [&](size_t i) {
        made[i] = runScan(i, images, &trials[i]);
        costs[i] = made[i] ? estimateCompressedSize(trials[i]) : UINT64_MAX;
    };
    const size_t skipped = premade ? premade->scan : count;
    if (skipped < count) {
        trials[skipped] = std::move(premade->streams);
        costs[skipped] = premade->cost;
        made[skipped] = costs[skipped] != UINT64_MAX;
    }
    if (skipped != 0)
        scan(0);
    if (made[0] && costs[0] <= static_cast<uint64_t>(images.newSize) / kSettledFraction) {
        *best = std::move(trials[0]);
        return true;
    }
    size_t rest[count];
    size_t restCount = 0;
    for (size_t i = 1; i < count; ++i) {
        if (i != skipped)
            rest[restCount++] = i;
    }
    RunOnBothCores(restCount, [&](size_t i) { scan(rest[i]); });

    size_t chosen = count;
    for (size_t i = 0; i < count; ++i) {
        if (made[i] && (chosen == count || costs[i] < costs[chosen]))
            chosen = i;
    }
    if (chosen == count)
        return false;
    *best = std::move(trials[chosen]);
    return true;
}

// The suffix array of old[searchBegin, oldSize) (with a leading entry for
// the empty suffix) and its prefix index.
struct OldIndex
{
    std::unique_ptr<int32_t[]> suffixes;
    PrefixIndex prefixes;

    // False when memory runs out.
    bool build(const uint8_t *searchStart, int64_t searched)
    {
        suffixes.reset(new (std::nothrow) int32_t[searched + 1]);
        if (!suffixes ||
            !BuildSuffixArray(searchStart, static_cast<int32_t>(searched), suffixes.get() + 1)) {
            LogError("unable to allocate suffix array");
            return false;
        }
        suffixes[0] = static_cast<int32_t>(searched);
        if (!prefixes.build(searchStart, searched, suffixes.get())) {
            LogError("unable to allocate suffix array");
            return false;
        }
        return true;
    }

    // This index as the range of old it was built for.
    SearchRange range(int64_t begin, int64_t end) const
    {
        SearchRange searched;
        searched.begin = begin;
        searched.end = end;
        searched.suffixes = suffixes.get();
        searched.prefixes = &prefixes;
        return searched;
    }

    ScanImages images(const ByteReader &oldBytes, const ByteReader &newBytes,
                      int64_t searchBegin) const
    {
        ScanImages images;
        images.old = oldBytes.start();
        images.oldSize = static_cast<int64_t>(oldBytes.length());
        images.next = newBytes.start();
        images.newSize = static_cast<int64_t>(newBytes.length());
        images.search = range(searchBegin, images.oldSize);
        return images;
    }
};

// The streams of the diff from old to new, matches searched in
// old[searchBegin, end): by the one scan onlyScan when it names one; else
// scanned with every advantage and cost model when parts is 0 and the new
// image is small, otherwise in parts with the given search steps (kScanParts
// and both large-image steps when parts is 0).
bool createStreams(const ByteReader &oldBytes, const ByteReader &newBytes, size_t parts,
                   int64_t step, DiffStreams *streams, size_t onlyScan = kScanCount,
                   int64_t searchBegin = 0, int64_t secondStep = 0)
{
    const int64_t oldSize = static_cast<int64_t>(oldBytes.length());
    const int64_t newSize = static_cast<int64_t>(newBytes.length());
    OldIndex index;
    if (!index.build(oldBytes.start() + searchBegin, oldSize - searchBegin))
        return false;
    const ScanImages images = index.images(oldBytes, newBytes, searchBegin);
    if (onlyScan < kScanCount)
        return runScan(onlyScan, images, streams);
    if (parts == 0 && newSize <= kLargeDiffImage)
        return scanSmallest(images, streams);
    if (parts == 0)
        return scanInParts(images, kScanParts, kLargeImageStep, streams, kLargeImageLongStep);
    return scanInParts(images, parts, step, streams, secondStep);
}

// Takes all remaining bytes of both readers, refusing images of 2 GiB.
bool takeImages(ByteReader *oldImage, ByteReader *newImage, ByteReader *oldBytes,
                ByteReader *newBytes)
{
    if (oldImage->remaining() >= kMaxImageSize) {
        LogError(" old stream too large");
        return false;
    }
    if (newImage->remaining() >= kMaxImageSize) {
        LogError(" new stream too large");
        return false;
    }
    if (!oldImage->TakeSlice(oldImage->remaining(), oldBytes)) {
        LogError("error in old_stream size");
        return false;
    }
    if (!newImage->TakeSlice(newImage->remaining(), newBytes)) {
        LogError("error in new_stream size");
        return false;
    }
    return true;
}

// Appends the diff of method 0 without header: method, new size, streams.
bool writeUncompressedDiff(const ByteReader &newBytes, DiffStreams *streams, ByteWriter *out)
{
    return out->WriteByte(DIFF_UNCOMPRESSED) && out->WriteVarSize(newBytes.length()) &&
           writePlainBody(&streams->control, &streams->diff, &streams->extra, out);
}

} // namespace

bool CreateBinaryDiff(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out, bool withHeader,
                      uint8_t method)
{
    if (method >= kDiffMethodCount) {
        LogError("Invalid compression method");
        return false;
    }
    ByteReader oldBytes;
    ByteReader newBytes;
    DiffStreams streams;
    if (!takeImages(oldImage, newImage, &oldBytes, &newBytes) ||
        !createStreams(oldBytes, newBytes, 0, 1, &streams))
        return false;
    const int64_t newSize = static_cast<int64_t>(newBytes.length());

    if (withHeader) {
        if (!out->Write(kDiffMagic, kDiffMagicSize) ||
            !out->WriteVarUint32(Checksum32(newBytes.start(), newBytes.length())))
            return false;
    }
    if (!out->WriteByte(method) || !out->WriteVarSize(static_cast<uint64_t>(newSize)))
        return false;
    switch (method) {
    case DIFF_UNCOMPRESSED:
        return writePlainBody(&streams.control, &streams.diff, &streams.extra, out);
    case DIFF_EACH_STREAM_LZMA2:
        return out->WriteLzma2(streams.control.data(), streams.control.length()) &&
               out->WriteLzma2(streams.diff.data(), streams.diff.length()) &&
               out->WriteLzma2(streams.extra.data(), streams.extra.length());
    default: {
        ByteWriter body;
        return writePlainBody(&streams.control, &streams.diff, &streams.extra, &body) &&
               out->WriteLzma2(body.data(), body.length());
    }
    }
}

bool CreateBinaryDiffInParts(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                             size_t parts, int64_t step, int64_t secondStep)
{
    ByteReader oldBytes;
    ByteReader newBytes;
    DiffStreams streams;
    return parts > 0 && step > 0 && secondStep >= 0 &&
           takeImages(oldImage, newImage, &oldBytes, &newBytes) &&
           createStreams(oldBytes, newBytes, parts, step, &streams, kScanCount, 0, secondStep) &&
           writeUncompressedDiff(newBytes, &streams, out);
}

bool CreateBinaryDiffSearchingFrom(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                                   size_t searchBegin)
{
    ByteReader oldBytes;
    ByteReader newBytes;
    DiffStreams streams;
    return takeImages(oldImage, newImage, &oldBytes, &newBytes) &&
           searchBegin <= oldBytes.length() &&
           createStreams(oldBytes, newBytes, 0, 1, &streams, kScanCount,
                         static_cast<int64_t>(searchBegin)) &&
           writeUncompressedDiff(newBytes, &streams, out);
}

bool CreateAlignedBinaryDiff(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                             size_t oldStart)
{
    ByteReader oldBytes;
    ByteReader newBytes;
    if (!takeImages(oldImage, newImage, &oldBytes, &newBytes) || oldStart > oldBytes.length() ||
        newBytes.length() > oldBytes.length() - oldStart)
        return false;
    const int64_t newSize = static_cast<int64_t>(newBytes.length());
    const int64_t start = static_cast<int64_t>(oldStart);
    DiffStreams streams;
    if (newSize > 0) {
        ScanImages images = {};
        images.old = oldBytes.start();
        images.oldSize = static_cast<int64_t>(oldBytes.length());
        images.next = newBytes.start();
        images.newSize = newSize;
        // The apply starts at old position 0: a first triple of no bytes
        // seeks to the alignment.
        if ((start != 0 && !writeTriple(&streams.control, 0, 0, start)) ||
            !images.writeDiffBytes(0, start, newSize, &streams.diff) ||
            !writeTriple(&streams.control, newSize, 0, 0))
            return false;
    }
    return writeUncompressedDiff(newBytes, &streams, out);
}

bool CreateBinaryDiffAfterAlignedPrefix(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                                        size_t oldStart, size_t prefix, bool searchBefore)
{
    ByteReader oldBytes;
    ByteReader newBytes;
    if (!takeImages(oldImage, newImage, &oldBytes, &newBytes) || oldStart > oldBytes.length() ||
        prefix > oldBytes.length() - oldStart || prefix > newBytes.length() ||
        static_cast<int64_t>(newBytes.length()) > kLargeDiffImage)
        return false;
    const int64_t oldSize = static_cast<int64_t>(oldBytes.length());
    const int64_t newSize = static_cast<int64_t>(newBytes.length());
    const int64_t start = static_cast<int64_t>(oldStart);
    const int64_t aligned = static_cast<int64_t>(prefix);
    ScanImages images = {};
    images.old = oldBytes.start();
    images.oldSize = oldSize;
    images.next = newBytes.start();
    images.newSize = newSize;
    DiffStreams streams;
    // The prefix: a first triple of no bytes seeks to the alignment, the
    // second holds the prefix's diff bytes and seeks back to old position
    // 0, where the scan of the rest starts as the apply's does (zero when
    // nothing follows: the apply never uses the last seek).
    const bool rest = aligned < newSize;
    if ((start != 0 && !writeTriple(&streams.control, 0, 0, start)) ||
        !images.writeDiffBytes(0, start, aligned, &streams.diff) ||
        !writeTriple(&streams.control, aligned, 0, rest ? -(start + aligned) : 0))
        return false;
    if (rest) {
        // The rest is scanned against what old holds before the alignment
        // (when asked) and after the prefix's old bytes.
        OldIndex before;
        OldIndex after;
        const int64_t afterBegin = start + aligned;
        if ((searchBefore && !before.build(oldBytes.start(), start)) ||
            !after.build(oldBytes.start() + afterBegin, oldSize - afterBegin))
            return false;
        images.next = newBytes.start() + aligned;
        images.newSize = newSize - aligned;
        images.search = after.range(afterBegin, oldSize);
        if (searchBefore) {
            images.also = images.search;
            images.search = before.range(0, start);
        }
        DiffStreams scanned;
        if (!scanSmallest(images, &scanned) ||
            !streams.control.AppendAndRelease(&scanned.control) ||
            !streams.diff.AppendAndRelease(&scanned.diff) ||
            !streams.extra.AppendAndRelease(&scanned.extra))
            return false;
    }
    return writeUncompressedDiff(newBytes, &streams, out);
}

size_t BinaryDiffScanCount()
{
    return kScanCount;
}

size_t BinaryDiffWeighedScan()
{
    return kSmallAdvantageCount;
}

bool CreateBinaryDiffWithScan(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                              size_t scan)
{
    ByteReader oldBytes;
    ByteReader newBytes;
    DiffStreams streams;
    return scan < kScanCount && takeImages(oldImage, newImage, &oldBytes, &newBytes) &&
           createStreams(oldBytes, newBytes, 0, 1, &streams, scan) &&
           writeUncompressedDiff(newBytes, &streams, out);
}

struct BinaryDiffDraft::State
{
    ByteReader oldBytes;
    ByteReader newBytes;
    OldIndex index;
    MadeScan made;
};

BinaryDiffDraft::BinaryDiffDraft() = default;
BinaryDiffDraft::~BinaryDiffDraft() = default;

bool BinaryDiffDraft::Begin(const uint8_t *old, size_t oldLength, const uint8_t *next,
                            size_t newLength, size_t scan)
{
    m_State.reset();
    if (scan >= kScanCount)
        return false;
    std::unique_ptr<State> state(new (std::nothrow) State);
    ByteReader oldImage(old, oldLength);
    ByteReader newImage(next, newLength);
    if (!state || !takeImages(&oldImage, &newImage, &state->oldBytes, &state->newBytes) ||
        static_cast<int64_t>(state->newBytes.length()) > kLargeDiffImage ||
        !state->index.build(state->oldBytes.start(),
                            static_cast<int64_t>(state->oldBytes.length())))
        return false;
    const ScanImages images = state->index.images(state->oldBytes, state->newBytes, 0);
    if (!runScan(scan, images, &state->made.streams))
        return false;
    state->made.scan = scan;
    state->made.cost = estimateCompressedSize(state->made.streams);
    if (state->made.cost == UINT64_MAX)
        return false;
    m_State = std::move(state);
    return true;
}

uint64_t BinaryDiffDraft::Estimate() const
{
    return m_State ? m_State->made.cost : UINT64_MAX;
}

bool BinaryDiffDraft::Finish(const uint8_t *old, size_t oldLength, ByteWriter *out)
{
    std::unique_ptr<State> state = std::move(m_State);
    // An empty old image may come as a null pointer, which memcmp must not see.
    if (!state || oldLength != state->oldBytes.length() ||
        (oldLength != 0 && std::memcmp(old, state->oldBytes.start(), oldLength) != 0))
        return false;
    DiffStreams streams;
    const ScanImages images = state->index.images(state->oldBytes, state->newBytes, 0);
    return scanSmallest(images, &streams, &state->made) &&
           writeUncompressedDiff(state->newBytes, &streams, out);
}

struct BinaryDiffIndex::State
{
    ByteReader oldBytes;
    OldIndex index;
};

BinaryDiffIndex::BinaryDiffIndex() = default;
BinaryDiffIndex::~BinaryDiffIndex() = default;

bool BinaryDiffIndex::Build(const uint8_t *old, size_t oldLength)
{
    m_State.reset();
    if (oldLength >= kMaxImageSize)
        return false;
    std::unique_ptr<State> state(new (std::nothrow) State);
    if (!state)
        return false;
    state->oldBytes = ByteReader(old, oldLength);
    if (!state->index.build(old, static_cast<int64_t>(oldLength)))
        return false;
    m_State = std::move(state);
    return true;
}

bool BinaryDiffIndex::Diff(const uint8_t *next, size_t newLength, ByteWriter *out) const
{
    if (!m_State || newLength >= kMaxImageSize)
        return false;
    const ByteReader newBytes(next, newLength);
    const ScanImages images = m_State->index.images(m_State->oldBytes, newBytes, 0);
    DiffStreams streams;
    const bool scanned =
        images.newSize <= kLargeDiffImage
            ? scanSmallest(images, &streams)
            : scanInParts(images, kScanParts, kLargeImageStep, &streams, kLargeImageLongStep);
    return scanned && writeUncompressedDiff(newBytes, &streams, out);
}

} // namespace ovpatch
