// The body sink of downloads: the destination file always, a copy for the
// cache while the cache is in use, moved to a temporary file past its
// memory limit.
#include "cache/CacheWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cache/CacheDatabase.h"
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

TEST_F(CacheWriter, WithTheCacheTheCopyFollowsTheFileIntoATemporaryFile) {
    ASSERT_TRUE(CacheDatabase::Instance().Open(directory.c_str()));
    CurlStream::CacheWriter::SetMemoryLimitForTesting(8);
    CurlStream::CacheWriter writer;
    writer.SetPath(destination.c_str());
    writer.ClearCopy();
    EXPECT_EQ(6u, writer.Write("abcdef", 1, 6));
    EXPECT_TRUE(writer.SpillPath().empty()) << "moved to a file below the memory limit";
    EXPECT_EQ(6u, writer.Write("ghijkl", 1, 6));
    ASSERT_FALSE(writer.SpillPath().empty());
    EXPECT_EQ(0u, writer.GetLength()) << "the memory part was not given up";
    EXPECT_EQ(12, writer.GetSize());
    ASSERT_TRUE(writer.FinishSpill());
    EXPECT_EQ("abcdefghijkl", ReadFile(writer.SpillPath()));
    writer.Close();
    EXPECT_EQ("abcdefghijkl", ReadFile(destination));
    std::string spill = writer.SpillPath();
    writer.ClearCopy();
    EXPECT_EQ(nullptr, platform::OpenFile(spill.c_str(), "rb")) << "a temporary file outlived its copy";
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
