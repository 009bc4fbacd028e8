// The cache's copy of a downloaded body: in memory up to the writer's
// memory limit; past it written beside the destination into a temporary
// file, from the bytes as they arrived. What is stored is the body the
// server sent, byte for byte, or nothing; the download succeeds either way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/CacheDatabase.h"
#include "cache/CacheFileName.h"
#include "cache/CacheWriter.h"
#include "curlstream/BufferWriter.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "support/Random.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string Bytes(std::size_t size, std::uint64_t seed) {
    testsupport::Random random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random.Next() >> 56);
    return bytes;
}

// The body the cache holds for a URL, or "<none>".
std::string CachedBody(const std::string& url) {
    CurlStream::BufferWriter copy;
    if (!CacheDatabase::Instance().CopyCachedBody(url.c_str(), &copy)) return "<none>";
    return std::string(copy.GetData(), copy.GetLength());
}

struct Download {
    int success;
    int status;
};

Download Get(const std::string& url, const std::string& path) {
    ResponseHandle response = zopSyncDownload(url.c_str(), nullptr, path.c_str());
    EXPECT_NE(nullptr, response);
    Download result{zopIsSuccess(response), zopGetHttpCode(response)};
    zopFreeHttp(response);
    return result;
}

const char* NullDevice() {
#if defined(_WIN32)
    return "NUL";
#else
    return "/dev/null";
#endif
}

#if !defined(_WIN32)
// What another thread reads from the FIFO at path while write runs (until
// the writer closes it).
template <class Write>
std::string ReadFifoDuring(const std::string& path, Write write) {
    std::string read;
    std::thread reader([&path, &read] {
        int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return;
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<std::size_t>(got));
        ::close(descriptor);
    });
    write();
    reader.join();
    return read;
}
#endif

class DownloadCacheCopy : public ::testing::Test {
protected:
    void SetUp() override {
        token = testsupport::UniqueToken();
        directory = "zop-copy-" + token;
        std::filesystem::create_directory(directory);
        destination = directory + "-download.bin";
        ASSERT_EQ(1, zopHttpSetCachePath(directory.c_str()));
    }
    void TearDown() override {
        zopHttpShutdown();  // closes the cache
        platform::ClearFaults();
        CurlStream::CacheWriter::SetMemoryLimitForTesting(0);
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        std::filesystem::remove(destination, ignored);
    }
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> names, temporary;
        platform::ListFiles(directory.c_str(), &names);
        for (const std::string& name : names)
            if (IsTemporaryFileName(name)) temporary.push_back(name);
        return temporary;
    }
    // A resource of its own with a lifetime, so the answer is stored.
    std::string Resource(const std::string& suffix, const std::string& body) {
        testsupport::SetResource(token + suffix, body, {"Cache-Control: max-age=3600"});
        return testsupport::ResourceUrl(token + suffix);
    }

    std::string token, directory, destination;
};

TEST_F(DownloadCacheCopy, TheStoredCopyIsTheBodyOnEitherSideOfTheMemoryLimit) {
    const std::size_t limit = CurlStream::CacheWriter::kMemoryLimit;
    for (std::size_t size : {limit - 1, limit, limit + 1, 9 * kMiB}) {
        SCOPED_TRACE(size);
        const std::string body = Bytes(size, size);
        const std::string url = Resource(std::to_string(size), body);
        Download first = Get(url, destination);
        EXPECT_EQ(1, first.success);
        EXPECT_EQ(200, first.status);
        EXPECT_TRUE(testsupport::ReadFileBytes(destination) == body) << "the destination is not the body";
        EXPECT_TRUE(CachedBody(url) == body) << "the stored copy is not the body";
        // Served from the cache into a destination that was removed.
        std::filesystem::remove(destination);
        Download second = Get(url, destination);
        EXPECT_EQ(304, second.status);
        EXPECT_TRUE(testsupport::ReadFileBytes(destination) == body);
        EXPECT_TRUE(TemporaryFiles().empty());
    }
}

TEST_F(DownloadCacheCopy, ADestinationThatIsNoRegularFileHasItsCopyWrittenBesideIt) {
    CurlStream::CacheWriter::SetMemoryLimitForTesting(64 * 1024);
    const std::string body = Bytes(kMiB + 3, 7);
    {
        SCOPED_TRACE("the null device");
        const std::string url = Resource("null", body);
        Download got = Get(url, NullDevice());
        EXPECT_EQ(1, got.success);
        EXPECT_TRUE(CachedBody(url) == body) << "not stored";
    }
#if !defined(_WIN32)
    {
        SCOPED_TRACE("a FIFO, read by another thread");
        const std::string fifo = directory + "-fifo";
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        const std::string url = Resource("fifo", body);
        Download got{};
        const std::string read = ReadFifoDuring(fifo, [&] { got = Get(url, fifo); });
        std::remove(fifo.c_str());
        EXPECT_EQ(1, got.success);
        EXPECT_TRUE(read == body) << "the reader got " << read.size() << " bytes";
        EXPECT_TRUE(CachedBody(url) == body) << "not stored";
    }
#endif
    EXPECT_TRUE(TemporaryFiles().empty());
}

// A hit is copied from the stored body file into the destination file to
// file (by the kernel natively, where it can): whatever the destination was
// before and whatever kind of file it is, it ends holding the stored body
// exactly. A copy that fails on its way is not the answer: the transfer in
// its place writes the destination anew.
TEST_F(DownloadCacheCopy, AStoredAnswerIsServedWholeIntoEveryKindOfDestination) {
    const std::string body = Bytes(3 * kMiB + 5, 13);
    const std::string url = Resource("served", body);
    ASSERT_EQ(200, Get(url, destination).status);
    ASSERT_TRUE(CachedBody(url) == body);
    const std::string path = directory + "-served.bin";
    struct Case {
        const char* what;
        std::string before;  // the destination's bytes before the hit
        void (*fault)();
        int status;          // 304: served from the cache; 200: fetched again
    };
    const Case cases[] = {
        {"a new file", "", nullptr, 304},
        {"a file longer than the body", std::string(5 * kMiB, 'x'), nullptr, 304},
        {"a file shorter than the body", "short", nullptr, 304},
        {"no way but reading and writing", "", [] { platform::InjectFault(platform::FaultPoint::KernelCopy, 0, 8); },
         304},
        {"a copy whose writing fails", "old", [] { platform::InjectFault(platform::FaultPoint::WriteBytes, 0, 1); },
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        if (!c.before.empty()) {
            ASSERT_TRUE(testsupport::WriteFileBytes(path, c.before));
        }
        if (c.fault != nullptr) c.fault();
        const Download got = Get(url, path);
        platform::ClearFaults();
        EXPECT_EQ(1, got.success);
        EXPECT_EQ(c.status, got.status);
        const std::optional<std::string> now = testsupport::ReadFileBytes(path);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(body.size(), now->size());
        EXPECT_TRUE(*now == body);
    }
    std::remove(path.c_str());
    {
        SCOPED_TRACE("the null device");
        const Download got = Get(url, NullDevice());
        EXPECT_EQ(1, got.success);
        EXPECT_EQ(304, got.status);
    }
#if !defined(_WIN32)
    {
        SCOPED_TRACE("a FIFO, read by another thread");
        const std::string fifo = directory + "-served-fifo";
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        Download got{};
        const std::string read = ReadFifoDuring(fifo, [&] { got = Get(url, fifo); });
        std::remove(fifo.c_str());
        EXPECT_EQ(1, got.success);
        EXPECT_EQ(304, got.status);
        EXPECT_TRUE(read == body) << "the reader got " << read.size() << " bytes";
    }
#endif
}

// The destination is opened first, the copy's own file once the copy
// passes the memory limit: that second opening fails.
void FailTheCopysOpening() { platform::InjectFault(platform::FaultPoint::OpenFile, 1, 1); }
// The first close is the destination's, as the download settles it; the
// second the copy's own file, as the cache takes it.
void FailTheDestinationsClose() { platform::InjectFault(platform::FaultPoint::CloseFile, 0, 1); }
void FailTheCopysClose() { platform::InjectFault(platform::FaultPoint::CloseFile, 1, 1); }

// A copy that cannot be made whole stores nothing and leaves nothing in the
// cache directory; the download itself succeeds unless its own destination
// failed, and then nothing is stored either.
TEST_F(DownloadCacheCopy, ACopyThatCannotBeMadeWholeStoresNothing) {
    CurlStream::CacheWriter::SetMemoryLimitForTesting(64 * 1024);
    const std::string body = Bytes(kMiB, 11);
    struct Case {
        const char* what;
        void (*fault)();
        int success;
    } cases[] = {
        {"the copy's file cannot be opened", &FailTheCopysOpening, 1},
        {"the copy's file fails to close", &FailTheCopysClose, 1},
        {"the destination fails to close", &FailTheDestinationsClose, 0},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = Resource("c" + std::to_string(++run), body);
        auto bodyFiles = [this] {
            std::vector<std::string> names;
            platform::ListFiles(directory.c_str(), &names);
            int count = 0;
            for (const std::string& name : names) count += IsOwnBodyFileName(name) ? 1 : 0;
            return count;
        };
        const int bodiesBefore = bodyFiles();
        c.fault();
        Download got = Get(url, destination);
        platform::ClearFaults();
        EXPECT_EQ(c.success, got.success);
        EXPECT_EQ(200, got.status);
        if (c.success == 1) {
            EXPECT_TRUE(testsupport::ReadFileBytes(destination) == body);
        }
        EXPECT_TRUE(CachedBody(url) == "<none>") << "stored";
        EXPECT_TRUE(TemporaryFiles().empty());
        EXPECT_EQ(bodiesBefore, bodyFiles()) << "a body file outlived its answer";
        // The same download without the fault stores it.
        ASSERT_EQ(1, Get(url, destination).success);
        EXPECT_TRUE(CachedBody(url) == body);
    }
}

// What the cache stores is the body the server sent, whatever else writes
// the destination while the download runs (another program here), and a
// second download into a destination that a running download writes fails
// at once with the write error, before it writes anything: two bodies never
// mix in one file, nor in the cache.
TEST_F(DownloadCacheCopy, WhatIsStoredIsWhatTheServerSentWhateverElseWritesTheDestination) {
    CurlStream::CacheWriter::SetMemoryLimitForTesting(1000);
    constexpr std::size_t kSize = 65536, kFirst = 20000;
    const std::string url = testsupport::HeldUrl(token, kSize, kFirst, "first");
    const std::string other = Resource("other", Bytes(5000, 17));
    Download got{};
    std::thread first([&] { got = Get(url, destination); });
    auto waited = [&] {
        for (int i = 0; i < 3000; ++i) {
            std::error_code error;
            if (testsupport::HeldCount(token) == 1 && std::filesystem::file_size(destination, error) >= kFirst &&
                !error)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(waited()) << "the first part never arrived";
    // Another writer changes the bytes already written.
    std::FILE* file = platform::OpenFile(destination.c_str(), "r+b");
    ASSERT_NE(nullptr, file);
    std::fwrite(std::string(100, 'X').data(), 1, 100, file);
    std::fclose(file);
    const auto before = testsupport::ReadFileBytes(destination);
    // Another download into the same destination, by another spelling.
    const std::string spelling = "." + std::string(1, platform::PathSeparator()) + destination;
    ResponseHandle second = zopSyncDownload(other.c_str(), nullptr, spelling.c_str());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(0, zopIsSuccess(second));
    EXPECT_EQ(23, zopGetHttpError(second));
    EXPECT_EQ(0, zopGetHttpCode(second));
    zopFreeHttp(second);
    EXPECT_TRUE(testsupport::ReadFileBytes(destination) == before) << "the refused download wrote the destination";
    EXPECT_EQ(0, testsupport::FetchCount(token + "other")) << "the refused download was sent";

    ASSERT_EQ(1, testsupport::ReleaseAllHeld(token));
    first.join();
    EXPECT_EQ(1, got.success);
    EXPECT_EQ(200, got.status);
    const std::string sent = testsupport::HeldBody(url, kSize);
    EXPECT_TRUE(CachedBody(url) == sent) << "the cache holds bytes the server did not send";
    const std::string again = destination + "-again";
    EXPECT_EQ(304, Get(url, again).status);
    EXPECT_TRUE(testsupport::ReadFileBytes(again) == sent);
    std::remove(again.c_str());
    // Once the first download ended, its destination is free again.
    EXPECT_EQ(200, Get(other, destination).status);
    EXPECT_TRUE(testsupport::ReadFileBytes(destination) == Bytes(5000, 17));
}

// A destination that the running download has not created yet is claimed
// all the same: another download into it, under any spelling, fails at once
// with the write error and is not sent; another name in that directory
// downloads as usual.
TEST_F(DownloadCacheCopy, ADestinationNotYetCreatedIsClaimedUnderEverySpelling) {
    const std::string folder = directory + "-into";
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/fresh.bin";
    const std::string url = testsupport::HeldUrl(token, 5000, 0, "first");
    const std::string other = Resource("other", Bytes(300, 5));
    Download got{};
    std::thread first([&] { got = Get(url, target); });
    bool held = false;
    for (int i = 0; i < 3000 && !held; ++i) {
        held = testsupport::HeldCount(token) == 1;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held) << "the first download never reached the server";
    ASSERT_FALSE(std::filesystem::exists(target)) << "the destination was made before a byte arrived";
    const char separator = platform::PathSeparator();
    const std::string spellings[] = {
        target,
        folder + separator + "." + separator + "fresh.bin",
        folder + separator + ".." + separator + folder + separator + "fresh.bin",
        platform::AbsolutePath(target.c_str()),
#if defined(_WIN32)
        folder + "\\FRESH.bin",
#endif
    };
    for (const std::string& spelling : spellings) {
        ResponseHandle second = zopSyncDownload(other.c_str(), nullptr, spelling.c_str());
        ASSERT_NE(nullptr, second) << spelling;
        EXPECT_EQ(23, zopGetHttpError(second)) << spelling;
        EXPECT_EQ(0, zopGetHttpCode(second)) << spelling;
        zopFreeHttp(second);
    }
    EXPECT_EQ(0, testsupport::FetchCount(token + "other")) << "a refused download was sent";
    EXPECT_FALSE(std::filesystem::exists(target)) << "a refused download made the destination";
    EXPECT_EQ(200, Get(other, folder + "/another.bin").status);

    ASSERT_EQ(1, testsupport::ReleaseAllHeld(token));
    first.join();
    EXPECT_EQ(1, got.success);
    EXPECT_TRUE(testsupport::ReadFileBytes(target) == testsupport::HeldBody(url, 5000));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
