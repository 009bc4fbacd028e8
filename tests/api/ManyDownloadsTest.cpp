// Thousands of asynchronous downloads at once, each into a file of its own
// and through the cache: while their answers are held half way, every
// destination is open at the same time, twice: written, and held for
// reading by the cache copy that follows it past its memory limit (on
// Windows the copy's temporary file instead). (The C runtime of the 32-bit build holds about 2,000 streams
// at most, 512 unless raised; the library's files are the system's own
// handles.)
//
// Each download is a thread. Under Wine a 32-bit process holds at most
// about 950 threads (Wine gives every thread at least 1 MiB of stack,
// whatever reservation it asks for, and a stack of its own beside it), so
// the win32 build runs 800 at once: still more files than the C runtime
// would hold open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/CacheDatabase.h"
#include "cache/CacheFileName.h"
#include "curlstream/BufferWriter.h"
#include "cache/CacheWriter.h"
#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

#if defined(_WIN32)
constexpr int kDownloads = 800;
#else
constexpr int kDownloads = 2000;
#endif
// Each answer stops after its first part; the cache copy follows the
// destination past 1 KiB (on Windows it moves to a temporary file), so by
// then it holds its handle.
constexpr std::size_t kBodySize = 4096, kFirstPart = 2048, kCopyMemoryLimit = 1024;

struct Slot {
    bool done = false;
    int success = -1, status = -1, error = -1;
};
int delivered = 0;

void ZOPHTTP_CALL Deliver(ResponseHandle response, void* userData) {
    auto* slot = static_cast<Slot*>(userData);
    slot->success = zopIsSuccess(response);
    slot->status = zopGetHttpCode(response);
    slot->error = zopGetHttpError(response);
    slot->done = true;
    ++delivered;
    zopFreeHttp(response);
}

// Waits (pumping completions) until the predicate holds; the limit only
// guards against a hang.
template <typename Predicate>
bool AwaitWhilePumping(Predicate predicate) {
    return testsupport::PumpUntil(predicate, std::chrono::seconds(180));
}

// Every download stores its answer at the end, and each store waits for the
// disk (SQLite commits synchronously): the cache goes onto a file system in
// memory where there is one (Linux's /dev/shm, seen from Wine as Z:), so
// the run measures the library rather than the disk.
std::string CacheParent() {
    for (const char* candidate : {"/dev/shm", "Z:/dev/shm"}) {
        std::error_code error;
        if (std::filesystem::is_directory(candidate, error)) return std::string(candidate) + "/";
    }
    return std::string();
}

class ManyDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        token = testsupport::UniqueToken();
        cacheDirectory = CacheParent() + "zop-many-" + token + "-cache";
        fileDirectory = "zop-many-" + token + "-files";
        std::filesystem::create_directory(cacheDirectory);
        std::filesystem::create_directory(fileDirectory);
        delivered = 0;
    }
    void TearDown() override {
        // Nothing is left waiting on the server, whatever failed.
        testsupport::ReleaseAllHeld(token);
        zopHttpShutdown();
        CurlStream::CacheWriter::SetMemoryLimitForTesting(0);
        std::error_code ignored;
        std::filesystem::remove_all(cacheDirectory, ignored);
        std::filesystem::remove_all(fileDirectory, ignored);
    }
    int TemporaryFiles() const {
        int count = 0;
        std::error_code error;
        for (auto entry = std::filesystem::directory_iterator(cacheDirectory, error);
             !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
            if (IsTemporaryFileName(entry->path().filename().string())) ++count;
        return count;
    }
    std::string token, cacheDirectory, fileDirectory;
};

#if !defined(_WIN32)
// Per download a socket, the wake-up pair of its multi handle, the
// destination and the cache copy's handle on it: raised to that where the
// hard limit allows.
bool EnoughDescriptors(rlim_t needed) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed ? needed : limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}
#endif

TEST_F(ManyDownloads, AllOpenAtOnceIntoFilesThroughTheCache) {
#if !defined(_WIN32)
    if (!EnoughDescriptors(kDownloads * 6 + 512))
        GTEST_SKIP() << "the hard limit of open files is below what " << kDownloads << " downloads need";
#endif
    zopHttpStartup();
    ASSERT_EQ(1, zopHttpSetCachePath(cacheDirectory.c_str()));
    CurlStream::CacheWriter::SetMemoryLimitForTesting(kCopyMemoryLimit);
    std::vector<Slot> slots(kDownloads);
    std::vector<std::string> urls(kDownloads), paths(kDownloads);
    for (int i = 0; i < kDownloads; ++i) {
        urls[i] = testsupport::HeldUrl(token, kBodySize, kFirstPart, "i=" + std::to_string(i));
        paths[i] = fileDirectory + "/" + std::to_string(i) + ".bin";
        ASSERT_NE(0u, zopAsyncDownload(urls[i].c_str(), nullptr, paths[i].c_str(), &Deliver, &slots[i])) << i;
    }
    // Every answer is held after its first part, and every download has
    // written that part: all destinations are open, each with the cache
    // copy's handle on it.
    auto firstFailure = [&slots]() -> std::string {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].done)
                return "download " + std::to_string(i) + " ended early: error " + std::to_string(slots[i].error);
        return "none ended";
    };
    int held = 0;
    ASSERT_TRUE(AwaitWhilePumping([&] {
        held = testsupport::HeldCount(token);
        return held == kDownloads || delivered > 0;
    })) << held << " answers held";
    ASSERT_EQ(kDownloads, held) << firstFailure();
    int written = 0;
    ASSERT_TRUE(AwaitWhilePumping([&] {
        for (; written < kDownloads; ++written) {
            std::error_code error;
            if (std::filesystem::file_size(paths[written], error) < kFirstPart || error) return delivered > 0;
        }
        return true;
    })) << written << " files hold their first part";
    ASSERT_EQ(0, delivered) << firstFailure();
    // Each keeps its copy of what arrived in a temporary file of its own.
    EXPECT_EQ(kDownloads, TemporaryFiles()) << "cache copies in temporary files while every answer is held";

    EXPECT_EQ(kDownloads, testsupport::ReleaseAllHeld(token));
    ASSERT_TRUE(AwaitWhilePumping([] { return delivered == kDownloads; })) << delivered << " delivered";
    int wrong = 0;
    for (int i = 0; i < kDownloads; ++i) {
        const Slot& slot = slots[i];
        const bool right = slot.success == 1 && slot.status == 200 && slot.error == 0 &&
                           testsupport::ReadFileBytes(paths[i]) == testsupport::HeldBody(urls[i], kBodySize);
        if (!right && ++wrong <= 5)
            ADD_FAILURE() << "download " << i << ": success " << slot.success << ", status " << slot.status
                          << ", error " << slot.error << ", file of "
                          << testsupport::ReadFileBytes(paths[i]).value_or("").size() << " bytes";
    }
    EXPECT_EQ(0, wrong) << "downloads that failed or left the wrong bytes";
    // Stored, each under its own URL.
    for (int i = 0; i < kDownloads; i += kDownloads / 20) {
        CurlStream::BufferWriter stored;
        ASSERT_TRUE(CacheDatabase::Instance().CopyCachedBody(urls[i].c_str(), &stored)) << i;
        EXPECT_TRUE(std::string(stored.GetData(), stored.GetLength()) == testsupport::HeldBody(urls[i], kBodySize))
            << i;
    }
    EXPECT_EQ(0, TemporaryFiles()) << "temporary files left behind";
}

}  // namespace
