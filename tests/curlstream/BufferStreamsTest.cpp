/*
 * The in-memory source and sink of transfers are called here the way libcurl calls them, with a
 * size and a count, and no transfer is run. A short count from the writer reports a failure, and a
 * zero from the reader reports the end. Both are also reached through their common base, which
 * holds the callbacks and the role given by attaching. The allocation and length limits are shared
 * by the whole process, so a test that lowers one sets it back with 0 before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "curlstream/BufferReader.h"
#include "curlstream/BufferWriter.h"
#include "curlstream/CurlData.h"

namespace {

using CurlStream::BufferReader;
using CurlStream::BufferWriter;
using CurlStream::CurlData;

// Returns the count of each read, including the final zero: ten bytes in chunks of four give 4, 4,
// 2, 0. The chunk must not exceed the 64 bytes of the local buffer.
std::vector<std::size_t> ReadAll(BufferReader& reader, std::size_t chunk) {
    std::vector<std::size_t> counts;
    char buffer[64];
    for (;;) {
        std::size_t n = reader.Read(buffer, 1, chunk);
        counts.push_back(n);
        if (n == 0) return counts;
    }
}

TEST(BufferStreams, ReaderDeliversInChunksThenNothing) {
    const char bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    BufferReader reader;
    // No private copy is asked for, so the array has to outlive the reading. It has no terminating
    // NUL, and the length alone marks its end.
    reader.SetBuffer(bytes, sizeof bytes, false);
    EXPECT_EQ(10, reader.GetSize());
    EXPECT_EQ((std::vector<std::size_t>{4, 4, 2, 0}), ReadAll(reader, 4));
    EXPECT_EQ(10, reader.GetSize()) << "the size does not shrink as bytes go out";
    EXPECT_EQ((std::vector<std::size_t>{0}), ReadAll(reader, 4)) << "a reader read to its end delivers nothing more";

    BufferReader empty;
    EXPECT_EQ(0, empty.GetSize());
    EXPECT_EQ((std::vector<std::size_t>{0}), ReadAll(empty, 4));
}

TEST(BufferStreams, ReaderCopyIsPrivate) {
    std::string bytes = "abcdef";
    BufferReader reader;
    ASSERT_TRUE(reader.SetBuffer(bytes.data(), 6, true));
    // The shorter second buffer replaces the first completely, so the read below must stop after
    // three bytes although eight are asked for.
    ASSERT_TRUE(reader.SetBuffer(bytes.data(), 3, true));  // the first copy is freed (ASan would see a leak)
    // Overwriting the source shows where the bytes come from: a reader still pointing at it would
    // deliver "XXX".
    bytes.assign("XXXXXX");
    char out[8] = {};
    EXPECT_EQ(3u, reader.Read(out, 1, sizeof out));
    EXPECT_STREQ("abc", out);

    // An empty body with a copy asked for is a success and not a failed allocation.
    ASSERT_TRUE(reader.SetBuffer(bytes.data(), 0, true));
    EXPECT_EQ(0u, reader.Read(out, 1, sizeof out));
    reader.Reset();
    EXPECT_EQ(0, reader.GetSize());
}

TEST(BufferStreams, WriterKeepsEveryByteAndATerminatingNul) {
    BufferWriter writer;
    // An empty writer still gives a readable text, so callers need no null check.
    EXPECT_STREQ("", writer.GetData());
    EXPECT_EQ(0u, writer.GetLength());
    const char chunk[] = {'a', '\0', 'b'};
    EXPECT_EQ(3u, writer.Write(chunk, 1, 3));
    const char six[] = {'c', 'd', '\0', 'e', 'f', 'g'};
    // Three times two is six, and the result counts bytes and not items as fwrite would; libcurl
    // compares it with the bytes it offered.
    EXPECT_EQ(6u, writer.Write(six, 3, 2)) << "size times count is taken";
    EXPECT_EQ(9u, writer.GetLength());
    EXPECT_EQ(9, writer.GetSize());
    // Index 9 lies just behind the content: the NUL is kept there but not counted in the length.
    EXPECT_EQ('\0', writer.GetData()[9]);
    EXPECT_STREQ("a", writer.GetData()) << "as a C text the body ends at its first NUL";

    writer.Detach(nullptr);  // never attached: touches no handle
    EXPECT_EQ(9u, writer.GetLength()) << "detaching keeps the content";
    writer.Clear();
    EXPECT_EQ(0u, writer.GetLength());
}

// A refused chunk is dropped whole and leaves the writer usable. Only the 10 and the later 4096
// bytes are kept, which makes the 4106 at the end.
TEST(BufferStreams, WriterRefusesBytesWhenMemoryRunsOut) {
    BufferWriter writer;
    CurlStream::SetBufferAllocationLimitForTesting(1024);
    std::string big(4096, 'x');
    EXPECT_EQ(0u, writer.Write(big.data(), 1, big.size())) << "a failed allocation must give a short count";
    EXPECT_EQ(10u, writer.Write(big.data(), 1, 10)) << "small writes still fit";
    CurlStream::SetBufferAllocationLimitForTesting(0);
    EXPECT_EQ(4096u, writer.Write(big.data(), 1, big.size()));
    EXPECT_EQ(4106u, writer.GetLength());
}

// A write that would pass the limit stores nothing, not even the part that fits: 999 + 2 is
// refused, then a single byte fills the writer to exactly 1000.
TEST(BufferStreams, WriterHoldsNoMoreThanItsLengthLimit) {
    CurlStream::SetBufferLengthLimitForTesting(1000);
    BufferWriter writer;
    EXPECT_FALSE(writer.ReserveFor(1001)) << "an announced length beyond the limit";
    EXPECT_TRUE(writer.ReserveFor(1000));
    std::string bytes(999, 'x');
    EXPECT_EQ(999u, writer.Write(bytes.data(), 1, bytes.size()));
    EXPECT_EQ(0u, writer.Write("ab", 1, 2)) << "two bytes would pass the limit";
    EXPECT_EQ(1u, writer.Write("a", 1, 1));
    EXPECT_EQ(0u, writer.Write("b", 1, 1));
    EXPECT_EQ(1000u, writer.GetLength());
    // Zero restores the built-in maximum. The full writer takes bytes again at once, so the limit
    // is looked up at each write and not fixed at construction.
    CurlStream::SetBufferLengthLimitForTesting(0);
    EXPECT_EQ(CurlStream::kMaximumBufferLength, CurlStream::BufferLengthLimit());
    EXPECT_EQ(1u, writer.Write("b", 1, 1));
}

// A large announced length reserves address space; the content is right
// whether the body ends before, at or after the announced length.
TEST(BufferStreams, WriterSizedForALargeBodyKeepsEveryByteWhereverItEnds) {
    // Just above kReserveLimit, so that the handling of large announced lengths is used.
    const std::size_t announced = BufferWriter::kReserveLimit + 2 * 1024 * 1024 + 3;
    // The last ending passes the announced length by more than 5 MiB, so the writer has to grow
    // beyond its reservation with the earlier bytes intact.
    const std::size_t endings[] = {1, announced / 3, announced, announced + 5 * 1024 * 1024 + 1};
    std::string chunk(65521, '\0');
    for (std::size_t ending : endings) {
        BufferWriter writer;
        ASSERT_TRUE(writer.ReserveFor(announced));
        std::size_t written = 0;
        while (written < ending) {
            // The last chunk is cut so that the total lands exactly on the ending.
            std::size_t size = std::min(chunk.size(), ending - written);
            // Each byte follows from its position. As 251 is prime, a shift by a power of two
            // shows up: 4096 leaves a remainder of 80. Chunks of 65521 bytes leave 10, so a lost
            // or repeated chunk shows as well.
            for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>((written + i) % 251);
            ASSERT_EQ(size, writer.Write(chunk.data(), 1, size)) << ending;
            written += size;
        }
        ASSERT_EQ(ending, writer.GetLength());
        const char* data = writer.GetData();
        // Mismatches are counted and checked once, since a check per byte could print millions of
        // failures.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < ending; ++i)
            if (static_cast<unsigned char>(data[i]) != i % 251) ++wrong;
        EXPECT_EQ(0u, wrong) << ending;
        EXPECT_EQ('\0', data[ending]) << ending;
        writer.Release();
        EXPECT_EQ(0u, writer.GetLength());
        EXPECT_EQ(1u, writer.Write("z", 1, 1)) << "a released writer grows again";
    }
}

TEST(BufferStreams, WriterRefusesContentLongerThanItsLengthCanSay) {
    // Only a 64-bit build can ask for that much; a 32-bit one runs out of
    // address space first.
    if (sizeof(std::size_t) <= 4) GTEST_SKIP() << "size_t holds no larger length";
    BufferWriter writer;
    ASSERT_EQ(3u, writer.Write("abc", 1, 3));
    // The cast comes before the addition, so the sum is made in size_t and can't wrap in a
    // narrower type.
    const std::size_t past = static_cast<std::size_t>(CurlStream::kMaximumBufferLength) + 1;
    EXPECT_FALSE(writer.Reserve(past)) << "room reserved for content whose length reads modulo 2^32";
    // The refusal must leave the writer as it was: a modest reservation still works, and reserving
    // changes the room but not the length.
    EXPECT_TRUE(writer.Reserve(1000));
    EXPECT_EQ(3u, writer.GetLength());
}

// Counts Close calls, to see that Detach ends with one.
class ClosingStream : public virtual CurlData {
public:
    // Never reset, so the expected values add up over the whole test: 1, then 2, then 5 after the
    // three roles of the loop.
    int closes = 0;
    void Close() override { ++closes; }
};

TEST(BufferStreams, RolesAreRecordedAndDetachAlwaysCloses) {
    CURL* handle = curl_easy_init();
    ASSERT_NE(nullptr, handle);
    ClosingStream stream;
    EXPECT_EQ(CurlData::RoleNone, stream.GetRole());
    stream.Detach(nullptr);
    EXPECT_EQ(1, stream.closes) << "detaching a stream never attached still closes it";

    // The role is recorded as the number given, and detaching puts it back to RoleNone.
    stream.Attach(handle, 5);
    EXPECT_EQ(5, stream.GetRole());
    stream.Detach(handle);
    EXPECT_EQ(CurlData::RoleNone, stream.GetRole());
    EXPECT_EQ(2, stream.closes);

    for (std::int32_t role : {CurlData::RoleHeader, CurlData::RoleUpload, CurlData::RoleBody}) {
        stream.Attach(handle, role);
        EXPECT_EQ(role, stream.GetRole());
        stream.Detach(handle);
        EXPECT_EQ(CurlData::RoleNone, stream.GetRole());
    }
    EXPECT_EQ(5, stream.closes);
    // Freed last, because the Detach calls above are still given the handle.
    curl_easy_cleanup(handle);
}

TEST(BufferStreams, CallbacksReachTheStreamThroughItsBase) {
    BufferWriter writer;
    // libcurl hands its user pointer back as void*, so what is registered must already be a
    // CurlData pointer. The base may lie at another address than the whole object, and a void*
    // made from the derived pointer would then be misread.
    CurlData* base = &writer;
    char data[] = "hello";
    EXPECT_EQ(5u, CurlData::WriteCallback(data, 1, 5, base));
    EXPECT_STREQ("hello", writer.GetData());

    BufferReader reader;
    reader.SetBuffer("xyz", 3, false);
    // Zero-filled and one byte longer than the data, so the three bytes read end as a C text.
    char out[4] = {};
    EXPECT_EQ(3u, CurlData::ReadCallback(out, 1, 3, static_cast<CurlData*>(&reader)));
    EXPECT_STREQ("xyz", out);
}

// Each stream is read a little, rewound as libcurl rewinds an upload, then
// read to the end: what follows the seek must be the bytes from there on.
template <typename Stream>
void ExpectSeeksLikeAFile(Stream& stream, const std::string& bytes) {
    // The expected positions are written for content of exactly ten bytes: -2 from the end is 10 -
    // 2 = 8, leaving "89", and a seek to 10 is valid and leaves nothing to read.
    struct Case {
        std::int64_t offset;
        int origin;
        int result;
        std::size_t from;  // where reading goes on, when the seek worked
    } cases[] = {
        {0, SEEK_SET, CURL_SEEKFUNC_OK, 0},
        {3, SEEK_SET, CURL_SEEKFUNC_OK, 3},
        {-2, SEEK_END, CURL_SEEKFUNC_OK, 8},
        {static_cast<std::int64_t>(bytes.size()), SEEK_SET, CURL_SEEKFUNC_OK, 10},
    };
    for (const Case& c : cases) {
        char buffer[16] = {};
        // Moves the position off the start first, so a seek that does nothing can't pass for a
        // rewind.
        ASSERT_EQ(5u, stream.Read(buffer, 1, 5));
        ASSERT_EQ(c.result, stream.Seek(c.offset, c.origin)) << c.offset << "/" << c.origin;
        std::size_t n = stream.Read(buffer, 1, sizeof buffer);
        EXPECT_EQ(bytes.substr(c.from), std::string(buffer, n)) << c.offset << "/" << c.origin;
        // Back to the start, or the next case's read of five bytes would come up short.
        ASSERT_EQ(CURL_SEEKFUNC_OK, stream.Seek(0, SEEK_SET));
    }
}

TEST(BufferStreams, ReaderRewindsForLibcurlWithinItsRange) {
    const std::string bytes = "0123456789";
    BufferReader reader;
    reader.SetBuffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), true);
    ExpectSeeksLikeAFile(reader, bytes);
    // Positions 0 to 10 are valid for ten bytes, so -1 and 11 fall just outside on either side. In
    // the third call the offset is fine and the origin is none of the SEEK constants.
    EXPECT_EQ(CURL_SEEKFUNC_FAIL, reader.Seek(-1, SEEK_SET));
    EXPECT_EQ(CURL_SEEKFUNC_FAIL, reader.Seek(11, SEEK_SET));
    EXPECT_EQ(CURL_SEEKFUNC_FAIL, reader.Seek(0, 7));
    BufferWriter writer;  // a sink cannot be rewound
    // The answer differs from the reader's failures: CANTSEEK tells libcurl that seeking isn't
    // possible here, while FAIL reports a seek that went wrong.
    EXPECT_EQ(CURL_SEEKFUNC_CANTSEEK, writer.Seek(0, SEEK_SET));
}

}  // namespace
