#include <algorithm>
#include <cstring>

#include "binarydiff.h"
#include "enginelog.h"

namespace ovpatch {

namespace {

struct DiffStreams
{
    ByteReader control;
    ByteReader diff;
    ByteReader extra;
};

// The uncompressed body: three lengths, then the three streams back to back.
bool readPlainBody(ByteReader *body, DiffStreams *streams)
{
    uint32_t controlLength = 0;
    uint32_t diffLength = 0;
    uint32_t extraLength = 0;
    return body->ReadVarUint32(&controlLength) && body->ReadVarUint32(&diffLength) &&
           body->ReadVarUint32(&extraLength) && body->TakeSlice(controlLength, &streams->control) &&
           body->TakeSlice(diffLength, &streams->diff) &&
           body->TakeSlice(extraLength, &streams->extra);
}

// dest[i] += source[i] (mod 256) for i < n, eight bytes at a time: the sum
// of the low seven bits cannot carry into the next byte, and the top bit of
// each byte is their sum's top bit plus the two top bits, which is an XOR.
void AddBytes(uint8_t *dest, const uint8_t *source, size_t n)
{
    constexpr uint64_t kTopBits = 0x8080808080808080ull;
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t a = 0, b = 0;
        std::memcpy(&a, dest + i, 8);
        std::memcpy(&b, source + i, 8);
        const uint64_t sum = ((a & ~kTopBits) + (b & ~kTopBits)) ^ ((a ^ b) & kTopBits);
        std::memcpy(dest + i, &sum, 8);
    }
    for (; i < n; ++i)
        dest[i] = static_cast<uint8_t>(dest[i] + source[i]);
}

// Where the triples' bytes go: the whole new image into one writer, or,
// given an output, a piece at a time through a reused buffer.
class TripleSink
{
public:
    TripleSink(ByteWriter *image, DiffOutput *output) : m_Image(image), m_Output(output) {}

    // Appends n diff bytes plus n old bytes, or n extra bytes when old is null.
    bool Append(const uint8_t *bytes, const uint8_t *old, size_t n)
    {
        while (n > 0) {
            const size_t piece = m_Output ? std::min(n, kPieceBytes) : n;
            if (!m_Image->Write(bytes, piece))
                return false;
            if (old) {
                AddBytes(m_Image->data() + m_Image->length() - piece, old, piece);
                old += piece;
            }
            bytes += piece;
            n -= piece;
            if (m_Output && m_Image->length() >= kPieceBytes && !Flush())
                return false;
        }
        return true;
    }

    bool Flush()
    {
        if (!m_Output || m_Image->length() == 0)
            return true;
        if (!m_Output->Consume(m_Image->data(), static_cast<size_t>(m_Image->length())))
            return false;
        m_Image->Truncate(0);
        return true;
    }

private:
    // Small enough to stay in the processor's cache between flushes.
    static constexpr size_t kPieceBytes = size_t(256) << 10;

    ByteWriter *m_Image;
    DiffOutput *m_Output;
};

// The old image as the triples address it: first's remaining bytes, then
// second's.
class OldImage
{
public:
    OldImage(const ByteReader &first, const ByteReader &second)
        : m_First(first.cursor()), m_FirstLength(first.remaining()), m_Second(second.cursor()),
          m_Length(static_cast<int64_t>(first.remaining() + second.remaining()))
    {
    }
    int64_t length() const { return m_Length; }

    // Appends n diff bytes plus the n old bytes from position on, which
    // lie within the image, across the joint where they span it.
    bool AppendTo(TripleSink *sink, const uint8_t *diff, size_t position, size_t n) const
    {
        if (position < m_FirstLength) {
            const size_t k = std::min(n, m_FirstLength - position);
            if (!sink->Append(diff, m_First + position, k))
                return false;
            diff += k;
            position += k;
            n -= k;
        }
        return n == 0 || sink->Append(diff, m_Second + (position - m_FirstLength), n);
    }

private:
    const uint8_t *m_First;
    size_t m_FirstLength;
    const uint8_t *m_Second;
    int64_t m_Length;
};

bool applyDiff(const OldImage &oldImage, ByteReader *patch, ByteWriter *newImage,
               DiffOutput *output, bool withHeader)
{
    uint32_t expectedChecksum = 0;
    if (withHeader) {
        char magic[kDiffMagicSize];
        if (!patch->Read(magic, sizeof(magic)) ||
            std::memcmp(magic, kDiffMagic, kDiffMagicSize) != 0) {
            LogError("Corrupt patch header");
            return false;
        }
        if (!patch->ReadVarUint32(&expectedChecksum)) {
            LogError("Could not read crc");
            return false;
        }
    }
    uint8_t method = 0;
    if (!patch->ReadByte(&method))
        return false;
    if (method >= kDiffMethodCount) {
        LogError("Invalid compression method");
        return false;
    }
    uint32_t newSize = 0;
    if (!patch->ReadVarUint32(&newSize))
        return false;

    // Decoded LZMA2 buffers; the streams below may point into them.
    ByteWriter control, diff, extra, body;
    DiffStreams streams;
    if (method == DIFF_EACH_STREAM_LZMA2) {
        if (!patch->ReadLzma2(&control) || !patch->ReadLzma2(&diff) || !patch->ReadLzma2(&extra))
            return false;
        streams.control.Init(control.data(), control.length());
        streams.diff.Init(diff.data(), diff.length());
        streams.extra.Init(extra.data(), extra.length());
    } else if (method == DIFF_BODY_LZMA2) {
        if (!patch->ReadLzma2(&body))
            return false;
        ByteReader decoded(body.data(), body.length());
        if (!readPlainBody(&decoded, &streams))
            return false;
    } else if (!readPlainBody(patch, &streams)) {
        return false;
    }

    // Every new byte comes from exactly one diff or extra byte, so a size
    // the streams cannot back is corrupt; checking it first keeps a hostile
    // size field from reserving memory.
    if (newSize > static_cast<uint64_t>(streams.diff.remaining()) + streams.extra.remaining()) {
        LogError("Corrupt patch");
        return false;
    }
    const uint64_t base = newImage->length();
    if (!output && !newImage->Reserve(newSize))
        return false;
    TripleSink sink(newImage, output);

    const int64_t oldLength = oldImage.length();
    // Relative to the old image's start; may step below zero between triples.
    // It cannot overflow: each triple moves it by less than 2^32 and a
    // control stream below 4 GiB holds fewer than 2^31 triples.
    int64_t position = 0;
    uint64_t produced = 0;
    while (produced < newSize) {
        int32_t x = 0;
        int32_t y = 0;
        int32_t z = 0;
        if (!streams.control.ReadVarSint32(&x) || !streams.control.ReadVarSint32(&y) ||
            !streams.control.ReadVarSint32(&z)) {
            LogError("Corrupt patch reading control");
            return false;
        }
        if (x < 0 || y < 0 || static_cast<uint64_t>(x) > streams.diff.remaining() ||
            static_cast<uint64_t>(y) > streams.extra.remaining())
            return false;
        if (position < 0 || position + x > oldLength)
            return false;
        // The size check covers the diff bytes too, so the image can never
        // end up longer than announced.
        if (produced + static_cast<uint64_t>(x) + static_cast<uint64_t>(y) > newSize) {
            LogError("Corrupt patch");
            return false;
        }
        if (!oldImage.AppendTo(&sink, streams.diff.cursor(), static_cast<size_t>(position),
                               static_cast<size_t>(x)) ||
            !sink.Append(streams.extra.cursor(), nullptr, static_cast<size_t>(y)))
            return false;
        streams.diff.Skip(static_cast<size_t>(x));
        streams.extra.Skip(static_cast<size_t>(y));
        position += static_cast<int64_t>(x) + z;
        produced += static_cast<uint64_t>(x) + static_cast<uint64_t>(y);
    }
    if (!sink.Flush())
        return false;

    if (withHeader &&
        Checksum32(newImage->data() + base, static_cast<size_t>(newSize)) != expectedChecksum) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

} // namespace

bool ApplyBinaryDiff(const ByteReader &oldImage, ByteReader *patch, ByteWriter *newImage,
                     bool withHeader)
{
    return applyDiff(OldImage(oldImage, ByteReader()), patch, newImage, nullptr, withHeader);
}

bool ApplyBinaryDiff(const ByteReader &oldFirst, const ByteReader &oldSecond, ByteReader *patch,
                     ByteWriter *newImage)
{
    return applyDiff(OldImage(oldFirst, oldSecond), patch, newImage, nullptr, false);
}

bool ApplyBinaryDiffTo(const ByteReader &oldImage, ByteReader *patch, DiffOutput *output)
{
    return ApplyBinaryDiffTo(oldImage, ByteReader(), patch, output);
}

bool ApplyBinaryDiffTo(const ByteReader &oldFirst, const ByteReader &oldSecond, ByteReader *patch,
                       DiffOutput *output)
{
    ByteWriter piece;
    return applyDiff(OldImage(oldFirst, oldSecond), patch, &piece, output, false);
}

} // namespace ovpatch
