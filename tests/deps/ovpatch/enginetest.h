#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disassembled_program.h"
#include "disassembler.h"
#include "encoded_program.h"
#include "nothrow_vector.h"
#include "orvlog.h"
#include "streams.h"

// Helpers shared by the engine's tests: byte buffers, fixtures, a log
// capture, the program round trip and the corruption drivers of the
// executable parsers.
namespace enginetest {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(const ovpatch::ByteWriter &writer)
{
    return Bytes(writer.data(), writer.data() + writer.length());
}

inline Bytes toBytes(const ovpatch::ByteReader &reader)
{
    return Bytes(reader.cursor(), reader.end());
}

inline Bytes toBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// The entries of an engine list, for comparisons.
template <typename T> std::vector<T> toVector(const ovpatch::NoThrowVector<T> &list)
{
    return std::vector<T>(list.begin(), list.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The varint coding of value, as the engine writes it.
inline Bytes varint(uint32_t value)
{
    ovpatch::ByteWriter writer;
    writer.WriteVarUint32(value);
    return toBytes(writer);
}

// One LZMA2 block of data, as the engine writes it.
inline Bytes lzma2Block(const Bytes &data)
{
    ovpatch::ByteWriter writer;
    EXPECT_TRUE(writer.WriteLzma2(data.data(), data.size()));
    return toBytes(writer);
}

// Little-endian stores that grow the buffer when they reach past its end.
inline void put16(Bytes *b, size_t at, uint32_t v)
{
    if (b->size() < at + 2)
        b->resize(at + 2);
    (*b)[at] = static_cast<uint8_t>(v);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(Bytes *b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

inline void put64(Bytes *b, size_t at, uint64_t v)
{
    put32(b, at, static_cast<uint32_t>(v));
    put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

inline void putBytes(Bytes *b, size_t at, const Bytes &bytes)
{
    if (b->size() < at + bytes.size())
        b->resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b->begin() + static_cast<long>(at));
}

// Deterministic xorshift sequence, so failures reproduce.
class Xorshift
{
public:
    explicit Xorshift(uint32_t seed) : m_State(seed ? seed : 1) {}
    uint32_t next()
    {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 17;
        m_State ^= m_State << 5;
        return m_State;
    }

private:
    uint32_t m_State;
};

inline Bytes pseudoRandomBytes(size_t n, uint32_t seed)
{
    Bytes bytes(n);
    Xorshift random(seed);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(random.next());
    return bytes;
}

// False when path cannot be opened.
inline bool readFile(const std::string &path, Bytes *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Empty when path cannot be opened.
inline Bytes readFile(const std::string &path)
{
    Bytes bytes;
    readFile(path, &bytes);
    return bytes;
}

// The seek of the last control triple of the uncompressed diff at diff's
// cursor, or INT32_MIN when it does not read.
inline int32_t lastSeek(ovpatch::ByteReader *diff)
{
    uint8_t method = 0;
    uint32_t size = 0, controlLength = 0, diffLength = 0, extraLength = 0;
    ovpatch::ByteReader control;
    if (!diff->ReadByte(&method) || method != ovpatch::DIFF_UNCOMPRESSED ||
        !diff->ReadVarUint32(&size) || !diff->ReadVarUint32(&controlLength) ||
        !diff->ReadVarUint32(&diffLength) || !diff->ReadVarUint32(&extraLength) ||
        !diff->TakeSlice(controlLength, &control))
        return INT32_MIN;
    int32_t x = 0, y = 0, z = INT32_MIN;
    while (!control.empty()) {
        if (!control.ReadVarSint32(&x) || !control.ReadVarSint32(&y) || !control.ReadVarSint32(&z))
            return INT32_MIN;
    }
    return z;
}

// A file below tests/data.
inline Bytes readTestData(const std::string &relative)
{
    return readFile(std::string(OV3_TEST_DATA_DIR) + "/" + relative);
}

// Collects the engine log's lines; use it as orvlog::Attached<LogCapture>.
class LogCapture : public orvlog::LogBase
{
public:
    void Deliver(const std::string &line, const std::string &message, orvlog::LogLevel level,
                 const std::string &, uint64_t, const std::string &) override
    {
        lines.push_back(line);
        messages.push_back(message);
        levels.push_back(level);
    }

    bool contains(const std::string &message) const
    {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    bool containsPrefix(const std::string &prefix) const
    {
        return std::any_of(messages.begin(), messages.end(), [&prefix](const std::string &m) {
            return m.compare(0, prefix.size(), prefix) == 0;
        });
    }

    std::vector<std::string> lines;
    std::vector<std::string> messages;
    std::vector<orvlog::LogLevel> levels;
};

// The apply path of an executable element: parse, (trim), encode, save into a
// stream-group image, parse the image, load and assemble. step names the
// step that failed.
struct RoundTrip
{
    ovpatch::PatchStatus status = ovpatch::PS_FAILED;
    const char *step = "";
    Bytes assembled;
};

enum class Labels
{
    kTrim, // as a package or an ensemble patch does
    kKeepAll,
};

inline RoundTrip roundTrip(const Bytes &input, Labels labels = Labels::kTrim)
{
    using namespace ovpatch;
    RoundTrip result;
    std::unique_ptr<DisassembledProgram> program;
    result.step = "parse";
    result.status = ParseExecutable(input.data(), input.size(), &program);
    if (result.status != PS_OK)
        return result;
    result.step = "trim";
    if (labels == Labels::kTrim && (result.status = TrimLabels(program.get())) != PS_OK)
        return result;
    std::unique_ptr<EncodedProgram> encoded;
    result.step = "encode";
    if ((result.status = Encode(*program, &encoded)) != PS_OK)
        return result;
    program.reset();

    WriterGroup streams;
    ByteWriter image;
    result.step = "save";
    if ((result.status = WriteEncodedProgram(*encoded, &streams)) != PS_OK)
        return result;
    encoded.reset();
    if (!streams.WriteImage(&image)) {
        result.status = PS_STREAM_ERROR;
        return result;
    }

    ReaderGroup loaded;
    result.step = "load";
    if (!loaded.Parse(image.data(), image.length())) {
        result.status = PS_STREAM_ERROR;
        return result;
    }
    std::unique_ptr<EncodedProgram> reloaded;
    if ((result.status = ReadEncodedProgram(&loaded, &reloaded)) != PS_OK)
        return result;
    ByteWriter out;
    result.step = "assemble";
    if ((result.status = Assemble(reloaded.get(), &out)) != PS_OK)
        return result;
    result.step = "";
    result.assembled = toBytes(out);
    return result;
}

// The round trip with every label kept, as an assertion; the assembled bytes
// go to out.
inline ::testing::AssertionResult roundTrip(const Bytes &data, Bytes *out)
{
    RoundTrip result = roundTrip(data, Labels::kKeepAll);
    if (result.status != ovpatch::PS_OK)
        return ::testing::AssertionFailure()
               << result.step << ": " << ovpatch::PatchStatusName(result.status);
    *out = std::move(result.assembled);
    return ::testing::AssertionSuccess();
}

// An executable fixture is detected as kind with length bytes, parses, and
// its round trip with every label kept gives back exactly those bytes. The
// program, which points into data, is handed back for further checks.
inline ::testing::AssertionResult
detectsAndRoundTrips(const Bytes &data, ovpatch::ExecutableType kind, size_t length,
                     std::unique_ptr<ovpatch::DisassembledProgram> *program)
{
    using namespace ovpatch;
    if (data.empty())
        return ::testing::AssertionFailure() << "fixture missing";
    ExecutableType detected = EXE_UNKNOWN;
    size_t detectedLength = 0;
    if (DetectExecutableKind(data.data(), data.size(), &detected, &detectedLength) != PS_OK ||
        detected != kind || detectedLength != length)
        return ::testing::AssertionFailure()
               << "detected " << ExecutableTypeName(detected) << " " << detectedLength
               << ", expected " << ExecutableTypeName(kind) << " " << length;
    const PatchStatus parsed = ParseExecutable(data.data(), data.size(), program);
    if (parsed != PS_OK)
        return ::testing::AssertionFailure() << "ParseExecutable: " << PatchStatusName(parsed);
    if ((*program)->kind() != kind)
        return ::testing::AssertionFailure() << "program of kind " << (*program)->kind();
    Bytes assembled;
    const ::testing::AssertionResult trip = roundTrip(data, &assembled);
    if (!trip)
        return trip;
    if (assembled != Bytes(data.begin(), data.begin() + static_cast<long>(length)))
        return ::testing::AssertionFailure() << "assembled bytes differ";
    return ::testing::AssertionSuccess();
}

// Feeds the bytes through detection and disassembly. Nothing is expected of
// the result; the sanitizer build turns any read outside the buffer into a
// failure.
inline void exercise(const Bytes &bytes)
{
    using namespace ovpatch;
    // An exact-size heap copy, so the sanitizer sees reads past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    std::unique_ptr<DisassembledProgram> program;
    if (ParseExecutable(copy.get(), bytes.size(), &program) == PS_OK) {
        std::unique_ptr<EncodedProgram> encoded;
        ByteWriter out;
        if (Encode(*program, &encoded) == PS_OK)
            Assemble(encoded.get(), &out);
    }
}

// Sets every aligned 32-bit word of [from, to), one at a time, to values that
// sit on the bounds a header check must get right.
inline void sweepHeaderWords(const Bytes &data, size_t from, size_t to)
{
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint32_t values[] = {0,          1,    7,        0x7FFFFFFF, 0x80000000,
                               0xFFFFFFFF, size, size - 1, size - 4,   size + 1};
    for (size_t at = from; at + 4 <= std::min(to, data.size()); at += 4) {
        for (uint32_t v : values) {
            Bytes bytes = data;
            put32(&bytes, at, v);
            exercise(bytes);
        }
    }
}

// Truncated copies and copies with random byte flips, mostly in the headers.
inline void abuse(const Bytes &data, uint32_t seed)
{
    const size_t step = data.size() / 61 + 1;
    for (size_t cut = 0; cut < data.size(); cut += step)
        exercise(Bytes(data.begin(), data.begin() + static_cast<long>(cut)));

    Xorshift random(seed);
    for (int round = 0; round < 120; ++round) {
        Bytes bytes = data;
        // Header damage is what reaches the parsers' bounds checks, so most
        // flips land in the first 1 KiB.
        const int flips = 1 + static_cast<int>(random.next() % 4);
        for (int i = 0; i < flips; ++i) {
            const size_t range =
                (random.next() % 4 == 0) ? bytes.size() : std::min<size_t>(1024, bytes.size());
            const size_t at = random.next() % range;
            bytes[at] = static_cast<uint8_t>(random.next());
        }
        exercise(bytes);
    }
}

} // namespace enginetest
