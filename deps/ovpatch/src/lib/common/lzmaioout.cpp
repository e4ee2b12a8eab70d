// LZMA2 blocks inside engine streams: one property byte (the LZMA2
// dictionary-size byte), the unpacked size as a varint, then a raw LZMA2
// chunk stream ending with its end marker. The stream's own length is not
// stored; the decoder finds the end, and what follows belongs to the caller.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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
// The largest dictionary property an LZMA2 block may state (4 GiB - 1).
constexpr uint8_t kMaxDictionaryProperty = 40;

void logDecodeError(int code)
{
    LogError("Error uncompressing data " + std::to_string(code));
}

void logPresetError()
{
    LogError("Error lzma_lzma_preset " + std::to_string(kLzma2Preset));
}

} // namespace

// The decoder of patch bodies. liblzma's decoder keeps a dictionary of its
// own beside the output it copies into, so a body took twice its size while
// it was decoded, the highest point of many applies. This one decodes into
// the output buffer itself, which holds every byte a match can reach: the
// body takes its own size and no more, and nothing is copied twice.
//
// Every read of the compressed bytes and of the output is checked against
// its bounds: a chunk that claims more than it holds, a match reaching
// before the dictionary's start or past its chunk, or a property out of
// range fails the block.
class Lzma2BlockReader::Decoder
{
public:
    enum Step
    {
        STEP_CHUNK,
        STEP_END,
        STEP_ERROR
    };

    // The raw LZMA2 stream in [in, in + inLength), decoded onto out's end,
    // must come to exactly size bytes.
    Decoder(const uint8_t *in, size_t inLength, uint64_t size, ByteWriter *out)
        : m_Start(in), m_In(in), m_End(in + inLength), m_Size(size), m_Out(out),
          m_Base(static_cast<size_t>(out->length())), m_DictionaryStart(m_Base)
    {
    }
    // Decodes the next chunk, whose bytes (*produced) are written at the
    // writer's end but not yet counted in its length, or reads the end
    // marker.
    Step DecodeChunk(size_t *produced);
    // The stream's length up to and including its end marker.
    size_t consumed() const { return static_cast<size_t>(m_In - m_Start); }

private:
    static constexpr uint32_t kTopValue = 1u << 24;
    static constexpr uint32_t kProbabilityBits = 11;
    static constexpr uint32_t kProbabilityInit = 1u << (kProbabilityBits - 1);
    static constexpr uint32_t kMoveBits = 5;
    static constexpr unsigned kStates = 12;
    static constexpr unsigned kLiteralStates = 7;
    static constexpr unsigned kPositionStatesMax = 16;
    static constexpr unsigned kLiteralCoderSize = 0x300;
    static constexpr unsigned kMatchMinLength = 2;

    struct LengthModel
    {
        uint16_t choice;
        uint16_t choice2;
        uint16_t low[kPositionStatesMax][8];
        uint16_t mid[kPositionStatesMax][8];
        uint16_t high[256];
    };

    // The range coder over one chunk's compressed bytes. Reading past them
    // yields zeros and marks the chunk as overrun, checked once per symbol.
    struct RangeCoder
    {
        const uint8_t *in;
        const uint8_t *end;
        uint32_t range;
        uint32_t code;
        bool overrun;

        uint8_t next()
        {
            if (in != end)
                return *in++;
            overrun = true;
            return 0;
        }
        void normalize()
        {
            if (range < kTopValue) {
                range <<= 8;
                code = (code << 8) | next();
            }
        }
        unsigned bit(uint16_t *probability)
        {
            normalize();
            const uint32_t p = *probability;
            const uint32_t bound = (range >> kProbabilityBits) * p;
            if (code < bound) {
                range = bound;
                *probability =
                    static_cast<uint16_t>(p + (((1u << kProbabilityBits) - p) >> kMoveBits));
                return 0;
            }
            range -= bound;
            code -= bound;
            *probability = static_cast<uint16_t>(p - (p >> kMoveBits));
            return 1;
        }
        uint32_t tree(uint16_t *probabilities, unsigned bits)
        {
            uint32_t m = 1;
            for (unsigned i = 0; i < bits; ++i)
                m = (m << 1) | bit(probabilities + m);
            return m - (1u << bits);
        }
        uint32_t reverseTree(uint16_t *probabilities, unsigned bits)
        {
            uint32_t m = 1;
            uint32_t symbol = 0;
            for (unsigned i = 0; i < bits; ++i) {
                const unsigned b = bit(probabilities + m);
                m = (m << 1) | b;
                symbol |= b << i;
            }
            return symbol;
        }
        uint32_t direct(unsigned bits)
        {
            uint32_t result = 0;
            do {
                normalize();
                range >>= 1;
                code -= range;
                const uint32_t t = 0u - (code >> 31);
                code += range & t;
                result = (result << 1) + (t + 1);
            } while (--bits != 0);
            return result;
        }
    };

    void resetState();
    uint32_t length(RangeCoder &rc, LengthModel &model, uint32_t positionState);
    bool decodeChunk(const uint8_t *in, size_t packed, uint8_t *buffer, size_t position,
                     size_t limit, size_t dictionaryStart);

    const uint8_t *const m_Start;
    const uint8_t *m_In;
    const uint8_t *const m_End;
    const uint64_t m_Size;
    ByteWriter *const m_Out;
    const size_t m_Base;
    uint64_t m_Written = 0;
    size_t m_DictionaryStart;
    bool m_NeedDictionaryReset = true;
    bool m_NeedProperties = true;

    unsigned m_Lc = 0;
    unsigned m_Lp = 0;
    unsigned m_Pb = 0;
    uint32_t m_State = 0;
    uint32_t m_Rep[4] = {};
    uint16_t m_IsMatch[kStates][kPositionStatesMax];
    uint16_t m_IsRep[kStates];
    uint16_t m_IsRepG0[kStates];
    uint16_t m_IsRepG1[kStates];
    uint16_t m_IsRepG2[kStates];
    uint16_t m_IsRep0Long[kStates][kPositionStatesMax];
    uint16_t m_PositionSlot[4][64];
    uint16_t m_PositionSpecial[114];
    uint16_t m_Align[16];
    LengthModel m_MatchLength;
    LengthModel m_RepLength;
    // lc + lp is at most 4 in LZMA2.
    uint16_t m_Literal[kLiteralCoderSize << 4];
};

void Lzma2BlockReader::Decoder::resetState()
{
    auto fill = [](uint16_t *p, size_t n) { std::fill(p, p + n, kProbabilityInit); };
    fill(&m_IsMatch[0][0], sizeof(m_IsMatch) / sizeof(uint16_t));
    fill(m_IsRep, kStates);
    fill(m_IsRepG0, kStates);
    fill(m_IsRepG1, kStates);
    fill(m_IsRepG2, kStates);
    fill(&m_IsRep0Long[0][0], sizeof(m_IsRep0Long) / sizeof(uint16_t));
    fill(&m_PositionSlot[0][0], sizeof(m_PositionSlot) / sizeof(uint16_t));
    fill(m_PositionSpecial, sizeof(m_PositionSpecial) / sizeof(uint16_t));
    fill(m_Align, sizeof(m_Align) / sizeof(uint16_t));
    fill(&m_MatchLength.choice, sizeof(LengthModel) / sizeof(uint16_t));
    fill(&m_RepLength.choice, sizeof(LengthModel) / sizeof(uint16_t));
    fill(m_Literal, size_t(kLiteralCoderSize) << (m_Lc + m_Lp));
    m_State = 0;
    std::fill(m_Rep, m_Rep + 4, 0u);
}

uint32_t Lzma2BlockReader::Decoder::length(RangeCoder &rc, LengthModel &model,
                                           uint32_t positionState)
{
    if (!rc.bit(&model.choice))
        return rc.tree(model.low[positionState], 3);
    if (!rc.bit(&model.choice2))
        return 8 + rc.tree(model.mid[positionState], 3);
    return 16 + rc.tree(model.high, 8);
}

// Decodes one LZMA chunk into buffer[position, limit); matches reach back
// to dictionaryStart at most.
bool Lzma2BlockReader::Decoder::decodeChunk(const uint8_t *in, size_t packed, uint8_t *buffer,
                                            size_t position, size_t limit, size_t dictionaryStart)
{
    // The coder starts with a zero byte and the first four bytes of code.
    if (packed < 5 || in[0] != 0)
        return false;
    RangeCoder rc{in + 5, in + packed, 0xFFFFFFFFu,
                  uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4],
                  false};
    const uint32_t pbMask = (1u << m_Pb) - 1;
    const uint32_t lpMask = (1u << m_Lp) - 1;
    const unsigned lc = m_Lc;
    uint32_t state = m_State;
    uint32_t rep0 = m_Rep[0], rep1 = m_Rep[1], rep2 = m_Rep[2], rep3 = m_Rep[3];
    bool ok = true;
    while (position < limit) {
        if (rc.overrun) {
            ok = false;
            break;
        }
        // Positions count from the last dictionary reset.
        const size_t offset = position - dictionaryStart;
        const uint32_t positionState = static_cast<uint32_t>(offset) & pbMask;
        if (!rc.bit(&m_IsMatch[state][positionState])) {
            const uint32_t previous = offset ? buffer[position - 1] : 0;
            uint16_t *probabilities =
                m_Literal + kLiteralCoderSize * (((static_cast<uint32_t>(offset) & lpMask) << lc) +
                                                 (previous >> (8 - lc)));
            uint32_t symbol = 1;
            if (state < kLiteralStates) {
                do
                    symbol = (symbol << 1) | rc.bit(probabilities + symbol);
                while (symbol < 0x100);
            } else {
                if (rep0 >= offset) {
                    ok = false;
                    break;
                }
                uint32_t matchByte = buffer[position - rep0 - 1];
                uint32_t mask = 0x100;
                do {
                    matchByte <<= 1;
                    const uint32_t matchBit = matchByte & mask;
                    const unsigned b = rc.bit(probabilities + mask + matchBit + symbol);
                    symbol = (symbol << 1) | b;
                    mask &= b ? matchBit : ~matchBit;
                } while (symbol < 0x100);
            }
            buffer[position++] = static_cast<uint8_t>(symbol);
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }
        uint32_t len;
        if (rc.bit(&m_IsRep[state])) {
            if (!rc.bit(&m_IsRepG0[state])) {
                if (!rc.bit(&m_IsRep0Long[state][positionState])) {
                    // One byte from the last distance.
                    if (rep0 >= offset) {
                        ok = false;
                        break;
                    }
                    state = state < kLiteralStates ? 9 : 11;
                    buffer[position] = buffer[position - rep0 - 1];
                    ++position;
                    continue;
                }
            } else {
                uint32_t distance;
                if (!rc.bit(&m_IsRepG1[state])) {
                    distance = rep1;
                } else {
                    if (!rc.bit(&m_IsRepG2[state])) {
                        distance = rep2;
                    } else {
                        distance = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = distance;
            }
            len = length(rc, m_RepLength, positionState);
            state = state < kLiteralStates ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = length(rc, m_MatchLength, positionState);
            state = state < kLiteralStates ? 7 : 10;
            const uint32_t slot = rc.tree(m_PositionSlot[len < 4 ? len : 3], 6);
            if (slot < 4) {
                rep0 = slot;
            } else {
                const unsigned directBits = (slot >> 1) - 1;
                uint32_t distance = (2 | (slot & 1)) << directBits;
                if (slot < 14) {
                    distance += rc.reverseTree(m_PositionSpecial + distance - slot - 1, directBits);
                } else {
                    distance += rc.direct(directBits - 4) << 4;
                    distance += rc.reverseTree(m_Align, 4);
                }
                rep0 = distance;
            }
        }
        // The end marker's distance, 0xFFFFFFFF, has no place in LZMA2 and
        // fails here like any distance beyond the dictionary.
        const size_t n = len + kMatchMinLength;
        if (rep0 >= offset || n > limit - position) {
            ok = false;
            break;
        }
        uint8_t *to = buffer + position;
        const uint8_t *from = to - rep0 - 1;
        if (rep0 == 0)
            std::memset(to, *from, n);
        else if (rep0 + 1 >= n)
            std::memcpy(to, from, n);
        else
            for (size_t i = 0; i < n; ++i)
                to[i] = from[i];
        position += n;
    }
    m_State = state;
    m_Rep[0] = rep0;
    m_Rep[1] = rep1;
    m_Rep[2] = rep2;
    m_Rep[3] = rep3;
    // A chunk ends exactly with its compressed bytes and a flushed coder,
    // whose last byte may still be due.
    rc.normalize();
    return ok && !rc.overrun && rc.in == rc.end && rc.code == 0;
}

Lzma2BlockReader::Decoder::Step Lzma2BlockReader::Decoder::DecodeChunk(size_t *produced)
{
    *produced = 0;
    const uint8_t *in = m_In;
    if (in == m_End)
        return STEP_ERROR;
    const uint8_t control = *in++;
    if (control == 0x00) {
        m_In = in;
        return m_Written == m_Size ? STEP_END : STEP_ERROR;
    }
    if (control >= 0xE0 || control == 0x01) {
        m_NeedProperties = true;
        m_NeedDictionaryReset = false;
        m_DictionaryStart = m_Base + static_cast<size_t>(m_Written);
    } else if (m_NeedDictionaryReset) {
        return STEP_ERROR;
    }
    size_t unpacked;
    size_t packed = 0;
    if (control >= 0x80) {
        if (m_End - in < 4)
            return STEP_ERROR;
        unpacked = ((size_t(control) & 0x1F) << 16) + (size_t(in[0]) << 8) + in[1] + 1;
        packed = (size_t(in[2]) << 8) + in[3] + 1;
        in += 4;
        const unsigned reset = (control >> 5) & 3;
        if (reset >= 2) {
            if (in == m_End)
                return STEP_ERROR;
            unsigned properties = *in++;
            if (properties >= 9 * 5 * 5)
                return STEP_ERROR;
            const unsigned lc = properties % 9;
            properties /= 9;
            const unsigned lp = properties % 5;
            const unsigned pb = properties / 5;
            if (lc + lp > 4)
                return STEP_ERROR;
            m_Lc = lc;
            m_Lp = lp;
            m_Pb = pb;
            m_NeedProperties = false;
        } else if (m_NeedProperties) {
            return STEP_ERROR;
        }
        if (reset >= 1)
            resetState();
        if (static_cast<size_t>(m_End - in) < packed)
            return STEP_ERROR;
    } else if (control <= 0x02) {
        if (m_End - in < 2)
            return STEP_ERROR;
        unpacked = (size_t(in[0]) << 8) + in[1] + 1;
        in += 2;
        if (static_cast<size_t>(m_End - in) < unpacked)
            return STEP_ERROR;
    } else {
        return STEP_ERROR;
    }

    if (unpacked > m_Size - m_Written)
        return STEP_ERROR;
    // The writer's length stands at the chunk's start.
    if (m_Out->capacity() - m_Out->length() < unpacked) {
        const uint64_t step = std::max<uint64_t>(
            unpacked, std::min<uint64_t>(m_Size - m_Written,
                                         std::max<uint64_t>(m_Written, kGrowthStepBytes)));
        if (!m_Out->Reserve(step)) {
            LogError("unable to allocate sink space");
            return STEP_ERROR;
        }
    }
    const size_t position = m_Base + static_cast<size_t>(m_Written);
    if (control >= 0x80) {
        if (!decodeChunk(in, packed, m_Out->data(), position, position + unpacked,
                         m_DictionaryStart))
            return STEP_ERROR;
        in += packed;
    } else {
        std::memcpy(m_Out->data() + position, in, unpacked);
        in += unpacked;
    }
    m_In = in;
    m_Written += unpacked;
    *produced = unpacked;
    return STEP_CHUNK;
}

Lzma2BlockReader::Lzma2BlockReader() = default;
Lzma2BlockReader::~Lzma2BlockReader() = default;

bool Lzma2BlockReader::Begin(const ByteReader &source, ByteWriter *out)
{
    m_Decoder.reset();
    m_Out = out;
    m_Failed = true;
    ByteReader reader = source;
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

    m_Base = out->length();
    const uint64_t eager = std::min<uint64_t>(
        unpackedSize,
        std::max<uint64_t>(kEagerReserveBytes, reader.remaining() * kEagerReservePerInputByte));
    if (out->failed() || m_Base + unpackedSize == ByteWriter::kFailedCapacity ||
        !out->Reserve(eager)) {
        LogError("unable to allocate sink space");
        return false;
    }
    // The property byte states the dictionary size, which the output
    // buffer makes moot; only its range is checked, as any decoder does.
    if (property > kMaxDictionaryProperty) {
        logDecodeError(LZMA_OPTIONS_ERROR);
        return false;
    }
    m_Size = unpackedSize;
    m_HeaderLength = reader.position() - source.position();
    // The decoder's model is some 60 KiB: on the heap, not the stack.
    m_Decoder.reset(new (std::nothrow)
                        Decoder(reader.cursor(), reader.remaining(), unpackedSize, out));
    if (!m_Decoder) {
        LogError("unable to allocate sink space");
        return false;
    }
    m_Failed = false;
    m_Ended = false;
    return true;
}

bool Lzma2BlockReader::fail()
{
    m_Failed = true;
    m_Decoder.reset();
    // A writer whose growth failed has logged it and stays failed.
    if (!m_Out->failed()) {
        m_Out->Truncate(m_Base);
        logDecodeError(LZMA_DATA_ERROR);
    }
    return false;
}

bool Lzma2BlockReader::DecodeAtLeast(uint64_t n)
{
    if (m_Failed)
        return false;
    while (!m_Ended && decoded() < n) {
        size_t produced = 0;
        switch (m_Decoder->DecodeChunk(&produced)) {
        case Decoder::STEP_CHUNK:
            m_Out->m_Length += produced;
            break;
        case Decoder::STEP_END:
            m_Ended = true;
            break;
        case Decoder::STEP_ERROR:
            return fail();
        }
    }
    return true;
}

bool Lzma2BlockReader::Finish(ByteReader *source)
{
    if (!DecodeAtLeast(UINT64_MAX))
        return false;
    const size_t length = m_HeaderLength + m_Decoder->consumed();
    m_Decoder.reset();
    m_Failed = true;
    return source->Skip(length);
}

bool ByteReader::ReadLzma2(ByteWriter *out)
{
    Lzma2BlockReader block;
    return block.Begin(*this, out) && block.Finish(this);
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
// encoded once, with the last setting, in two halves at once.
constexpr size_t kSmallestTrialLimit = 64u << 20;
// The match finder's search depth for such a block, and its setting.
constexpr uint32_t kLargeBlockDepth = 16;
constexpr Lzma2Choice kLzma2LargeChoice = kLzma2Choices[2];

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
    // Most of the time, and most of the compressed bytes, of a body that
    // large go to the new code that its diffs leave as extra bytes, which
    // literal contexts and position bits suit: on the 177 MB library pair's
    // element body this setting came out 1.2 % smaller than the first one,
    // in the same time, and its stretches of sparse diff bytes came out
    // smaller as well.
    options.lc = kLzma2LargeChoice.lc;
    options.lp = 0;
    options.pb = kLzma2LargeChoice.pb;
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
