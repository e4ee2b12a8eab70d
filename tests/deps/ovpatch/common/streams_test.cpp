/*
 * Tests the byte streams: varint coding, ByteReader bounds and slices, ByteWriter growth and its
 * sticky failed state, group images, the 32-bit checksum, mapped files and atomic writes. A group
 * image is four magic bytes, a varint stream count, one varint length per stream, then the stream
 * bodies in order. WriterGroup collects the bodies and WriteImage copies them into a ByteWriter
 * (or adopts one stream's buffer), releasing each stream. ReaderGroup::Parse then hands out
 * ByteReader slices into the same image. Nested groups travel as a header in stream 0 with their
 * bodies appended to the outer streams of the same index.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "atomicfile.h"
#include "enginetest.h"
#include "ovpatch.h"
#include "streams.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// One coding of a value: plain unsigned, or zigzag for a signed value.
struct VarintCase
{
    // Selects the signed zigzag calls and skips the DecodeVarUint32 check; int64_t holds both the
    // full uint32_t range and negative int32_t values.
    bool zigzag;
    int64_t value;
    Bytes encoded;
};

VarintCase plain(uint32_t value, Bytes encoded)
{
    return {false, value, std::move(encoded)};
}

VarintCase zigzag(int32_t value, Bytes encoded)
{
    return {true, value, std::move(encoded)};
}

// Empty fixture; every case comes from the table instantiated below.
class Varints : public ::testing::TestWithParam<VarintCase>
{
};

TEST_P(Varints, EncodeAndDecode)
{
    const VarintCase &c = GetParam();
    ByteWriter writer;
    // The stored value is cast back to the 32-bit width of the call under test.
    ASSERT_TRUE(c.zigzag ? writer.WriteVarSint32(static_cast<int32_t>(c.value))
                         : writer.WriteVarUint32(static_cast<uint32_t>(c.value)));
    EXPECT_EQ(toBytes(writer), c.encoded);

    ByteReader reader(c.encoded.data(), c.encoded.size());
    const uint8_t *end = c.encoded.data() + c.encoded.size();
    if (c.zigzag) {
        // Started at a nonzero value so that a read that never stores fails on the zero cases.
        int32_t value = 7;
        ASSERT_TRUE(reader.ReadVarSint32(&value));
        EXPECT_EQ(value, c.value);
    } else {
        uint32_t value = 1;
        ASSERT_TRUE(reader.ReadVarUint32(&value));
        EXPECT_EQ(value, c.value);
        EXPECT_TRUE(reader.empty());

        uint32_t raw = 1;
        // DecodeVarUint32 returns the position after the last byte it used, so equality with end
        // shows the whole encoding was consumed.
        EXPECT_EQ(DecodeVarUint32(c.encoded.data(), end, &raw), end);
        EXPECT_EQ(raw, c.value);
    }
}

// Seven bits per byte, low first, high bit set on all but the last: 300 has low seven bits 0x2C,
// giving 0xAC, then 300 >> 7 = 2. Zigzag maps -1 to 1, 1 to 2 and -2 to 3. INT32_MAX maps to
// 0xFFFFFFFE and INT32_MIN to 0xFFFFFFFF, so both need five bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Varints,
    ::testing::Values(plain(0, {0x00}), plain(127, {0x7F}), plain(128, {0x80, 0x01}),
                      plain(300, {0xAC, 0x02}), plain(20090218, {0xEA, 0x9A, 0xCA, 0x09}),
                      plain(0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), zigzag(0, {0x00}),
                      zigzag(-1, {0x01}), zigzag(1, {0x02}), zigzag(-2, {0x03}), zigzag(2, {0x04}),
                      zigzag(2147483647, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}),
                      zigzag(-2147483647 - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})));

TEST(Varint, RedundantContinuationAndDroppedHighBitsReadBack)
{
    // Zero written with a redundant continuation byte is still accepted.
    const Bytes zero = {0x80, 0x00};
    ByteReader reader(zero.data(), zero.size());
    uint32_t value = 1;
    ASSERT_TRUE(reader.ReadVarUint32(&value));
    EXPECT_EQ(value, 0u);
    // Of the fifth byte only the low four bits land in the value.
    const Bytes high = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    ByteReader highReader(high.data(), high.size());
    ASSERT_TRUE(highReader.ReadVarUint32(&value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST(Varint, MalformedInputFailsAndKeepsCursor)
{
    // Empty input, continuation bits running off the end, a fifth byte with its continuation bit
    // set, and six bytes all fail, so a value may span at most five bytes.
    const std::vector<Bytes> bad = {
        {},
        {0x80},
        {0xFF, 0xFF},
        {0xFF, 0xFF, 0xFF, 0xFF},
        {0xFF, 0xFF, 0xFF, 0xFF, 0x8F},
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
    };
    for (const Bytes &bytes : bad) {
        ByteReader reader(bytes.data(), bytes.size());
        uint32_t value = 42;
        int32_t signedValue = 42;
        EXPECT_FALSE(reader.ReadVarUint32(&value));
        EXPECT_FALSE(reader.ReadVarSint32(&signedValue));
        // Both reads start from position 0 because a failed read restores the cursor and leaves
        // the output untouched.
        EXPECT_EQ(reader.position(), 0u);
        EXPECT_EQ(value, 42u);
        EXPECT_EQ(DecodeVarUint32(bytes.data(), bytes.data() + bytes.size(), &value), nullptr);
    }
}

TEST(ByteReader, BoundsOfReadSkipAndSlices)
{
    const Bytes bytes = {1, 2, 3, 4, 5};
    ByteReader reader(bytes.data(), bytes.size());
    uint8_t two[2];
    ASSERT_TRUE(reader.Read(two, 2));
    EXPECT_EQ(two[1], 2);
    EXPECT_EQ(reader.remaining(), 3u);

    uint8_t four[4];
    // Asking for more than the three remaining bytes fails and moves nothing.
    EXPECT_FALSE(reader.Read(four, 4));
    EXPECT_FALSE(reader.Skip(4));
    EXPECT_EQ(reader.remaining(), 3u);

    ByteReader slice;
    // ShareSlice takes an offset and length relative to the cursor without advancing it; TakeSlice
    // below advances.
    ASSERT_TRUE(reader.ShareSlice(1, 2, &slice));
    EXPECT_EQ(toBytes(slice), (Bytes{4, 5}));
    EXPECT_EQ(reader.remaining(), 3u);
    // An offset equal to the remaining count with length 0 is allowed and gives an empty slice;
    // one past it is not.
    EXPECT_TRUE(reader.ShareSlice(3, 0, &slice));
    EXPECT_TRUE(slice.empty());
    EXPECT_FALSE(reader.ShareSlice(4, 0, &slice));
    EXPECT_FALSE(reader.ShareSlice(1, 3, &slice));
    // Offsets and lengths of SIZE_MAX must be refused rather than wrap around when added.
    EXPECT_FALSE(reader.ShareSlice(SIZE_MAX, 2, &slice));
    EXPECT_FALSE(reader.ShareSlice(2, SIZE_MAX, &slice));

    EXPECT_FALSE(reader.TakeSlice(4, &slice));
    ASSERT_TRUE(reader.TakeSlice(2, &slice));
    EXPECT_EQ(toBytes(slice), (Bytes{3, 4}));
    EXPECT_EQ(reader.remaining(), 1u);

    // A default reader holds no bytes: skipping zero succeeds and skipping one fails.
    ByteReader none;
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.Skip(0));
    EXPECT_FALSE(none.Skip(1));
}

TEST(ByteWriter, GrowsFrom256ByDoubling)
{
    ByteWriter writer;
    EXPECT_EQ(writer.data(), nullptr);
    // The first byte allocates 256 bytes.
    ASSERT_TRUE(writer.WriteByte(1));
    EXPECT_EQ(writer.capacity(), 256u);
    const Bytes chunk(300, 7);
    // 301 bytes exceed 256, so the capacity doubles to 512.
    ASSERT_TRUE(writer.Write(chunk.data(), chunk.size()));
    EXPECT_EQ(writer.capacity(), 512u);
    EXPECT_EQ(writer.length(), 301u);
    // Length 301 plus 1000 needs 1301, more than the doubled 1024, so the capacity becomes exactly
    // 1301.
    ASSERT_TRUE(writer.Reserve(1000));
    EXPECT_EQ(writer.capacity(), 1301u);
    EXPECT_TRUE(writer.Write(nullptr, 0));
    // Release frees the buffer and returns the writer to its initial, bufferless state.
    writer.Release();
    EXPECT_EQ(writer.data(), nullptr);
    EXPECT_EQ(writer.length(), 0u);
    EXPECT_EQ(writer.capacity(), 0u);
}

TEST(ByteWriter, FailedWriterKeepsFailingUntilReleased)
{
    ByteWriter writer;
    ASSERT_TRUE(writer.WriteByte(1));
    // Exactly the failure marker can never become a buffer size.
    EXPECT_FALSE(writer.Reserve(ByteWriter::kFailedCapacity - 1));
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(writer.length(), 0u);
    EXPECT_EQ(writer.data(), nullptr);
    // Once failed, every write and reserve fails.
    EXPECT_FALSE(writer.WriteByte(2));
    EXPECT_FALSE(writer.Reserve(1));
    ByteWriter other;
    ASSERT_TRUE(other.WriteByte(3));
    // A failed target takes nothing, and the source keeps its byte.
    EXPECT_FALSE(writer.AppendAndRelease(&other));
    EXPECT_EQ(other.length(), 1u); // kept on failure
    // Only Release clears the failed state.
    writer.Release();
    EXPECT_FALSE(writer.failed());
    EXPECT_TRUE(writer.WriteByte(4));
    EXPECT_TRUE(writer.AppendAndRelease(&other));
    EXPECT_EQ(toBytes(writer), (Bytes{4, 3}));
    EXPECT_EQ(other.data(), nullptr);
}

TEST(ByteWriter, AppendingOwnBytesSurvivesGrowth)
{
    ByteWriter writer;
    const Bytes start = pseudoRandomBytes(256, 4);
    ASSERT_TRUE(writer.Write(start.data(), start.size()));
    ASSERT_EQ(writer.capacity(), 256u);
    // The source lies inside the writer's own full buffer, so growth replaces that buffer while
    // the bytes to copy still point into it; the result must still be two copies.
    ASSERT_TRUE(writer.Write(writer.data(), 256)); // forces a new buffer
    Bytes doubled = start;
    doubled.insert(doubled.end(), start.begin(), start.end());
    EXPECT_EQ(toBytes(writer), doubled);
    // Appending a writer to itself fails and keeps its 512 bytes.
    EXPECT_FALSE(writer.AppendAndRelease(&writer));
    EXPECT_EQ(writer.length(), 512u);
}

TEST(ByteWriter, AppendToBufferlessWriterTakesTheBufferAndReservedOneCopies)
{
    const Bytes bytes = pseudoRandomBytes(1000, 7);
    ByteWriter source;
    ASSERT_TRUE(source.Write(bytes.data(), bytes.size()));
    const uint8_t *buffer = source.data();

    ByteWriter empty;
    // A writer without a buffer adopts the source's buffer pointer instead of copying.
    ASSERT_TRUE(empty.AppendAndRelease(&source));
    EXPECT_EQ(empty.data(), buffer);
    EXPECT_EQ(toBytes(empty), bytes);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(source.length(), 0u);

    // A reservation made for what follows is kept: the bytes are copied in.
    ByteWriter reserved;
    // With 4096 bytes already reserved, the append copies and the capacity stays 4096.
    ASSERT_TRUE(reserved.Reserve(4096));
    ASSERT_TRUE(reserved.AppendAndRelease(&empty));
    EXPECT_NE(reserved.data(), buffer);
    EXPECT_EQ(reserved.capacity(), 4096u);
    EXPECT_EQ(toBytes(reserved), bytes);

    // A failed writer takes nothing and keeps failing.
    ByteWriter failed;
    ASSERT_TRUE(failed.WriteByte(1));
    // Puts this writer into the failed state before the append is tried.
    EXPECT_FALSE(failed.Reserve(ByteWriter::kFailedCapacity - 1));
    ASSERT_TRUE(source.Write(bytes.data(), 10));
    EXPECT_FALSE(failed.AppendAndRelease(&source));
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(source.length(), 10u);
}

TEST(ByteWriter, DiscardPagesZeroesOnlyWholePagesInsideTheRange)
{
    // Pages are the system page size, as sysconf reports it.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const Bytes bytes = pseudoRandomBytes(8 * page, 3);
    ByteWriter writer;
    ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
    // From the middle of one page to the middle of a page five pages on.
    const size_t from = page + page / 2, to = 6 * page + page / 2;
    // From one and a half pages to six and a half pages past the buffer start.
    writer.DiscardPages(writer.data() + from, writer.data() + to);
    ASSERT_EQ(writer.length(), bytes.size());
    const uintptr_t start = reinterpret_cast<uintptr_t>(writer.data());
    size_t zeroed = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uintptr_t address = start + i;
        // A byte counts as inside only when its whole page lies within the range. With a
        // page-aligned buffer that is pages 2 to 5, four pages; an unaligned buffer can hold five.
        const bool inside =
            address / page * page >= start + from && (address / page + 1) * page <= start + to;
        ASSERT_EQ(writer.data()[i], inside ? 0 : bytes[i]) << "byte " << i;
        zeroed += inside;
    }
    // Four or five whole pages lie inside the range, whatever the alignment.
    EXPECT_GE(zeroed, 4 * page);
    // Ranges outside the buffer or reversed are ignored.
    writer.DiscardPages(writer.data() + to, writer.data() + from);
    writer.DiscardPages(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(writer.data()[0], bytes[0]);
}

TEST(ByteWriter, LengthOverflowFailsWithoutTouchingBuffer)
{
    ByteWriter writer;
    ASSERT_TRUE(writer.WriteByte(9));
    // One held byte plus SIZE_MAX overflows size_t; the write fails but the writer is not marked
    // failed and keeps its byte.
    EXPECT_FALSE(writer.Write(writer.data(), SIZE_MAX));
    EXPECT_FALSE(writer.Reserve(UINT64_MAX));
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(toBytes(writer), (Bytes{9}));
}

TEST(ByteWriterDeathTest, SizeOfFourGibibytesEndsProcess)
{
    ByteWriter writer;
    // WriteVarSize accepts sizes up to 0xFFFFFFFF; 2^32 ends the process with exit code 1.
    EXPECT_TRUE(writer.WriteVarSize(0xFFFFFFFFull));
    EXPECT_EXIT(writer.WriteVarSize(0x100000000ull), ::testing::ExitedWithCode(1), "");
}

// Four magic bytes, count 10 (0x0A), then ten zero lengths: fifteen bytes.
const Bytes kEmptyGroupImage = {0xEA, 0x9A, 0xCA, 0x09, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(StreamGroup, EmptyGroupImageIsFifteenBytes)
{
    WriterGroup group;
    ByteWriter image;
    ASSERT_TRUE(group.WriteImage(&image));
    EXPECT_EQ(toBytes(image), kEmptyGroupImage);

    ReaderGroup parsed;
    ASSERT_TRUE(parsed.Parse(image.data(), image.length()));
    // Every stream is empty, so the parsed group is already exhausted.
    EXPECT_EQ(parsed.count(), 10u);
    EXPECT_TRUE(parsed.IsExhausted());
}

TEST(StreamGroup, ImageRoundTripsStreamsInOrder)
{
    WriterGroup group;
    ASSERT_TRUE(group.stream(0)->Write("abc", 3));
    ASSERT_TRUE(group.stream(3)->Write("de", 2));
    ASSERT_TRUE(group.stream(9)->WriteByte('f'));
    ByteWriter image;
    ASSERT_TRUE(group.WriteImage(&image));
    // Lengths 3, 0, 0, 2, 0, 0, 0, 0, 0, 1 follow the count, then the bodies in stream order.
    EXPECT_EQ(toBytes(image), (Bytes{0xEA, 0x9A, 0xCA, 0x09, 0x0A, 3,   0,   0,   2,   0,  0,
                                     0,    0,    0,    1,    'a',  'b', 'c', 'd', 'e', 'f'}));
    EXPECT_EQ(group.stream(0)->data(), nullptr); // released once copied
    EXPECT_EQ(image.capacity(), 256u);           // reserved once, never grown

    ReaderGroup parsed;
    ASSERT_TRUE(parsed.Parse(image.data(), image.length()));
    EXPECT_EQ(toBytes(*parsed.stream(0)), toBytes(std::string("abc")));
    EXPECT_EQ(toBytes(*parsed.stream(3)), toBytes(std::string("de")));
    EXPECT_EQ(toBytes(*parsed.stream(9)), toBytes(std::string("f")));
    EXPECT_FALSE(parsed.IsExhausted());
    // IsExhausted turns true only once every stream has been read to its end.
    parsed.stream(0)->Skip(3);
    parsed.stream(3)->Skip(2);
    EXPECT_FALSE(parsed.IsExhausted());
    parsed.stream(9)->Skip(1);
    EXPECT_TRUE(parsed.IsExhausted());
}

// A large stream's own buffer becomes the image when the image's writer has
// none yet, without a second buffer where it has room for the rest; the
// bytes are those of the copy into a writer that has a buffer, wherever the
// large stream stands among the declared ones and whether or not its buffer
// must grow first.
TEST(StreamGroup, ImageMadeInALargeStreamsBufferMatchesTheCopy)
{
    const Bytes large = pseudoRandomBytes(100000, 41);
    for (size_t at : {size_t(0), size_t(2), size_t(5)}) {
        for (bool room : {false, true}) {
            SCOPED_TRACE(at);
            SCOPED_TRACE(room);
            // Stream at holds the large bytes, with 4096 spare bytes when room is set; stream 4
            // stays empty so the header carries a zero length; the rest get 100 + i bytes.
            const auto fill = [&](WriterGroup *group) {
                for (size_t i = 0; i < 6; ++i) {
                    if (i == at) {
                        ASSERT_TRUE(group->stream(i)->Reserve(large.size() + (room ? 4096 : 0)));
                        ASSERT_TRUE(group->stream(i)->Write(large.data(), large.size()));
                    } else if (i != 4) {
                        ASSERT_TRUE(group->stream(i)->Write(large.data() + 7 * i, 100 + i));
                    }
                }
            };
            WriterGroup copied;
            fill(&copied);
            ByteWriter copy;
            // Writing and truncating gives copy a buffer of length 0, forcing the copying path
            // rather than adoption of a stream's buffer.
            ASSERT_TRUE(copy.WriteByte(0));
            copy.Truncate(0);
            // Count 6 limits the header to the first six streams.
            ASSERT_TRUE(copied.WriteImage(&copy, 6));

            WriterGroup inPlace;
            fill(&inPlace);
            const uint8_t *largeBuffer = inPlace.stream(at)->data();
            ByteWriter image;
            // image has no buffer yet, so WriteImage may build the image inside the large stream's
            // buffer.
            ASSERT_TRUE(inPlace.WriteImage(&image, 6));
            EXPECT_EQ(toBytes(image), toBytes(copy));
            // The buffer pointer is checked only where the spare room was reserved.
            if (room) {
                EXPECT_EQ(image.data(), largeBuffer);
            }
            // Both paths release every stream.
            for (size_t i = 0; i < 6; ++i)
                EXPECT_EQ(inPlace.stream(i)->data(), nullptr);
        }
    }
}

TEST(ByteWriter, MakeRoomInFrontMovesTheBytesUp)
{
    ByteWriter writer;
    ASSERT_TRUE(writer.Write("tail", 4));
    // Returns a pointer to 300 new bytes at the front; the four existing bytes are moved up behind
    // them.
    uint8_t *room = writer.MakeRoomInFront(300);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room, writer.data());
    std::memset(room, 'h', 300);
    ASSERT_EQ(writer.length(), 304u);
    EXPECT_EQ(Bytes(writer.data() + 300, writer.data() + 304), toBytes(std::string("tail")));
    EXPECT_EQ(writer.data()[299], 'h');

    // A failed writer stays failed and makes no room.
    ByteWriter failed;
    ASSERT_TRUE(failed.WriteByte(1));
    EXPECT_FALSE(failed.Reserve(ByteWriter::kFailedCapacity - 1));
    EXPECT_EQ(failed.MakeRoomInFront(8), nullptr);
    EXPECT_TRUE(failed.failed());
}

// A header of fewer streams reads back with the same streams; streams it
// leaves out must be empty, or the image is refused with nothing written.
TEST(StreamGroup, ImageOfTheFirstStreamsOnly)
{
    WriterGroup group;
    ASSERT_TRUE(group.stream(0)->Write("abc", 3));
    ASSERT_TRUE(group.stream(3)->Write("de", 2));
    ByteWriter image;
    // Count 4: the header holds only four lengths, 3, 0, 0, 2.
    ASSERT_TRUE(group.WriteImage(&image, 4));
    EXPECT_EQ(toBytes(image),
              (Bytes{0xEA, 0x9A, 0xCA, 0x09, 4, 3, 0, 0, 2, 'a', 'b', 'c', 'd', 'e'}));
    ReaderGroup parsed;
    ASSERT_TRUE(parsed.Parse(image.data(), image.length()));
    EXPECT_EQ(parsed.count(), 4u);
    EXPECT_EQ(toBytes(*parsed.stream(0)), toBytes(std::string("abc")));
    EXPECT_EQ(toBytes(*parsed.stream(3)), toBytes(std::string("de")));

    WriterGroup longer;
    ASSERT_TRUE(longer.stream(4)->WriteByte('f'));
    ByteWriter refused;
    // Count 4 would leave out the nonempty stream 4, and 11 exceeds ten streams; both refuse,
    // write nothing and leave stream 4 as it was.
    EXPECT_FALSE(longer.WriteImage(&refused, 4));
    EXPECT_FALSE(longer.WriteImage(&refused, 11));
    EXPECT_EQ(refused.length(), 0u);
    EXPECT_EQ(longer.stream(4)->length(), 1u);
}

TEST(StreamGroup, ParseRejectsMalformedImages)
{
    struct Case
    {
        const char *what;
        Bytes image;
        bool ok;
    };
    Bytes trailing = kEmptyGroupImage;
    trailing.push_back(0);
    Bytes badMagic = kEmptyGroupImage;
    badMagic[0] = 0xEB;
    // A successful Parse takes the header's count; a failed one leaves the count at ten. A
    // trailing byte fails because the bodies must end exactly at the image's end, and the two
    // 0xFFFFFFFF lengths sum past what the image holds.
    const std::vector<Case> cases = {
        {"count zero, nothing else", {0xEA, 0x9A, 0xCA, 0x09, 0x00}, true},
        {"one trailing byte", trailing, false},
        {"wrong magic", badMagic, false},
        {"eleven streams", {0xEA, 0x9A, 0xCA, 0x09, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"body missing", {0xEA, 0x9A, 0xCA, 0x09, 0x01, 0x02, 'x'}, false},
        {"lengths truncated", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x00}, false},
        {"huge lengths",
         {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F,
          'x'},
         false},
        {"empty", {}, false},
    };
    for (const Case &c : cases) {
        ReaderGroup group;
        EXPECT_EQ(group.Parse(c.image.data(), c.image.size()), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(group.count(), 0u) << c.what;
        else
            EXPECT_EQ(group.count(), 10u) << c.what;
    }
}

TEST(StreamGroup, NestedGroupsTravelInsideOuterStreams)
{
    WriterGroup inner;
    ASSERT_TRUE(inner.stream(2)->Write("xyz", 3));
    WriterGroup second;
    ASSERT_TRUE(second.stream(0)->Write("q", 1));
    WriterGroup outer;
    // WriteGroup puts the inner group's header into outer stream 0 and appends each inner body to
    // the outer stream of the same index, emptying the inner streams.
    ASSERT_TRUE(outer.WriteGroup(&inner));
    // Only stream 2 is used: count 3 and three lengths go into stream 0.
    EXPECT_EQ(toBytes(*outer.stream(0)), (Bytes{3, 0, 0, 3}));
    EXPECT_EQ(toBytes(*outer.stream(2)), toBytes(std::string("xyz")));
    EXPECT_EQ(inner.stream(2)->length(), 0u);
    ASSERT_TRUE(outer.WriteGroup(&second));
    // The second group adds count 1 and length 1 to stream 0, and its own stream 0 body q follows
    // that header in the same stream.
    EXPECT_EQ(toBytes(*outer.stream(0)), (Bytes{3, 0, 0, 3, 1, 1, 'q'}));

    ByteWriter image;
    ASSERT_TRUE(outer.WriteImage(&image));
    ReaderGroup parsed;
    ASSERT_TRUE(parsed.Parse(image.data(), image.length()));
    ReaderGroup first, next;
    // ReadGroup reads a nested header from stream 0 and takes each body from the outer stream of
    // the same index; the nested reader reports ten streams, those past the header's count empty.
    ASSERT_TRUE(parsed.ReadGroup(&first));
    EXPECT_EQ(first.count(), 10u);
    EXPECT_TRUE(first.stream(0)->empty());
    EXPECT_EQ(toBytes(*first.stream(2)), toBytes(std::string("xyz")));
    ASSERT_TRUE(parsed.ReadGroup(&next));
    EXPECT_EQ(toBytes(*next.stream(0)), toBytes(std::string("q")));
    EXPECT_TRUE(next.stream(2)->empty());
    EXPECT_TRUE(parsed.IsExhausted());
    ReaderGroup none;
    // With stream 0 read through, no further group can be read.
    EXPECT_FALSE(parsed.ReadGroup(&none));
}

TEST(StreamGroup, ReadGroupRejectsBadNestedHeadersWithoutMoving)
{
    const std::vector<Bytes> headers = {
        {11},      // more than ten streams
        {2, 5, 0}, // stream 0 body too short
        {2, 0, 1}, // stream 1 is empty
        {3, 0, 0}, // lengths truncated
        {0x80},    // count truncated
    };
    for (const Bytes &header : headers) {
        WriterGroup outer;
        ASSERT_TRUE(outer.stream(0)->Write(header.data(), header.size()));
        ByteWriter image;
        ASSERT_TRUE(outer.WriteImage(&image));
        ReaderGroup parsed, out;
        ASSERT_TRUE(parsed.Parse(image.data(), image.length()));
        EXPECT_FALSE(parsed.ReadGroup(&out));
        // A failed ReadGroup leaves outer stream 0 where it was.
        EXPECT_EQ(parsed.stream(0)->remaining(), header.size());
    }
    // A nested count above the outer group's own count fails too.
    const Bytes outerImage = {0xEA, 0x9A, 0xCA, 0x09, 0x01, 0x03, 2, 0, 0};
    ReaderGroup small, out;
    ASSERT_TRUE(small.Parse(outerImage.data(), outerImage.size()));
    EXPECT_FALSE(small.ReadGroup(&out));
}

// Every truncation and every single-bit flip of a valid image with nested
// groups either fails or yields streams that stay inside the image.
TEST(StreamGroup, DamagedImagesStayInBounds)
{
    // Two nested groups, each with four streams of 3 to 7 bytes.
    WriterGroup outer;
    for (int element = 0; element < 2; ++element) {
        WriterGroup inner;
        for (size_t i = 0; i < 4; ++i)
            ASSERT_TRUE(inner.stream(i)->Write("stream-bytes", 3 + i + element));
        ASSERT_TRUE(outer.WriteGroup(&inner));
    }
    ByteWriter image;
    ASSERT_TRUE(outer.WriteImage(&image));
    const Bytes valid = toBytes(image);

    // Either Parse fails, or every nested group read until ReadGroup fails has nonempty streams
    // lying within the damaged bytes.
    const auto check = [](const Bytes &bytes) {
        ReaderGroup group;
        if (!group.Parse(bytes.data(), bytes.size()))
            return;
        ReaderGroup nested;
        while (group.ReadGroup(&nested)) {
            for (size_t i = 0; i < 10; ++i) {
                const ByteReader *s = nested.stream(i);
                // Empty streams are skipped; their pointers are not checked.
                if (s->length() == 0)
                    continue;
                EXPECT_GE(s->start(), bytes.data());
                EXPECT_LE(s->end(), bytes.data() + bytes.size());
            }
        }
    };
    // Every proper prefix must fail, since the header's lengths then exceed the bytes present.
    for (size_t n = 0; n < valid.size(); ++n) {
        ReaderGroup group;
        EXPECT_FALSE(group.Parse(valid.data(), n)) << n;
    }
    for (size_t i = 0; i < valid.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes flipped = valid;
            flipped[i] ^= static_cast<uint8_t>(1u << bit);
            check(flipped);
        }
    }
}

TEST(Checksum32, IsCrcRegisterWithoutFinalInversion)
{
    EXPECT_EQ(Checksum32("abc", 3), 0xCADBBE3Du);
    // Empty input returns the initial register, 0xFFFFFFFF.
    EXPECT_EQ(Checksum32(nullptr, 0), 0xFFFFFFFFu);
    // 0xCBF43926 is the well-known CRC-32 check value of "123456789"; the register before final
    // inversion is its complement.
    EXPECT_EQ(Checksum32("123456789", 9), ~0xCBF43926u);
}

// The register one bit at a time, the definition itself.
uint32_t BitwiseCrcRegister(const uint8_t *data, size_t n)
{
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return reg;
}

// Lengths around the 16- and 64-byte steps of the folding code and the
// table tail after it, from unaligned starts.
TEST(Checksum32, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment)
{
    // Sixteen spare bytes keep a start of up to 15 plus 70000 bytes inside the vector.
    std::vector<uint8_t> data(70000 + 16);
    uint32_t x = 12345;
    for (uint8_t &b : data) {
        // Linear congruential generator; the byte comes from high bits via the shift by 23.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (size_t n : {1023, 1024, 1025, 4096 + 48, 65536 + 15, 70000})
        lengths.push_back(n);
    for (size_t start : {0, 1, 7, 15}) {
        for (size_t n : lengths) {
            ASSERT_EQ(Checksum32(data.data() + start, n),
                      BitwiseCrcRegister(data.data() + start, n))
                << "start " << start << ", " << n << " bytes";
        }
    }
}

// The result of an apply is checksummed as its pieces are written.
TEST(Checksum32, ContinuesOverPiecesOfAnyLength)
{
    const Bytes data = pseudoRandomBytes(70000, 9);
    const uint32_t whole = Checksum32(data.data(), data.size());
    for (size_t piece : {1, 15, 16, 63, 64, 65, 1000, 65536}) {
        // Seeding with 0xFFFFFFFF and feeding each result into the next call must reproduce the
        // whole-buffer result for every piece size.
        uint32_t reg = 0xFFFFFFFFu;
        for (size_t at = 0; at < data.size(); at += piece)
            reg = Checksum32Continue(reg, data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(reg, whole) << piece << "-byte pieces";
    }
    // An empty continuation returns the register unchanged.
    EXPECT_EQ(Checksum32Continue(whole, nullptr, 0), whole);
}

class FileTest : public ::testing::Test
{
protected:
    std::string path(const std::string &name)
    {
        // The process id in the name keeps concurrent test runs from sharing files.
        return ::testing::TempDir() + "ovpatch_streams_" + std::to_string(getpid()) + "_" + name;
    }
};

TEST_F(FileTest, MapsWrittenFile)
{
    const std::string file = path("data");
    const Bytes bytes = pseudoRandomBytes(5000, 3);
    ASSERT_TRUE(WriteFileAtomically(file, bytes.data(), bytes.size()));
    {
        MappedFile mapped(file);
        ASSERT_TRUE(mapped.IsMapped());
        EXPECT_EQ(mapped.length(), bytes.size());
        EXPECT_EQ(Bytes(mapped.data(), mapped.data() + mapped.length()), bytes);
        EXPECT_EQ(mapped[4999], bytes[4999]);
        // Indexing is bounds-checked: index 5000 of 5000 bytes throws out_of_range.
        EXPECT_THROW(mapped[5000], std::out_of_range);
        // Pages given back are read from the file again.
        mapped.DropResidentPages();
        EXPECT_EQ(Bytes(mapped.data(), mapped.data() + mapped.length()), bytes);
        mapped.Close();
        EXPECT_FALSE(mapped.IsMapped());
        // After Close, indexing throws invalid_argument instead.
        EXPECT_THROW(mapped[0], std::invalid_argument);
    }
    ASSERT_TRUE(WriteFileAtomically(file, nullptr, 0)); // empties
    MappedFile empty(file);
    // A zero-length file is not mapped.
    EXPECT_FALSE(empty.IsMapped());
    std::remove(file.c_str());

    // A missing file is not mapped, and writing into a directory that does not exist fails.
    MappedFile missing(path("missing"));
    EXPECT_FALSE(missing.IsMapped());
    EXPECT_FALSE(WriteFileAtomically(path("no/such/dir"), "x", 1));
}

// The engine's outputs and the publisher's keys go through this write: the
// target holds its old bytes until the new ones are complete, and nothing
// is left beside it.
TEST_F(FileTest, AtomicWriteReplacesWholeOrLeavesTargetAlone)
{
    const std::string dir = path("atomic");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/out";
    // Lists the directory's names to show whether temporary files were left beside the target.
    const auto entries = [&dir] {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    };

    const Bytes first = pseudoRandomBytes(3000, 5);
    ASSERT_TRUE(WriteFileAtomically(file, first.data(), first.size()));
    const Bytes second = pseudoRandomBytes(100, 6);
    ASSERT_TRUE(WriteFileAtomically(file, second.data(), second.size()));
    {
        MappedFile mapped(file);
        EXPECT_EQ(Bytes(mapped.data(), mapped.data() + mapped.length()), second);
    }
    ASSERT_TRUE(WriteFileAtomically(file, nullptr, 0));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(entries(), std::vector<std::string>{"out"});

    // A target that cannot be replaced (a directory) keeps what it was and
    // the temporary file goes.
    const std::string blocked = dir + "/blocked";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    EXPECT_FALSE(WriteFileAtomically(blocked, "x", 1));
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    // Only out and blocked remain; the temporary file was removed.
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_FALSE(WriteFileAtomically(dir + "/no/such/dir", "x", 1));

    // Written in pieces: nothing reaches the target before the commit, and
    // a file never committed goes with its temporary name.
    {
        AtomicFile pieces(file);
        ASSERT_TRUE(pieces.Open());
        // Open creates the temporary file beside the target, making three entries.
        EXPECT_EQ(entries().size(), 3u);
        ASSERT_TRUE(pieces.Write(first.data(), 1000));
        ASSERT_TRUE(pieces.Write(first.data() + 1000, first.size() - 1000));
        // Until Commit the target still holds its previous, empty contents.
        EXPECT_EQ(std::filesystem::file_size(file), 0u);
        ASSERT_TRUE(pieces.Commit());
        // After Commit further writes fail.
        EXPECT_FALSE(pieces.Write("x", 1));
    }
    {
        MappedFile mapped(file);
        EXPECT_EQ(Bytes(mapped.data(), mapped.data() + mapped.length()), first);
    }
    {
        // Destroyed without Commit: the target keeps first's bytes and the temporary file is
        // removed.
        AtomicFile abandoned(file);
        ASSERT_TRUE(abandoned.Open());
        ASSERT_TRUE(abandoned.Write(second.data(), second.size()));
    }
    EXPECT_EQ(std::filesystem::file_size(file), first.size());
    EXPECT_EQ(entries().size(), 2u);

    std::filesystem::remove_all(dir);
}

} // namespace
