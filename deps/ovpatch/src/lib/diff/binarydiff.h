#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "streams.h"

// The binary diff turns an old byte image into a new one through control
// triples (x, y, z): add x diff bytes to x old bytes, append y extra bytes,
// then move the old position by x + z. Layout:
//   ["OVDIFF10" + varint Checksum32(new)]  only with header
//   method byte (0, 1 or 2), varint new size, body
// Body of method 0: varint lengths of control, diff and extra, then the three
// streams back to back; method 1: control, diff and extra as three LZMA2
// blocks; method 2: the method-0 body as one LZMA2 block.
namespace ovpatch {

// New images above this size take the large-image path of diff creation:
// one scan in parts on both cores instead of several scans of which the
// smallest is kept.
constexpr int64_t kLargeDiffImage = int64_t(64) << 20;

// Applies the diff at patch's cursor to the old image (oldImage's cursor to
// its end; not advanced) and appends the result to newImage, which should be
// empty. The patch reader is advanced past what was read. Returns false on
// any corruption; newImage then holds a partial image the caller discards.
bool ApplyBinaryDiff(const ByteReader &oldImage, ByteReader *patch, ByteWriter *newImage,
                     bool withHeader);

// Takes the new image of ApplyBinaryDiffTo in order, a piece at a time.
class DiffOutput
{
public:
    virtual ~DiffOutput() = default;
    // False stops the apply, which then fails.
    virtual bool Consume(const uint8_t *data, size_t n) = 0;
};

// Like ApplyBinaryDiff without header, but the new image goes to output in
// pieces of a few hundred KiB as it is made, so it is never held whole. On
// failure output may have taken part of an image.
bool ApplyBinaryDiffTo(const ByteReader &oldImage, ByteReader *patch, DiffOutput *output);

// ApplyBinaryDiff without header and ApplyBinaryDiffTo over an old image in
// two pieces: oldFirst's remaining bytes followed by oldSecond's, as if
// they were one. A large old piece is then read where it lies (a mapped
// file) instead of being copied in front of the other.
bool ApplyBinaryDiff(const ByteReader &oldFirst, const ByteReader &oldSecond, ByteReader *patch,
                     ByteWriter *newImage);
bool ApplyBinaryDiffTo(const ByteReader &oldFirst, const ByteReader &oldSecond, ByteReader *patch,
                       DiffOutput *output);

// Creates a diff from all remaining bytes of oldImage to all remaining bytes
// of newImage (both are consumed) and appends it to out. Images must be
// smaller than 2 GiB; method is 0, 1 or 2.
bool CreateBinaryDiff(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out, bool withHeader,
                      uint8_t method);

// Like CreateBinaryDiff without header and with method 0, but the new image
// is scanned in the given number of parts, each from its own alignment, and
// where no match beats the alignment it searches again step bytes further
// on, as CreateBinaryDiff does on both cores for new images above 64 MiB.
// With a second step, each part is also scanned with it and keeps the
// streams that a fast LZMA2 pass makes smaller, as large images do.
bool CreateBinaryDiffInParts(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                             size_t parts, int64_t step = 1, int64_t secondStep = 0);

// Like CreateBinaryDiff without header and with method 0, but matches are
// searched in the old image from searchBegin on only, which spares the
// suffix sort of the bytes before it; the diff may still copy from them
// where its alignment runs there.
bool CreateBinaryDiffSearchingFrom(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                                   size_t searchBegin);

// Like CreateBinaryDiffSearchingFrom, but without any search: every new
// byte is a diff byte against the old byte oldStart places further on, as
// suits a new image that old holds from oldStart on, or nearly. False when
// the new image reaches past the old one's end from there.
bool CreateAlignedBinaryDiff(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                             size_t oldStart);
// Like CreateBinaryDiffSearchingFrom, for a new image whose first prefix
// bytes old holds from oldStart on, or nearly: those are diff bytes against
// them without any search, and only the rest of the new image is scanned,
// with matches searched in old after those bytes and, with searchBefore,
// in old before oldStart. The new image must be at most kLargeDiffImage.
bool CreateBinaryDiffAfterAlignedPrefix(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                                        size_t oldStart, size_t prefix, bool searchBefore);
// How many scans CreateBinaryDiff tries on an image of up to 64 MiB before
// it keeps the one whose streams compress smallest (only the first where
// its streams come out nearly empty).
size_t BinaryDiffScanCount();

// The number of the first scan (below BinaryDiffScanCount()) that weighs
// its choices by what they cost after compression: a quick stand-in for
// the kept diff, whose size its streams' size tracks closely on
// executables.
size_t BinaryDiffWeighedScan();

// Like CreateBinaryDiffInParts, but the whole new image is scanned by scan
// number scan alone (below BinaryDiffScanCount()), whichever CreateBinaryDiff
// would keep: every scan must make a diff that applies exactly.
bool CreateBinaryDiffWithScan(ByteReader *oldImage, ByteReader *newImage, ByteWriter *out,
                              size_t scan);

// A diff begun with one scan and finished later: the old image's suffix sort
// and that scan, which also give a quick estimate of the diff's compressed
// size, are kept so that the whole diff costs neither again. Both images
// must stay in place until Finish.
class BinaryDiffDraft
{
public:
    BinaryDiffDraft();
    ~BinaryDiffDraft();
    BinaryDiffDraft(const BinaryDiffDraft &) = delete;
    BinaryDiffDraft &operator=(const BinaryDiffDraft &) = delete;

    // Indexes old and runs scan number scan (below BinaryDiffScanCount())
    // over new, which must be at most kLargeDiffImage; false when memory
    // runs out or the arguments are out of range.
    bool Begin(const uint8_t *old, size_t oldLength, const uint8_t *next, size_t newLength,
               size_t scan);
    // What the begun scan's streams take after a fast LZMA2 pass, the figure
    // CreateBinaryDiff ranks scans by; UINT64_MAX before a successful Begin.
    uint64_t Estimate() const;
    // Appends what CreateBinaryDiffSearchingFrom(old, new, out, 0) appends,
    // byte for byte; old may be a copy of the begun old image (anything
    // else fails). Ends the draft.
    bool Finish(const uint8_t *old, size_t oldLength, ByteWriter *out);

private:
    struct State;
    std::unique_ptr<State> m_State;
};

// The index of an old image (its suffix sort and prefix tables), built
// ahead of the diff that searches it, so that a maker can sort the old image
// on one core while the other still works out the new image. The old image
// must stay in place until the index is destroyed.
class BinaryDiffIndex
{
public:
    BinaryDiffIndex();
    ~BinaryDiffIndex();
    BinaryDiffIndex(const BinaryDiffIndex &) = delete;
    BinaryDiffIndex &operator=(const BinaryDiffIndex &) = delete;

    // Indexes old, which must be smaller than 2 GiB; false when memory runs
    // out or it is too large.
    bool Build(const uint8_t *old, size_t oldLength);
    // Appends what CreateBinaryDiff(old, new, out, false, DIFF_UNCOMPRESSED)
    // appends, byte for byte; false before a successful Build.
    bool Diff(const uint8_t *next, size_t newLength, ByteWriter *out) const;

private:
    struct State;
    std::unique_ptr<State> m_State;
};

} // namespace ovpatch
