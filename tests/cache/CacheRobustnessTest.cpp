// The cache under failing file operations, concurrent threads and processes
// killed in the middle of a store: a lookup that succeeds always leads to a
// complete, correct body.
#include "cache/CacheDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/CacheFileName.h"
#include "cache/CacheTestSupport.h"
#include "platform/Faults.h"
#include "platform/Platform.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace cachetest;
using Http::Base::HeaderLines;

// A body that tells which key and version it belongs to and how long it is,
// so a reader can tell a whole body from a torn or foreign one. Lengths run
// from a few bytes to several write pieces; the bytes include NULs.
std::string VersionBody(int keyIndex, long version) {
    std::size_t length = 1 + static_cast<std::size_t>((version * 7919) % (300 * 1024));
    std::string body = "key=" + std::to_string(keyIndex) + " version=" + std::to_string(version) +
                       " length=" + std::to_string(length) + "\n";
    for (std::size_t i = 0; i < length; ++i) body += static_cast<char>((version * 31 + i * 7) & 0xFF);
    return body;
}

// The version of a whole body of key keyIndex, or nothing.
std::optional<long> VersionOf(int keyIndex, const std::string& body) {
    int key = -1;
    long version = -1;
    std::size_t length = 0;
    if (std::sscanf(body.c_str(), "key=%d version=%ld length=%zu\n", &key, &version, &length) != 3)
        return std::nullopt;
    if (key != keyIndex || version < 0 || body != VersionBody(keyIndex, version)) return std::nullopt;
    return version;
}

HeaderLines VersionHeaders(long version) {
    return {"HTTP/1.1 200 OK", "ETag: \"" + std::to_string(version) + "\"", "Cache-Control: max-age=3600"};
}

class CacheRobustness : public CacheFixture {};

TEST_F(CacheRobustness, AFailedBodyWriteLeavesTheOldBodyAndRow) {
    CacheDirectory directory("faults");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const char key[] = "http://x/faults";
    const std::string oldBody = VersionBody(0, 1);
    Body stored(oldBody);
    ASSERT_TRUE(cache.Store(key, VersionHeaders(1), &stored.writer, true));

    // 200 KiB takes four write pieces, so a failing second piece stops the
    // write half-way.
    const std::string newBody(200 * 1024, 'n');
    struct Fault {
        platform::FaultPoint point;
        int skip;
        const char* what;
    } faults[] = {
        {platform::FaultPoint::OpenFile, 0, "the temporary file cannot be created"},
        {platform::FaultPoint::WriteBytes, 0, "the first piece fails"},
        {platform::FaultPoint::WriteBytes, 1, "a piece fails half-way"},
        {platform::FaultPoint::RenameFile, 0, "the rename fails"},
    };
    for (const Fault& fault : faults) {
        Body replacement(newBody);
        platform::InjectFault(fault.point, fault.skip, 1);
        EXPECT_FALSE(cache.Store(key, VersionHeaders(2), &replacement.writer, true)) << fault.what;
        platform::ClearFaults();
        EXPECT_EQ(oldBody, ReadFile(directory.BodyOf(key))) << fault.what;
        EXPECT_EQ("\"1\"", RowOf(directory, key)["ETag"]) << fault.what;
        EXPECT_TRUE(directory.TemporaryFiles().empty()) << fault.what;
        CacheEntry entry;
        EXPECT_TRUE(cache.Lookup(key, entry)) << fault.what;
    }
    Body replacement(newBody);
    ASSERT_TRUE(cache.Store(key, VersionHeaders(2), &replacement.writer, true));
    EXPECT_EQ(newBody, ReadFile(directory.BodyOf(key)));
    EXPECT_EQ("\"2\"", RowOf(directory, key)["ETag"]);
}

// Makes a file look as if it was last written `seconds` ago.
void Age(const std::string& path, long seconds) {
    namespace fs = std::filesystem;
    fs::last_write_time(fs::u8path(path), fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

TEST_F(CacheRobustness, OpenRemovesOnlyOldFilesACrashLeftBehind) {
    CacheDirectory directory("stale");
    constexpr long kOld = CacheLocation::kLeftoverAge + 3600, kYoung = CacheLocation::kLeftoverAge - 3600;
    // A row naming a body of the own form, written a long time ago.
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    Body body("named body");
    ASSERT_TRUE(cache.Store("http://x/named", VersionHeaders(1), &body.writer, true));
    const std::string named = *RowOf(directory, "http://x/named")["Body"];
    cache.Close();
    Age(directory.File(named), kOld);
    // As if the directory had not been gone through for a day.
    Query(directory.Database(), "UPDATE ZopState SET value='0' WHERE name='sweptAt'");

    struct File {
        std::string name;
        long age;
        bool kept;
        const char* what;
    } files[] = {
        {EncodeFileName("http://x/a"), kOld, true, "a body of the form of earlier versions"},
        {"keep.tmp", kOld, true, "another program's file"},
        {"zopBody-123.tmp", kOld, true, "not quite a temporary name"},
        {"zopBody-0123456789abcdef.tmp", kOld, false, "an old temporary file"},
        {TemporaryFileName(), kYoung, true, "a temporary file another process may be writing"},
        {NewBodyFileName("http://x/orphan"), kOld, false, "an old body no row names"},
        {NewBodyFileName("http://x/orphan"), kYoung, true, "a young body no row names yet"},
    };
    for (const File& file : files) {
        WriteFile(directory.File(file.name), "left behind");
        Age(directory.File(file.name), file.age);
    }

    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    std::vector<std::string> present = directory.Files();
    auto has = [&present](const std::string& name) {
        return std::find(present.begin(), present.end(), name) != present.end();
    };
    for (const File& file : files) EXPECT_EQ(file.kept, has(file.name)) << file.what;
    EXPECT_TRUE(has(named)) << "a body its row names was removed";
    EXPECT_TRUE(has(DatabaseFileName));

    // Gone through once, the directory is not gone through again for a day.
    cache.Close();
    const std::string later = TemporaryFileName();
    WriteFile(directory.File(later), "left behind");
    Age(directory.File(later), kOld);
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    present = directory.Files();
    EXPECT_TRUE(has(later));
}

TEST_F(CacheRobustness, EightThreadsStoringAndReadingOneKeyAgree) {
    CacheDirectory directory("threads");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const char key[] = "http://x/shared";
    constexpr int kThreads = 8, kRounds = 12;
    std::atomic<int> tornBodies{0}, failedCopies{0}, lookups{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                long version = t * 1000 + i;
                Body body(VersionBody(0, version));
                cache.Store(key, VersionHeaders(version), &body.writer, i % 4 != 3);
                CacheEntry entry;
                if (!cache.Lookup(key, entry)) continue;
                ++lookups;
                CurlStream::BufferWriter sink;
                if (!cache.CopyCachedBody(key, &sink))
                    ++failedCopies;
                else if (!VersionOf(0, Contents(sink)))
                    ++tornBodies;
                cache.IsEnabled();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(0, tornBodies.load());
    EXPECT_EQ(0, failedCopies.load()) << "a body vanished between a lookup and its copy";
    EXPECT_GT(lookups.load(), 0);
    // Row and body file agree: the body is the version whose ETag the row holds,
    // or, when the last store kept the file, one stored earlier.
    CacheEntry entry;
    ASSERT_TRUE(cache.Lookup(key, entry));
    CurlStream::BufferWriter sink;
    ASSERT_TRUE(cache.CopyCachedBody(key, &sink));
    std::optional<long> version = VersionOf(0, Contents(sink));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(1u, Query(directory.Database(), "SELECT * FROM HttpCache").size());
    EXPECT_TRUE(directory.TemporaryFiles().empty());

    // With every store writing its body, the last one decides both.
    for (int t = 0; t < kThreads; ++t) {
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 4; ++i) {
                long version = 100000 + t * 1000 + i;
                Body body(VersionBody(0, version));
                cache.Store(key, VersionHeaders(version), &body.writer, true);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    CacheEntry last;
    ASSERT_TRUE(cache.Lookup(key, last));
    CurlStream::BufferWriter lastSink;
    ASSERT_TRUE(cache.CopyCachedBody(key, &lastSink));
    version = VersionOf(0, Contents(lastSink));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ("\"" + std::to_string(*version) + "\"", *last.Find(ETagColumn));
}

#if !defined(_WIN32)

// The child: opens the cache, then stores versions of the keys back to back,
// telling the parent by a byte on the pipe as each store begins, until it is
// killed (or, should the parent fail, for at most a minute).
[[noreturn]] void StoreUntilKilled(const std::string& directory, int keys, long firstVersion, int progress) {
    if (!CacheDatabase::Instance().Open(directory.c_str())) _exit(2);
    std::int64_t end = platform::CurrentTime() + 60;
    for (long version = firstVersion; platform::CurrentTime() < end; ++version) {
        int keyIndex = static_cast<int>(version % keys);
        Body body(VersionBody(keyIndex, version));
        if (write(progress, "s", 1) != 1) _exit(3);
        CacheDatabase::Instance().Store(("http://x/crash/" + std::to_string(keyIndex)).c_str(),
                                        VersionHeaders(version), &body.writer, true);
    }
    _exit(0);
}

#endif

TEST_F(CacheRobustness, AProcessKilledInsideStoreNeverLeavesATornBody) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork() and SIGKILL to stop a store at an arbitrary instruction; the win32 build "
                    "has neither";
#else
    CacheDirectory directory("crash");
    constexpr int kKeys = 3, kRounds = 120;
    std::mt19937 random(std::random_device{}());
    int bodiesChecked = 0, tornLeftovers = 0;
    for (int round = 0; round < kRounds; ++round) {
        // No open connection may cross fork.
        cache.Close();
        int progress[2];
        ASSERT_EQ(0, pipe(progress));
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            close(progress[0]);
            StoreUntilKilled(directory.path, kKeys, round * 100000L, progress[1]);
        }
        close(progress[1]);
        // Wait until the child has begun some stores, then let it run on for
        // a random part of a store's duration: the random delay only picks
        // where inside Store the kill lands.
        int stores = 1 + static_cast<int>(random() % 6);
        char byte;
        for (int i = 0; i < stores; ++i) ASSERT_EQ(1, read(progress[0], &byte, 1)) << "the child died early";
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
        tornLeftovers += static_cast<int>(directory.TemporaryFiles().size());

        ASSERT_TRUE(cache.Open(directory.path.c_str()));
        for (int keyIndex = 0; keyIndex < kKeys; ++keyIndex) {
            std::string key = "http://x/crash/" + std::to_string(keyIndex);
            CacheEntry entry;
            if (!cache.Lookup(key.c_str(), entry)) continue;
            CurlStream::BufferWriter sink;
            ASSERT_TRUE(cache.CopyCachedBody(key.c_str(), &sink)) << "round " << round << ", " << key;
            std::optional<long> version = VersionOf(keyIndex, Contents(sink));
            ASSERT_TRUE(version.has_value()) << "round " << round << ", " << key << ": a torn or foreign body of "
                                             << sink.GetLength() << " bytes";
            // The row and its body were switched together: the validators
            // are those of the body served.
            ASSERT_EQ("\"" + std::to_string(*version) + "\"", *entry.Find(ETagColumn))
                << "round " << round << ", " << key << ": the row was paired with another version's body";
            ++bodiesChecked;
        }
    }
    EXPECT_GT(bodiesChecked, kRounds) << "too few lookups succeeded to show anything";
    RecordProperty("bodiesChecked", bodiesChecked);
    RecordProperty("temporaryFilesLeftByKills", tornLeftovers);
#endif
}

}  // namespace
