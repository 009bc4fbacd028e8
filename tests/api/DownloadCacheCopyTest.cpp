// The cache's copy of a downloaded body: in memory up to the writer's
// memory limit; past it made after the transfer from the destination file
// the library wrote (through the handle it held, by the kernel where it
// can), or, for a destination that is no regular file and on Windows,
// written beside it into a temporary file. Whatever way it takes, what is stored is the body
// the server sent, byte for byte, or nothing; the download succeeds either
// way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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
        CurlStream::CacheWriter::SetCopyHookForTesting(nullptr);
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

TEST_F(DownloadCacheCopy, EveryWayOfCopyingStoresTheBodyAlsoAcrossFileSystems) {
    CurlStream::CacheWriter::SetMemoryLimitForTesting(64 * 1024);
    const std::string body = Bytes(3 * kMiB + 7, 3);
    std::vector<std::pair<std::string, std::string>> destinations = {{"beside the cache", destination}};
#if defined(__linux__)
    // /dev/shm is a tmpfs; the cache directory is on the working
    // directory's file system, where copy_file_range does not reach.
    platform::FileIdentity shm, here;
    if (platform::IdentityOfPath("/dev/shm", &shm) && platform::IdentityOfPath(directory.c_str(), &here) &&
        shm.volume != here.volume)
        destinations.push_back({"on another file system", "/dev/shm/zop-copy-" + token + ".bin"});
#endif
    struct Way {
        const char* what;
        int kernelWaysRefused;  // taken in the order clone, copy_file_range, sendfile
    } ways[] = {
        {"the first way that serves", 0},
        {"a clone refused", 1},
        {"copy_file_range refused too", 2},
        {"every kernel way refused: read and write", 3},
    };
    int run = 0;
    for (const auto& place : destinations) {
        for (const Way& way : ways) {
            SCOPED_TRACE(place.first + ", " + way.what);
            const std::string url = Resource("w" + std::to_string(++run), body);
            if (way.kernelWaysRefused > 0) platform::InjectFault(platform::FaultPoint::KernelCopy, 0, way.kernelWaysRefused);
            Download got = Get(url, place.second);
            platform::ClearFaults();
            EXPECT_EQ(1, got.success);
            EXPECT_TRUE(testsupport::ReadFileBytes(place.second) == body);
            EXPECT_TRUE(CachedBody(url) == body) << "the stored copy is not the body";
            EXPECT_TRUE(TemporaryFiles().empty());
        }
        if (place.second != destination) std::remove(place.second.c_str());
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
        std::string read;
        std::thread reader([&fifo, &read] {
            int descriptor = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) return;
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<std::size_t>(got));
            ::close(descriptor);
        });
        const std::string url = Resource("fifo", body);
        Download got = Get(url, fifo);
        reader.join();
        std::remove(fifo.c_str());
        EXPECT_EQ(1, got.success);
        EXPECT_TRUE(read == body) << "the reader got " << read.size() << " bytes";
        EXPECT_TRUE(CachedBody(url) == body) << "not stored";
    }
#endif
    EXPECT_TRUE(TemporaryFiles().empty());
}

std::string hookedPath;
void AppendToTheDestination() {
    std::FILE* file = platform::OpenFile(hookedPath.c_str(), "ab");
    if (file == nullptr) return;
    std::fputc('x', file);
    std::fclose(file);
}
void FailTheNextWrite() { platform::InjectFault(platform::FaultPoint::WriteBytes, 0, 1); }
// The destination is opened first, the copy's own file once the copy
// passes the memory limit: that second opening fails.
void FailTheCopysOpening() { platform::InjectFault(platform::FaultPoint::OpenFile, 1, 1); }

// The copy is made from the destination, while the transfer runs and as
// the download finishes: when it cannot be made, or the destination changed
// before it was complete, nothing is stored, nothing is left in the cache
// directory, and the download itself succeeded.
TEST_F(DownloadCacheCopy, ACopyThatCannotBeMadeWholeStoresNothingAndTheDownloadSucceeds) {
    if (!platform::CopiesFilesInKernel()) GTEST_SKIP() << "the copy is written as the bytes arrive here";
    CurlStream::CacheWriter::SetMemoryLimitForTesting(64 * 1024);
    const std::string body = Bytes(kMiB, 11);
    struct Case {
        const char* what;
        void (*before)();  // before the download starts
        void (*hook)();    // as the download finishes, before the rest is copied
        std::string left;  // what the destination holds afterwards
    } cases[] = {
        {"another writer appends to the destination", nullptr, &AppendToTheDestination, body + "x"},
        {"writing the copy fails", nullptr, &FailTheNextWrite, body},
        {"the copy's file cannot be opened", &FailTheCopysOpening, nullptr, body},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = Resource("c" + std::to_string(++run), body);
        hookedPath = destination;
        if (c.before != nullptr) c.before();
        CurlStream::CacheWriter::SetCopyHookForTesting(c.hook);
        Download got = Get(url, destination);
        CurlStream::CacheWriter::SetCopyHookForTesting(nullptr);
        platform::ClearFaults();
        EXPECT_EQ(1, got.success);
        EXPECT_EQ(200, got.status);
        EXPECT_TRUE(testsupport::ReadFileBytes(destination) == c.left);
        EXPECT_TRUE(CachedBody(url) == "<none>") << "stored";
        EXPECT_TRUE(TemporaryFiles().empty());
    }
}

// The closes after the copy is made: the copy's own file (as the cache
// takes it), then the destination's. The second fails.
void FailTheDestinationsClose() { platform::InjectFault(platform::FaultPoint::CloseFile, 1, 1); }

// A copy made from the destination is stored before the destination is
// closed; a close that then fails fails the download, and the answer is
// taken back out of the cache, body file and all: what is stored never
// outlives a failed download.
TEST_F(DownloadCacheCopy, ADestinationWhoseCloseFailsLeavesNothingStored) {
    if (!platform::CopiesFilesInKernel()) GTEST_SKIP() << "the copy is written as the bytes arrive here";
    CurlStream::CacheWriter::SetMemoryLimitForTesting(64 * 1024);
    const std::string body = Bytes(kMiB, 13);
    const std::string url = Resource("close", body);
    CurlStream::CacheWriter::SetCopyHookForTesting(&FailTheDestinationsClose);
    Download got = Get(url, destination);
    CurlStream::CacheWriter::SetCopyHookForTesting(nullptr);
    platform::ClearFaults();
    EXPECT_EQ(0, got.success);
    EXPECT_TRUE(CachedBody(url) == "<none>") << "stored";
    std::vector<std::string> names;
    platform::ListFiles(directory.c_str(), &names);
    for (const std::string& name : names) {
        EXPECT_FALSE(IsTemporaryFileName(name)) << name;
        EXPECT_FALSE(IsOwnBodyFileName(name)) << name << ": a body file outlived its answer";
    }
    // The same download without the fault stores it.
    ASSERT_EQ(1, Get(url, destination).success);
    EXPECT_TRUE(CachedBody(url) == body);
}

}  // namespace
