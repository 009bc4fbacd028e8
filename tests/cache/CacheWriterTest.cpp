// The body sink of downloads: the destination file always, a copy for the
// cache while the cache is in use, past its memory limit moved to a
// temporary file.
#include "cache/CacheWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/CacheDatabase.h"
#include "cache/CacheFileName.h"
#include "platform/Platform.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"

namespace {

std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path).value_or(""); }

class CacheWriter : public ::testing::Test {
protected:
    void SetUp() override {
        directory = "zop-writer-" + testsupport::UniqueToken();
        std::filesystem::create_directory(directory);
        destination = directory + "-destination.bin";
    }
    void TearDown() override {
        CacheDatabase::Instance().Close();
        CurlStream::CacheWriter::SetMemoryLimitForTesting(0);
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        std::filesystem::remove(destination, ignored);
    }
    std::string directory, destination;
};

TEST_F(CacheWriter, WithoutTheCacheItIsAFileWriter) {
    CurlStream::CacheWriter writer;
    writer.SetPath(destination.c_str());
    EXPECT_EQ(5u, writer.Write("hello", 1, 5));
    writer.Close();
    EXPECT_EQ("hello", ReadFile(destination));
    EXPECT_EQ(0, writer.GetSize()) << "a copy was kept with no cache in use";
}

TEST_F(CacheWriter, ItNeverOpensAFileOfTheCacheOpenedAfterItsDestinationWasSet) {
    // The destination was named while no cache was open (a download that
    // started before zopHttpSetCachePath): the check comes at the opening.
    const std::string database = directory + platform::PathSeparator() + "httpCache.db";
    CurlStream::CacheWriter writer;
    writer.SetPath(database.c_str());
    ASSERT_TRUE(CacheDatabase::Instance().Open(directory.c_str()));
    const std::string before = ReadFile(database);
    EXPECT_EQ(0u, writer.Write("hello", 1, 5));
    EXPECT_FALSE(writer.CreateIfUnwritten());
    EXPECT_FALSE(writer.CloseChecked());
    EXPECT_EQ(before, ReadFile(database));
    EXPECT_TRUE(CacheDatabase::Instance().IsEnabled());
}

// A file that is no regular file: writes to it go nowhere.
const char* NullDevice() {
#if defined(_WIN32)
    return "NUL";
#else
    return "/dev/null";
#endif
}

TEST_F(CacheWriter, PastItsMemoryLimitTheCopyMovesToATemporaryFile) {
    ASSERT_TRUE(CacheDatabase::Instance().Open(directory.c_str()));
    CurlStream::CacheWriter::SetMemoryLimitForTesting(8);
    for (const std::string& path : {destination, std::string(NullDevice())}) {
        SCOPED_TRACE(path);
        CurlStream::CacheWriter writer;
        writer.SetPath(path.c_str());
        writer.ClearCopy();
        EXPECT_EQ(6u, writer.Write("abcdef", 1, 6));
        EXPECT_TRUE(writer.SpillPath().empty()) << "moved to a file below the memory limit";
        EXPECT_EQ(6u, writer.Write("ghijkl", 1, 6));
        EXPECT_EQ(0u, writer.GetLength()) << "the memory part was not given up";
        EXPECT_EQ(12, writer.GetSize());
        EXPECT_TRUE(writer.HasCopy());
        ASSERT_FALSE(writer.SpillPath().empty());
        ASSERT_TRUE(writer.CloseChecked());
        ASSERT_TRUE(writer.FinishSpill());
        EXPECT_EQ("abcdefghijkl", ReadFile(writer.SpillPath()));
        std::string spill = writer.SpillPath();
        writer.ClearCopy();
        EXPECT_EQ(nullptr, platform::OpenFile(spill.c_str(), "rb")) << "a temporary file outlived its copy";
    }
}

// Bytes of a pattern that tells every offset apart.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The copy is made of the bytes handed to the writer, on the writing
// thread while one of its places is free and on the receiving thread when
// none is: whatever else writes the destination meanwhile (another
// download into the same path, another process), the copy holds exactly
// what arrived, in pieces of any size, across the writing thread's buffers.
TEST_F(CacheWriter, TheCopyHoldsTheBytesWrittenWhateverTheDestinationHoldsMeanwhile) {
    ASSERT_TRUE(CacheDatabase::Instance().Open(directory.c_str()));
    CurlStream::CacheWriter::SetMemoryLimitForTesting(1000);
    const std::size_t total = 3 * CurlStream::SpillWriter::kChunkBytes * CurlStream::SpillWriter::kChunks + 12345;
    const std::string body = Pattern(total, 1);
    const std::string other = Pattern(total, 2);
    for (bool placesTaken : {false, true}) {
        SCOPED_TRACE(placesTaken ? "every writing thread taken" : "a writing thread");
        // Taking every place leaves the copy to the receiving thread.
        std::vector<std::unique_ptr<CurlStream::SpillWriter>> holders;
        while (placesTaken) {
            holders.emplace_back(new CurlStream::SpillWriter);
            if (!holders.back()->Reserve()) break;
        }
        CurlStream::CacheWriter writer;
        writer.SetPath(destination.c_str());
        writer.ClearCopy();
        std::size_t offset = 0;
        for (std::size_t piece = 1; offset < total; piece = piece * 3 + 7) {
            const std::size_t size = std::min(piece % (700 * 1024) + 1, total - offset);
            ASSERT_EQ(size, writer.Write(body.data() + offset, 1, size));
            offset += size;
            // Another writer of the same file, in the middle of the transfer.
            std::FILE* file = platform::OpenFile(destination.c_str(), "r+b");
            ASSERT_NE(nullptr, file);
            std::fwrite(other.data(), 1, offset / 2, file);
            std::fclose(file);
        }
        ASSERT_TRUE(writer.CloseChecked());
        ASSERT_TRUE(writer.FinishSpill());
        EXPECT_EQ(static_cast<std::int64_t>(total), writer.GetSize());
        EXPECT_TRUE(ReadFile(writer.SpillPath()) == body) << "the copy holds bytes the writer was not given";
        writer.ClearCopy();
    }
}

TEST_F(CacheWriter, AnUnwritableDestinationFailsTheWriteButKeepsTheCopy) {
    ASSERT_TRUE(CacheDatabase::Instance().Open(directory.c_str()));
    CurlStream::CacheWriter writer;
    writer.SetPath((directory + "/no/such/dir/file.bin").c_str());
    EXPECT_EQ(0u, writer.Write("chunk", 1, 5));
    EXPECT_EQ(5, writer.GetSize());
    EXPECT_EQ("chunk", std::string(writer.GetData(), writer.GetLength()));
}

}  // namespace
