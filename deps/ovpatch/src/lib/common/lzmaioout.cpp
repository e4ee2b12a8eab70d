// LZMA2 blocks inside engine streams: one property byte (the LZMA2
// dictionary-size byte), the unpacked size as a varint, then a raw LZMA2
// chunk stream ending with its end marker. The stream's own length is not
// stored; the decoder finds the end, and what follows belongs to the caller.

#include <algorithm>
#include <cstdlib>
#include <string>

#include <lzma.h>

#include "both_cores.h"
#include "enginelog.h"
#include "lzma_encoders.h"
#include "streams.h"

namespace ovpatch {

namespace {

// Output space reserved before decoding starts. A hostile size field could
// otherwise ask for 4 GiB; beyond this the buffer grows as output arrives.
constexpr uint64_t kEagerReserveBytes = 64u << 20;
constexpr uint64_t kEagerReservePerInputByte = 64;
constexpr uint64_t kGrowthStepBytes = 1u << 20;
// Smallest dictionary liblzma accepts.
constexpr uint32_t kMinDictionarySize = 4096;
// The dictionary of a block's first decoding attempt, at most.
constexpr uint64_t kFirstDictionarySize = 1u << 20;

void logDecodeError(int code)
{
    LogError("Error uncompressing data " + std::to_string(code));
}

void logPresetError()
{
    LogError("Error lzma_lzma_preset " + std::to_string(kLzma2Preset));
}

// Owns the option block that lzma_properties_decode allocates.
struct DecodedFilter
{
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    ~DecodedFilter() { std::free(filters[0].options); }
};

struct StreamGuard
{
    lzma_stream stream = LZMA_STREAM_INIT;
    ~StreamGuard() { lzma_end(&stream); }
};

} // namespace

bool ByteReader::ReadLzma2(ByteWriter *out)
{
    ByteReader reader = *this;
    uint8_t property = 0;
    if (!reader.ReadByte(&property)) {
        LogError("Error read LZMA2 properties");
        return false;
    }
    uint32_t unpackedSize = 0;
    if (!reader.ReadVarUint32(&unpackedSize)) {
        LogError("Error read LZMA2 unpack size");
        return false;
    }

    const uint64_t base = out->length();
    const uint64_t eager = std::min<uint64_t>(
        unpackedSize,
        std::max<uint64_t>(kEagerReserveBytes, reader.remaining() * kEagerReservePerInputByte));
    if (out->failed() || base + unpackedSize == ByteWriter::kFailedCapacity ||
        !out->Reserve(eager)) {
        LogError("unable to allocate sink space");
        return false;
    }

    DecodedFilter filter;
    lzma_ret result = lzma_properties_decode(&filter.filters[0], nullptr, &property, 1);
    if (result != LZMA_OK) {
        logDecodeError(result);
        return false;
    }
    // Matches can never reach further back than the bytes decoded so far, so
    // a dictionary larger than the block only costs memory. The decoder
    // allocates its whole dictionary up front, and neither the size field nor
    // the property byte is trusted beyond the bound of the output reserved
    // above: decoding starts with a dictionary within that bound and starts
    // over with four times as much only when it failed after filling the one
    // it had, as a match further back would make it. The dictionary thus
    // stays within the eager bound or four times what the block really
    // decodes to, and a valid block decodes exactly as with the full one.
    // Within the bound, a block decodes once: a smaller start made most
    // blocks of a few MiB start over, some more than once.
    auto *options = static_cast<lzma_options_lzma *>(filter.filters[0].options);
    const uint64_t wanted = std::max<uint64_t>(
        kMinDictionarySize, std::min<uint64_t>(options->dict_size, unpackedSize));
    uint64_t dictionary = std::min(wanted, std::max(eager, kFirstDictionarySize));
    for (;;) {
        options->dict_size = static_cast<uint32_t>(dictionary);
        StreamGuard guard;
        lzma_stream &stream = guard.stream;
        result = lzma_raw_decoder(&stream, filter.filters);
        if (result != LZMA_OK) {
            logDecodeError(result);
            return false;
        }
        stream.next_in = reader.cursor();
        stream.avail_in = reader.remaining();

        uint64_t produced = 0;
        uint8_t overflow = 0;
        for (;;) {
            const bool full = produced == unpackedSize;
            if (full) {
                // Room for one byte more than announced: the decoder must now
                // find the end marker, and any further byte is an error.
                stream.next_out = &overflow;
                stream.avail_out = 1;
            } else {
                if (out->capacity() == out->length()) {
                    const uint64_t step = std::min<uint64_t>(
                        unpackedSize - produced, std::max<uint64_t>(produced, kGrowthStepBytes));
                    if (!out->Reserve(step)) {
                        LogError("unable to allocate sink space");
                        return false;
                    }
                }
                stream.next_out = out->m_Data + out->m_Length;
                stream.avail_out = static_cast<size_t>(
                    std::min<uint64_t>(out->m_Capacity - out->m_Length, unpackedSize - produced));
            }
            const size_t before = stream.avail_out;
            result = lzma_code(&stream, LZMA_RUN);
            const size_t written = before - stream.avail_out;
            if (full && written != 0) {
                out->Truncate(base);
                logDecodeError(LZMA_DATA_ERROR);
                return false;
            }
            if (!full) {
                produced += written;
                out->m_Length += written;
            }
            if (result != LZMA_OK)
                break;
        }
        if (result == LZMA_STREAM_END && produced == unpackedSize) {
            m_Cursor = reader.m_Cursor + stream.total_in;
            return true;
        }
        out->Truncate(base);
        if (result == LZMA_DATA_ERROR && dictionary < wanted && produced >= dictionary) {
            dictionary = std::min(wanted, dictionary * 4);
            continue;
        }
        logDecodeError(result == LZMA_STREAM_END ? LZMA_DATA_ERROR : result);
        return false;
    }
}

bool ByteWriter::WriteLzma2(const ByteReader &source)
{
    return WriteLzma2(source.cursor(), source.remaining());
}

bool ByteWriter::WriteLzma2(const void *data, size_t n)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kLzma2Preset)) {
        logPresetError();
        return false;
    }
    return WriteLzma2With(data, n, &options);
}

namespace {

// Encoder settings tried for the smallest block. Patch bodies are mostly
// runs of zero diff bytes and varints, where literal contexts (lc) and
// position bits (pb) learn noise; code from the extra stream prefers the
// defaults. The longest nice length finds the long runs of zeros whole.
struct Lzma2Choice
{
    uint32_t lc;
    uint32_t pb;
};
constexpr Lzma2Choice kLzma2Choices[] = {{0, 0}, {1, 0}, {3, 2}};
// The setting WriteLzma2Once takes: on the kept patch bodies of the
// benchmark corpus's library and boot loader pairs it was the smallest of
// the three or within half a percent of it, while the last one never won.
constexpr size_t kLzma2OnceChoice = 1;
// Above this the extreme mode's time and three encoders' memory (each a
// multiple of the input) outweigh the few bytes they save: a larger block is
// encoded once, with the first setting, in two halves at once.
constexpr size_t kSmallestTrialLimit = 64u << 20;
// The match finder's search depth for such a block.
constexpr uint32_t kLargeBlockDepth = 16;

} // namespace

bool ByteWriter::WriteLzma2Smallest(const void *data, size_t n)
{
    if (n > kSmallestTrialLimit)
        return WriteLzma2InHalves(data, n);
    const size_t count = sizeof(kLzma2Choices) / sizeof(kLzma2Choices[0]);
    ByteWriter trials[sizeof(kLzma2Choices) / sizeof(kLzma2Choices[0])];
    bool made[sizeof(kLzma2Choices) / sizeof(kLzma2Choices[0])] = {};
    auto encode = [&](size_t i) {
        lzma_options_lzma options;
        if (lzma_lzma_preset(&options, kLzma2Preset | LZMA_PRESET_EXTREME))
            return;
        options.lc = kLzma2Choices[i].lc;
        options.lp = 0;
        options.pb = kLzma2Choices[i].pb;
        options.nice_len = 273;
        made[i] = trials[i].WriteLzma2With(data, n, &options);
    };
    RunOnBothCores(count, encode);

    size_t best = count;
    for (size_t i = 0; i < count; ++i) {
        if (made[i] && (best == count || trials[i].length() < trials[best].length()))
            best = i;
    }
    if (best == count)
        return WriteLzma2(data, n);
    return Write(trials[best].data(), static_cast<size_t>(trials[best].length()));
}

bool ByteWriter::WriteLzma2Once(const void *data, size_t n)
{
    if (n > kSmallestTrialLimit)
        return WriteLzma2InHalves(data, n);
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kLzma2Preset | LZMA_PRESET_EXTREME)) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    options.lc = kLzma2Choices[kLzma2OnceChoice].lc;
    options.lp = 0;
    options.pb = kLzma2Choices[kLzma2OnceChoice].pb;
    options.nice_len = 273;
    return WriteLzma2With(data, n, &options);
}

// A large block is encoded as two halves on both cores, the second half
// starting with a dictionary reset: an LZMA2 stream may reset its
// dictionary at any chunk, so the halves joined (without the first half's
// end marker) are one ordinary block. Matches cannot cross the middle, which
// costs little next to the dictionary's reach into each half.
bool ByteWriter::WriteLzma2InHalves(const void *data, size_t n)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Runs of zeros, which patch bodies are full of, encode many times
    // faster than other bytes, so the halves split the non-zero bytes evenly
    // to finish together.
    const size_t nonZero = n - static_cast<size_t>(std::count(bytes, bytes + n, 0));
    size_t half = n / 2;
    for (size_t i = 0, seen = 0; nonZero > 0 && i < n; ++i) {
        if (bytes[i] != 0 && ++seen * 2 >= nonZero) {
            half = i;
            break;
        }
    }
    ByteWriter halves[2];
    bool made[2] = {};
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kLzma2Preset)) {
        logPresetError();
        return false;
    }
    options.lc = kLzma2Choices[0].lc;
    options.lp = 0;
    options.pb = kLzma2Choices[0].pb;
    options.nice_len = 273;
    // Such a block is mostly diff bytes, runs of zeros broken by a few
    // changed bytes, where the match finder's default search depth at this
    // nice length (152) walks long chains of nearly equal positions. A
    // shallow search takes much of the encoding time off for very little
    // size.
    options.depth = kLargeBlockDepth;
    auto encode = [&](size_t i) {
        made[i] = i == 0 ? halves[0].appendLzma2Stream(bytes, half, &options)
                         : halves[1].appendLzma2Stream(bytes + half, n - half, &options);
    };
    RunOnBothCores(2, encode);
    // The first half's stream ends with its end marker, a single zero byte.
    if (!made[0] || !made[1] || halves[0].length() == 0 ||
        halves[0].data()[halves[0].length() - 1] != 0)
        return false;
    const uint64_t base = m_Length;
    if (!writeLzma2Header(n, &options) ||
        !Write(halves[0].data(), static_cast<size_t>(halves[0].length() - 1)) ||
        !AppendAndRelease(&halves[1])) {
        Truncate(base);
        return false;
    }
    return true;
}

bool ByteWriter::writeLzma2Header(size_t n, void *settings)
{
    auto *options = static_cast<lzma_options_lzma *>(settings);
    // A dictionary larger than the input changes nothing but the memory the
    // encoder takes, which at preset 9 is several times the whole dictionary
    // for every block, however small.
    if (options->dict_size > n)
        options->dict_size = std::max<uint32_t>(kMinDictionarySize, static_cast<uint32_t>(n));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    const lzma_ret encoded = lzma_properties_encode(filters, &property);
    if (encoded != LZMA_OK) {
        LogError("Error lzma_properties_encode " + std::to_string(encoded));
        return false;
    }
    return WriteByte(property) && WriteVarSize(n);
}

bool ByteWriter::WriteLzma2With(const void *data, size_t n, const void *settings)
{
    lzma_options_lzma options = *static_cast<const lzma_options_lzma *>(settings);
    const uint64_t base = m_Length;
    if (!writeLzma2Header(n, &options))
        return false;
    if (!appendLzma2Stream(data, n, &options)) {
        Truncate(base);
        return false;
    }
    return true;
}

bool ByteWriter::appendLzma2Stream(const void *data, size_t n, const void *settings)
{
    lzma_options_lzma options = *static_cast<const lzma_options_lzma *>(settings);
    if (options.dict_size > n)
        options.dict_size = std::max<uint32_t>(kMinDictionarySize, static_cast<uint32_t>(n));
    const uint64_t base = m_Length;
    PooledLzmaEncoder encoder(options);
    if (!encoder.started())
        orvlog::LogAssertionFailure("encoder.started()", __FILE__, __LINE__);
    lzma_stream &stream = *encoder.stream();
    stream.next_in = static_cast<const uint8_t *>(data);
    stream.avail_in = n;
    // A first guess at the compressed size; the buffer grows when it is short.
    if (!Reserve(n / 3 + 256))
        return false;
    for (;;) {
        if (m_Capacity == m_Length) {
            if (!Reserve(std::max<uint64_t>(m_Length, kGrowthStepBytes)))
                return false;
        }
        stream.next_out = m_Data + m_Length;
        stream.avail_out = static_cast<size_t>(m_Capacity - m_Length);
        const size_t before = stream.avail_out;
        const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
        m_Length += before - stream.avail_out;
        if (result == LZMA_STREAM_END)
            return true;
        if (result != LZMA_OK) {
            Truncate(base);
            LogError("Error lzma_code " + std::to_string(result));
            return false;
        }
    }
}

} // namespace ovpatch
