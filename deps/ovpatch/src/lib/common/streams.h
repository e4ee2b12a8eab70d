#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "formats.h"

// Byte streams of the patch engine. Nothing here throws on bad input or on
// exhausted memory: operations return false, and a writer whose allocation
// failed stays failed until released. Untrusted bytes are read only through
// ByteReader, whose every operation checks the bytes that remain.
namespace ovpatch {

class ByteWriter;

// Decodes one unsigned varint from [p, end). Returns the pointer past it, or
// null when the data ends first or the fifth byte has its continuation bit set.
const uint8_t *DecodeVarUint32(const uint8_t *p, const uint8_t *end, uint32_t *value);

// A read cursor over memory it does not own (start <= cursor <= end). The
// memory must outlive the reader and every slice taken from it.
class ByteReader
{
public:
    ByteReader() = default;
    ByteReader(const void *data, size_t length) { Init(data, length); }

    void Init(const void *data, size_t length);

    // Each fails, leaving the cursor unchanged, when too few bytes remain.
    bool Read(void *destination, size_t n);
    bool ReadByte(uint8_t *value) { return Read(value, 1); }
    bool ReadVarUint32(uint32_t *value)
    {
        // Most entries of a program table are below 128: one byte, inline.
        if (m_Cursor != m_End && *m_Cursor < 0x80) {
            *value = *m_Cursor++;
            return true;
        }
        return ReadLongVarUint32(value);
    }
    // Unsigned varint, zigzag-decoded: 0, 1, 2, 3, 4 read as 0, -1, 1, -2, 2.
    bool ReadVarSint32(int32_t *value);
    bool Skip(size_t n);
    // A reader over [cursor + offset, cursor + offset + n); the cursor stays.
    bool ShareSlice(size_t offset, size_t n, ByteReader *slice) const;
    // A reader over [cursor, cursor + n); the cursor moves past it.
    bool TakeSlice(size_t n, ByteReader *slice);

    // Reads one LZMA2 block (property byte, unpacked-size varint, raw LZMA2
    // stream up to its end marker) and appends the decoded bytes to out. On
    // success the cursor stands right after the end marker; on failure (one
    // ERROR line is logged) the cursor and out's length are unchanged.
    bool ReadLzma2(ByteWriter *out);

    const uint8_t *start() const { return m_Start; }
    const uint8_t *cursor() const { return m_Cursor; }
    const uint8_t *end() const { return m_End; }
    size_t length() const { return static_cast<size_t>(m_End - m_Start); }
    size_t position() const { return static_cast<size_t>(m_Cursor - m_Start); }
    size_t remaining() const { return static_cast<size_t>(m_End - m_Cursor); }
    bool empty() const { return m_Cursor == m_End; }

private:
    // ReadVarUint32 of any length, out of line.
    bool ReadLongVarUint32(uint32_t *value);

    const uint8_t *m_Start = nullptr;
    const uint8_t *m_End = nullptr;
    const uint8_t *m_Cursor = nullptr;
};

// A growable byte buffer that owns its memory. Growth doubles from 256 bytes.
// A failed allocation releases the buffer and puts the writer into its failed
// state (capacity 0xFFFFFFFF, length 0): every later write fails until Release.
class ByteWriter
{
public:
    static constexpr uint64_t kFailedCapacity = 0xFFFFFFFFu;

    ByteWriter() = default;
    ~ByteWriter() { Release(); }
    ByteWriter(const ByteWriter &) = delete;
    ByteWriter &operator=(const ByteWriter &) = delete;
    ByteWriter(ByteWriter &&other) noexcept;
    ByteWriter &operator=(ByteWriter &&other) noexcept;

    bool Write(const void *bytes, size_t n)
    {
        // Programs are written a varint or a 32-bit field at a time: the
        // common case of enough room stays inline.
        if (m_Capacity - m_Length >= n && n != 0 && !failed()) {
            std::memcpy(m_Data + m_Length, bytes, n);
            m_Length += n;
            return true;
        }
        return WriteGrowing(bytes, n);
    }
    bool WriteByte(uint8_t value) { return Write(&value, 1); }
    bool WriteVarUint32(uint32_t value)
    {
        // Not failed, so m_Data holds m_Capacity bytes.
        if (value < 0x80 && m_Length < m_Capacity && !failed()) {
            m_Data[m_Length++] = static_cast<uint8_t>(value);
            return true;
        }
        return WriteLongVarUint32(value);
    }
    bool WriteVarSint32(int32_t value);
    // Sizes of 2^32 and more cannot be coded: a CRITICAL log line ends the
    // process (no stream of the engine comes near that size).
    bool WriteVarSize(uint64_t value)
    {
        if (value > 0xFFFFFFFFu)
            return WriteOversize(value);
        return WriteVarUint32(static_cast<uint32_t>(value));
    }
    // Appends all of other's bytes and releases other; other is kept on failure.
    bool AppendAndRelease(ByteWriter *other);
    // Makes room for n more bytes with one allocation of exactly
    // max(256, length + n) bytes when the capacity is too small.
    bool Reserve(uint64_t n);
    // Frees the buffer; clears the failed state.
    void Release();

    // Appends one LZMA2 block (property byte, size varint, LZMA2 stream)
    // compressing the reader's remaining bytes (the reader is not advanced),
    // or the given memory.
    bool WriteLzma2(const ByteReader &source);
    bool WriteLzma2(const void *data, size_t n);
    // Appends one LZMA2 block like WriteLzma2, encoded with each of a few
    // encoder settings (literal context and position bits, match search
    // effort) and keeping the smallest. The settings travel in the chunks,
    // so every decoder reads the result; the cost is encoding time.
    bool WriteLzma2Smallest(const void *data, size_t n);
    // Appends one LZMA2 block like WriteLzma2Smallest, encoded once with
    // the one of its settings that suits patch bodies best: a third of the
    // time, for at most half a percent on the patch bodies measured.
    bool WriteLzma2Once(const void *data, size_t n);
    // Appends one LZMA2 block whose halves are encoded at once on both cores
    // (what WriteLzma2Smallest does with large inputs); the second half
    // starts with a dictionary reset, so no match crosses the middle.
    bool WriteLzma2InHalves(const void *data, size_t n);

    const uint8_t *data() const { return m_Data; }
    uint8_t *data() { return m_Data; }
    uint64_t length() const { return m_Length; }
    uint64_t capacity() const { return m_Capacity; }
    bool failed() const { return m_Capacity == kFailedCapacity; }
    // Drops bytes from the end (n <= length).
    void Truncate(uint64_t length);
    // Makes n bytes of room in front of the bytes written so far: they move
    // up by n within the buffer, which grows first when its capacity is
    // short, and the length grows by n. Returns where the room starts, for
    // the caller to fill; null (nothing changed) when the buffer cannot grow
    // or the writer has failed.
    uint8_t *MakeRoomInFront(uint64_t n);
    // Takes ownership of a std::malloc buffer of capacity bytes whose first
    // length bytes are written, in place of this writer's own buffer.
    void Adopt(uint8_t *data, uint64_t length, uint64_t capacity);
    // Promises that the bytes in [begin, end), which lie in this writer's
    // data, are never read again: the whole pages among them go back to the
    // system at once instead of when the buffer is freed. They read as zeros
    // afterwards; length and capacity stay.
    void DiscardPages(const uint8_t *begin, const uint8_t *end);

private:
    friend class ByteReader;
    friend class Lzma2BlockReader;
    // Write when the buffer must grow, is empty or failed, or n is 0.
    bool WriteGrowing(const void *bytes, size_t n);
    // Ends the process, as WriteVarSize promises for such sizes.
    [[noreturn]] bool WriteOversize(uint64_t value);
    // WriteVarUint32 of any value, out of line.
    bool WriteLongVarUint32(uint32_t value);
    bool reallocate(uint64_t newCapacity);
    void fail();
    // Appends one LZMA2 block made with the given lzma_options_lzma.
    bool WriteLzma2With(const void *data, size_t n, const void *options);
    // The property byte and size of a block of n bytes; fits the options'
    // dictionary (an lzma_options_lzma) to n.
    bool writeLzma2Header(size_t n, void *options);
    // Appends the raw LZMA2 stream of n bytes, end marker included.
    bool appendLzma2Stream(const void *data, size_t n, const void *options);

    uint8_t *m_Data = nullptr;
    uint64_t m_Length = 0;
    uint64_t m_Capacity = 0;
};

// Decodes one LZMA2 block (as ByteReader::ReadLzma2 reads it) in steps of
// whole chunks, so that a caller can work with the first decoded bytes
// before the rest takes memory. The bytes go onto the writer's end, and its
// length grows with each chunk; the buffer may move as it grows.
class Lzma2BlockReader
{
public:
    Lzma2BlockReader();
    ~Lzma2BlockReader();
    Lzma2BlockReader(const Lzma2BlockReader &) = delete;
    Lzma2BlockReader &operator=(const Lzma2BlockReader &) = delete;

    // Reads the block's property byte and size at source's cursor (which
    // stays) and makes room in out.
    bool Begin(const ByteReader &source, ByteWriter *out);
    // Decodes until at least n of the block's bytes are in out, or the
    // whole block is. On failure (one ERROR line is logged) out's length is
    // back where it was before Begin, and every later call fails.
    bool DecodeAtLeast(uint64_t n);
    // Decodes the rest and checks the block's end; source's cursor then
    // stands right after it.
    bool Finish(ByteReader *source);

    // The block's decoded size as its header states it, and what of it is
    // decoded so far.
    uint64_t size() const { return m_Size; }
    uint64_t decoded() const { return m_Out ? m_Out->length() - m_Base : 0; }

private:
    class Decoder;
    bool fail();

    std::unique_ptr<Decoder> m_Decoder;
    ByteWriter *m_Out = nullptr;
    uint64_t m_Base = 0;
    uint64_t m_Size = 0;
    size_t m_HeaderLength = 0;
    bool m_Failed = true;
    bool m_Ended = false;
};

// Up to ten streams parsed from one image, or from a nested group.
class ReaderGroup
{
public:
    // Parses a stream-group image; it must be consumed exactly.
    bool Parse(const void *data, size_t length);
    // Parses the reader's bytes from its cursor to its end.
    bool Parse(const ByteReader &reader);

    size_t count() const { return static_cast<size_t>(m_Count); }
    ByteReader *stream(size_t i) { return &m_Streams[i]; }
    const ByteReader *stream(size_t i) const { return &m_Streams[i]; }

    // Reads a nested group written by WriterGroup::WriteGroup from the
    // cursors of this group's streams into out, advancing them.
    bool ReadGroup(ReaderGroup *out);
    // True when every stream's cursor is at its end.
    bool IsExhausted() const;

private:
    uint64_t m_Count = kMaxGroupStreams;
    ByteReader m_Streams[kMaxGroupStreams];
};

// Ten writers that travel as one stream-group image.
class WriterGroup
{
public:
    size_t count() const { return kMaxGroupStreams; }
    ByteWriter *stream(size_t i) { return &m_Streams[i]; }
    const ByteWriter *stream(size_t i) const { return &m_Streams[i]; }

    // Magic, the stream count and the lengths of the first declared streams.
    bool WriteHeader(ByteWriter *out, size_t declared = kMaxGroupStreams) const;
    // Header and bodies of the first declared streams (all ten unless fewer
    // are asked for); each stream is released once copied. False when more
    // than ten are asked for or a stream past the declared ones holds bytes.
    // Into an out without a buffer, a large stream's own buffer becomes the
    // image, the header and the other streams copied around its bytes.
    bool WriteImage(ByteWriter *out, size_t declared = kMaxGroupStreams);
    // Appends inner as a nested group: its used stream count and lengths go
    // into stream 0, inner stream i is appended to stream i and released.
    bool WriteGroup(WriterGroup *inner);

private:
    ByteWriter m_Streams[kMaxGroupStreams];
};

// A read-only shared memory map of a whole file. A missing or empty file
// does not map.
class MappedFile
{
public:
    enum AccessHint
    {
        ACCESS_NORMAL = 0,
        ACCESS_SEQUENTIAL = 1,
        ACCESS_RANDOM = 2
    };

    explicit MappedFile(const std::string &path, int hint = ACCESS_NORMAL);
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool IsMapped() const { return m_View != nullptr; }
    // True when the file could be opened; an empty file is open but unmapped.
    bool IsOpen() const { return m_Fd >= 0; }
    // True when all of the file's bytes can be read through data(): it is
    // mapped, or it is open and empty.
    bool IsReadable() const { return IsMapped() || (IsOpen() && m_Size == 0); }
    const uint8_t *data() const { return static_cast<const uint8_t *>(m_View); }
    size_t length() const { return m_ViewLength; }
    // The file size reported by fstat (also when mapping failed).
    uint64_t size() const { return m_Size; }
    // Throws std::invalid_argument without a view and std::out_of_range past it.
    uint8_t operator[](size_t i) const;
    // Lets the system take back the pages read so far: the bytes stay
    // readable through data() and are read from the file again if touched.
    void DropResidentPages() const;
    void Close();

private:
    uint64_t m_Size = 0;
    int m_Hint = ACCESS_NORMAL;
    int m_Fd = -1;
    void *m_View = nullptr;
    size_t m_ViewLength = 0;
};

// The CRC-32 register without its final inversion: ~crc32(data).
// "abc" gives 0xCADBBE3D, no bytes give 0xFFFFFFFF.
uint32_t Checksum32(const void *data, size_t n);
// Checksum32 of bytes that come in pieces: reg is what the pieces before
// gave (Checksum32 of none is 0xFFFFFFFF), the result that of all of them.
uint32_t Checksum32Continue(uint32_t reg, const void *data, size_t n);

} // namespace ovpatch
