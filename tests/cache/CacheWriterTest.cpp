// The body sink of downloads: the destination file always, a copy for the
// cache while the cache is in use, past its memory limit made from the
// destination after the transfer or moved to a temporary file.
#include "cache/CacheWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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

TEST_F(CacheWriter, PastItsMemoryLimitTheCopyFollowsARegularDestinationOrMovesToATemporaryFile) {
    ASSERT_TRUE(CacheDatabase::Instance().Open(directory.c_str()));
    CurlStream::CacheWriter::SetMemoryLimitForTesting(8);
    struct Case {
        const char* what;
        std::string path;
        bool follows;  // the copy follows the destination; otherwise it spills
    } cases[] = {
        // Where files are copied in the kernel; Windows spills.
        {"a regular file", destination, platform::CopiesFilesInKernel()},
        {"the null device", NullDevice(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CurlStream::CacheWriter writer;
        writer.SetPath(c.path.c_str());
        writer.ClearCopy();
        EXPECT_EQ(6u, writer.Write("abcdef", 1, 6));
        EXPECT_TRUE(writer.SpillPath().empty()) << "moved to a file below the memory limit";
        EXPECT_FALSE(writer.FollowsDestination()) << "left memory below the limit";
        EXPECT_EQ(6u, writer.Write("ghijkl", 1, 6));
        EXPECT_EQ(0u, writer.GetLength()) << "the memory part was not given up";
        EXPECT_EQ(12, writer.GetSize());
        EXPECT_TRUE(writer.HasCopy());
        EXPECT_EQ(c.follows, writer.FollowsDestination());
        EXPECT_EQ(c.follows, writer.SpillPath().empty()) << "a copy in a temporary file, or none";
        if (c.follows) {
            // The one temporary file is the one the copy's thread fills from
            // the destination; nothing of the bytes was written to it here.
            std::vector<std::string> names;
            platform::ListFiles(directory.c_str(), &names);
            int temporary = 0;
            for (const std::string& name : names) temporary += IsTemporaryFileName(name) ? 1 : 0;
            EXPECT_LE(temporary, 1) << "temporary files while the copy follows the destination";
        }
        ASSERT_TRUE(writer.CloseChecked());
        if (c.follows) {
            EXPECT_EQ("abcdefghijkl", ReadFile(c.path));
        }
        ASSERT_TRUE(writer.FinishCopy());
        EXPECT_FALSE(writer.FollowsDestination());
        ASSERT_FALSE(writer.SpillPath().empty());
        ASSERT_TRUE(writer.FinishSpill());
        EXPECT_EQ("abcdefghijkl", ReadFile(writer.SpillPath()));
        std::string spill = writer.SpillPath();
        writer.ClearCopy();
        EXPECT_EQ(nullptr, platform::OpenFile(spill.c_str(), "rb")) << "a temporary file outlived its copy";
    }
}

std::string changedPath;
void (*changeDestination)(const std::string& path) = nullptr;
void ChangeInTheHook() { changeDestination(changedPath); }

// The copy that follows the destination is made from the file written,
// and only while it holds exactly the bytes written as the writer closed it.
TEST_F(CacheWriter, ACopyFromTheDestinationIsOfTheFileWrittenAndRefusedWhenItChanged) {
    if (!platform::CopiesFilesInKernel()) GTEST_SKIP() << "the copy never follows the destination here";
    ASSERT_TRUE(CacheDatabase::Instance().Open(directory.c_str()));
    CurlStream::CacheWriter::SetMemoryLimitForTesting(4);
    const std::string written = "0123456789";
    struct Change {
        const char* what;
        void (*change)(const std::string& path);
        bool copiedWhenDuring;  // made before the writer closed the file
        bool copiedWhenLater;   // made after it, or as the copy begins
    } changes[] = {
        {"nothing", [](const std::string&) {}, true, true},
#if !defined(_WIN32)
        // The file written keeps its bytes; once closed, losing its name
        // changes its status, which counts as a change. (Windows renames
        // nothing over a file that is open.)
        {"another file renamed over its path",
         [](const std::string& path) {
             ASSERT_TRUE(testsupport::WriteFileBytes(path + "-other.bin", "another file"));
             ASSERT_TRUE(platform::RenameFileOver((path + "-other.bin").c_str(), path.c_str()));
         },
         true, false},
#endif
        {"a byte appended",
         [](const std::string& path) {
             std::FILE* file = platform::OpenFile(path.c_str(), "ab");
             ASSERT_NE(nullptr, file);
             std::fputc('x', file);
             std::fclose(file);
         },
         false, false},
        {"cut short",
         [](const std::string& path) {
             std::error_code error;
             std::filesystem::resize_file(std::filesystem::u8path(path), 4, error);
             ASSERT_FALSE(error) << error.message();
         },
         false, false},
        // As a rewrite in place that kept the length would leave it; before
        // the close the bytes are still those written.
        {"its modification time set back",
         [](const std::string& path) {
             std::error_code error;
             const auto file = std::filesystem::u8path(path);
             std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(24),
                                              error);
             ASSERT_FALSE(error) << error.message();
         },
         true, false},
    };
    enum When { During, After, AsTheCopyBegins };
    const char* const whenNames[] = {"during the transfer", "after the transfer", "as the copy begins"};
    for (When when : {During, After, AsTheCopyBegins}) {
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(c.what) + ", " + whenNames[when]);
            CurlStream::CacheWriter writer;
            writer.SetPath(destination.c_str());
            writer.ClearCopy();
            ASSERT_EQ(10u, writer.Write(written.data(), 1, written.size()));
            ASSERT_TRUE(writer.FollowsDestination());
            if (when == During) c.change(destination);
            ASSERT_TRUE(writer.CloseChecked());
            if (when == After) c.change(destination);
            if (when == AsTheCopyBegins) {
                changedPath = destination;
                changeDestination = c.change;
                CurlStream::CacheWriter::SetCopyHookForTesting(&ChangeInTheHook);
            }
            const bool copied = writer.FinishCopy();
            CurlStream::CacheWriter::SetCopyHookForTesting(nullptr);
            const bool expected = when == During ? c.copiedWhenDuring : c.copiedWhenLater;
            EXPECT_EQ(expected, copied);
            EXPECT_EQ(expected, writer.HasCopy());
            if (copied) {
                ASSERT_TRUE(writer.FinishSpill());
                EXPECT_EQ(written, ReadFile(writer.SpillPath())) << "the copy is not of the file written";
            }
            writer.ClearCopy();
            std::vector<std::string> names;
            platform::ListFiles(directory.c_str(), &names);
            for (const std::string& name : names) EXPECT_FALSE(IsTemporaryFileName(name)) << name << " left behind";
        }
    }
    // Not closed: the transfer has not ended.
    CurlStream::CacheWriter writer;
    writer.SetPath(destination.c_str());
    writer.ClearCopy();
    ASSERT_EQ(10u, writer.Write(written.data(), 1, written.size()));
    EXPECT_FALSE(writer.FinishCopy());
    EXPECT_FALSE(writer.HasCopy());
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
