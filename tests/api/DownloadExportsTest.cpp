// Downloads into files through the exports, with and without the response
// cache, against the test server (which counts the requests it sees, so "no
// connection at all" can be checked) and nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/Library.h"
#include "cache/CacheDatabase.h"
#include "curlstream/BufferWriter.h"
#include "cache/CacheWriter.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "service/FileService.h"
#include "support/Deliveries.h"
#include "support/Pump.h"
#include "support/TestServers.h"
#include "support/TestFiles.h"
#include "zophttp.h"

namespace {

using testsupport::FetchCount;
using testsupport::FetchLog;
using testsupport::ResourceUrl;
using testsupport::SetResource;
using testsupport::UniqueToken;

std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path).value_or("<no file>"); }

void WriteFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(testsupport::WriteFileBytes(path, text)) << path;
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
    std::string file;
    bool anyHeader;  // whether the response has any header line the host can find
};

Download Get(const std::string& url, const std::string& path, const char* headers = nullptr) {
    ResponseHandle response = zopSyncDownload(url.c_str(), headers, path.c_str());
    EXPECT_NE(nullptr, response);
    EXPECT_EQ(nullptr, zopGetHttpBody(response)) << "a download's body is in its file";
    EXPECT_EQ(0u, zopGetHttpBodyLen(response));
    Download result{zopIsSuccess(response), zopGetHttpCode(response), ReadFile(path),
                    zopGetHttpHeader(response, "Content-Length") != nullptr ||
                        zopGetHttpHeader(response, "ETag") != nullptr};
    zopFreeHttp(response);
    return result;
}

// The part of a recorded request after its request line, up to the body.
std::string HeaderBlock(const std::string& raw) {
    std::size_t start = raw.find("\r\n") + 2;
    return raw.substr(start, raw.find("\r\n\r\n") - start + 2);
}

class DownloadExports : public ::testing::Test {
protected:
    void SetUp() override {
        token = UniqueToken();
        directory = "zop-cache-" + token;
        std::filesystem::create_directory(directory);
        destination = directory + "-download.bin";
    }
    void TearDown() override {
        zopHttpShutdown();  // closes the cache
        platform::ClearFaults();
        CurlStream::CacheWriter::SetMemoryLimitForTesting(0);
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        std::filesystem::remove(destination, ignored);
    }
    void OpenCache() { ASSERT_EQ(1, zopHttpSetCachePath(directory.c_str())); }

    std::string token, directory, destination;
};

TEST_F(DownloadExports, RefusalsAndTheFirstIdentifier) {
    EXPECT_EQ(nullptr, zopSyncDownload(nullptr, nullptr, "x"));
    EXPECT_EQ(nullptr, zopSyncDownload("http://127.0.0.1/", nullptr, nullptr));
    auto ignore = [](ResponseHandle response, void*) { zopFreeHttp(response); };
    std::string url = testsupport::HttpUrl("/status/200");
    EXPECT_EQ(0u, zopAsyncDownload(url.c_str(), nullptr, destination.c_str(), ignore, nullptr))
        << "started before zopHttpStartup";
    zopAsyncCancelDownload(1);  // nothing happens
    EXPECT_EQ(0, zopHttpSetCachePath(nullptr));
    zopHttpStartup();
    EXPECT_EQ(0u, zopAsyncDownload(nullptr, nullptr, destination.c_str(), ignore, nullptr));
    EXPECT_EQ(0u, zopAsyncDownload(url.c_str(), nullptr, nullptr, ignore, nullptr));
    EXPECT_EQ(0u, zopAsyncDownload(url.c_str(), nullptr, destination.c_str(), nullptr, nullptr));
    EXPECT_NE(0u, zopAsyncGet(url.c_str(), nullptr, ignore, nullptr));
    EXPECT_NE(0u, zopAsyncGet(url.c_str(), nullptr, ignore, nullptr));
    DownloadId first = zopAsyncDownload(url.c_str(), nullptr, destination.c_str(), ignore, nullptr);
    EXPECT_EQ(1u, first) << "download identifiers count on their own";
    zopAsyncCancelDownload(first);
}

TEST_F(DownloadExports, WithoutACacheADownloadIsAPlainGetWithTheHostsLines) {
    Download got = Get(testsupport::HttpUrl("/echo/" + token), destination, "X-Host: one\r\nX-Other: two");
    EXPECT_EQ(1, got.success);
    EXPECT_EQ(200, got.status);
    EXPECT_EQ(FetchLog(token), got.file) << "the file is not the body";
    EXPECT_NE(std::string::npos, got.file.find("\r\nX-Host: one\r\nX-Other: two\r\n"));
    EXPECT_EQ(std::string::npos, got.file.find("If-")) << "a conditional line without a cache";
}

TEST_F(DownloadExports, AFreshStoredAnswerIsServedWithNoConnection) {
    OpenCache();
    SetResource(token, "fresh body", {"Cache-Control: max-age=3600", "ETag: \"v1\""});
    const std::string url = ResourceUrl(token);
    Download first = Get(url, destination);
    EXPECT_EQ(200, first.status);
    EXPECT_EQ("fresh body", first.file);
    EXPECT_EQ("fresh body", CachedBody(url)) << "the answer was not stored";

    WriteFile(destination, "something else entirely");
    Download second = Get(url, destination);
    EXPECT_EQ(1, FetchCount(token)) << "a fresh answer went to the network";
    EXPECT_EQ(1, second.success);
    EXPECT_EQ(304, second.status);
    EXPECT_TRUE(second.anyHeader) << "an answer from the cache gives the stored lines";
    EXPECT_EQ("fresh body", second.file);
}

// "" names no directory, as null does: with no cache open it opens none
// (0), and while one is open it changes nothing (1).
TEST_F(DownloadExports, AnEmptyCachePathOpensNoCacheAndChangesAnOpenOne) {
    SetResource(token, "storable body", {"Cache-Control: max-age=3600"});
    const std::string url = ResourceUrl(token);
    EXPECT_EQ(0, zopHttpSetCachePath(""));
    EXPECT_EQ(200, Get(url, destination).status);
    EXPECT_EQ(200, Get(url, destination).status);
    EXPECT_EQ(2, FetchCount(token)) << "the downloads went through a cache";

    OpenCache();
    EXPECT_EQ(1, zopHttpSetCachePath(""));
    EXPECT_EQ(1, zopHttpSetCachePath(nullptr));
    EXPECT_EQ(200, Get(url, destination).status);
    Download served = Get(url, destination);
    EXPECT_EQ(304, served.status) << "the open cache was closed or moved";
    EXPECT_EQ("storable body", served.file);
    EXPECT_EQ(3, FetchCount(token));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(directory) / "httpCache.db"));
}

// After a shutdown the cache opens elsewhere: the second directory starts
// without the first one's entries (its download asks the server, with no
// validator of the first's) and serves its own; the first keeps what it
// stored for a later opening.
TEST_F(DownloadExports, ACacheOpenedElsewhereAfterAShutdownServesOnlyItsOwnEntries) {
    struct Removed {
        std::string path;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } second{directory + "-second"};
    SetResource(token, "fresh body", {"Cache-Control: max-age=3600", "ETag: \"v1\""});
    const std::string url = ResourceUrl(token);
    OpenCache();
    EXPECT_EQ(200, Get(url, destination).status);
    EXPECT_EQ(304, Get(url, destination).status);
    EXPECT_EQ(1, FetchCount(token));
    zopHttpShutdown();

    ASSERT_EQ(1, zopHttpSetCachePath(second.path.c_str()));
    Download fetched = Get(url, destination);
    EXPECT_EQ(200, fetched.status) << "the first directory's entry was served from the second";
    EXPECT_EQ(2, FetchCount(token));
    EXPECT_EQ(std::string::npos, FetchLog(token).find("If-None-Match")) << FetchLog(token);
    Download served = Get(url, destination);
    EXPECT_EQ(304, served.status) << "the second directory does not work";
    EXPECT_EQ("fresh body", served.file);
    EXPECT_EQ(2, FetchCount(token));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(second.path) / "httpCache.db"));
    zopHttpShutdown();

    ASSERT_EQ(1, zopHttpSetCachePath(directory.c_str()));
    EXPECT_EQ(304, Get(url, destination).status);
    EXPECT_EQ(2, FetchCount(token)) << "the first directory lost its entry";
}

TEST_F(DownloadExports, AStaleAnswerIsRevalidatedAfterTheHostsLines) {
    OpenCache();
    SetResource(token, "version one",
                {"Cache-Control: max-age=0", "ETag: \"v1\"", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"});
    const std::string url = ResourceUrl(token);
    EXPECT_EQ("version one", Get(url, destination).file);

    // Unchanged: a 304 serves the stored body.
    Download revalidated = Get(url, destination, "X-Host: 1");
    EXPECT_EQ(1, revalidated.success);
    EXPECT_EQ(304, revalidated.status);
    EXPECT_EQ("version one", revalidated.file);
    EXPECT_NE(std::string::npos,
              HeaderBlock(FetchLog(token)).find("X-Host: 1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                                "If-None-Match: \"v1\"\r\n"))
        << FetchLog(token);

    // Changed: the 200 replaces the row and the body file.
    SetResource(token, "version two", {"Cache-Control: max-age=0", "ETag: \"v2\""});
    Download changed = Get(url, destination);
    EXPECT_EQ(200, changed.status);
    EXPECT_EQ("version two", changed.file);
    EXPECT_EQ("version two", CachedBody(url));
    Get(url, destination);
    std::string block = HeaderBlock(FetchLog(token));
    EXPECT_NE(std::string::npos, block.find("If-None-Match: \"v2\"\r\n")) << block;
    EXPECT_EQ(std::string::npos, block.find("If-Modified-Since")) << "a validator the new answer lacks was kept";
}

// A 304 confirms the stored answer whose validators the request carried.
// When another download replaced that answer while the 304 was on its way
// (here an older 200 that ended late), what the cache holds is not what the
// server confirmed: the body is fetched again, and the row goes on
// describing the body beside it.
TEST_F(DownloadExports, A304ForAnAnswerReplacedMeanwhileFetchesTheBodyAgain) {
    OpenCache();
    const std::string url = ResourceUrl(token);
    const std::vector<std::string> one = {"Cache-Control: max-age=0", "ETag: \"1\""};
    const std::vector<std::string> two = {"Cache-Control: max-age=0", "ETag: \"2\""};
    const std::string earlyFile = directory + "-early.bin", lateFile = directory + "-late.bin";
    auto held = [this](int count) {
        for (int i = 0; i < 6000 && testsupport::HeldCount(token) < count; ++i) platform::SleepMilliseconds(5);
        return testsupport::HeldCount(token) == count;
    };

    // An early download with nothing stored: its answer, version one, is held.
    SetResource(token, "version one", one, true);
    Download early{}, late{};
    std::thread earlyThread([&] { early = Get(url, earlyFile); });
    ASSERT_TRUE(held(1));
    // Version two is stored meanwhile; then its revalidation is held on its way back.
    SetResource(token, "version two", two);
    EXPECT_EQ("version two", Get(url, destination).file);
    SetResource(token, "version two", two, true);
    std::thread lateThread([&] { late = Get(url, lateFile); });
    ASSERT_TRUE(held(2));
    SetResource(token, "version two", two);  // later answers go out at once

    // The early download ends first and stores version one over version two.
    testsupport::ReleaseHeld(token);
    earlyThread.join();
    EXPECT_EQ(200, early.status);
    EXPECT_EQ("version one", early.file);
    // The 304 confirms version two, which the cache no longer holds.
    testsupport::ReleaseHeld(token);
    lateThread.join();
    EXPECT_EQ(1, late.success);
    EXPECT_EQ("version two", late.file) << "a 304 for version two was served the stored version one";
    EXPECT_EQ(200, late.status) << "the repeat's own answer is what the host sees";
    Download next = Get(url, destination);
    EXPECT_EQ("version two", next.file) << "the row names version two beside the body of version one";
    EXPECT_EQ("version two", CachedBody(url));
    std::error_code ignored;
    std::filesystem::remove(earlyFile, ignored);
    std::filesystem::remove(lateFile, ignored);
}

TEST_F(DownloadExports, NginxValidatorsAndLifetimes) {
    OpenCache();
    // expires.txt: Expires and max-age=3600 with an ETag; hello.txt: only
    // validators, so every later download is conditional and answered 304.
    const std::string expires = testsupport::NginxUrl("/expires.txt"), hello = testsupport::NginxUrl("/hello.txt");
    EXPECT_EQ(200, Get(expires, destination).status);
    Download cached = Get(expires, destination);
    EXPECT_EQ(304, cached.status);
    EXPECT_EQ("expires in an hour\n", cached.file);
    EXPECT_EQ(200, Get(hello, destination).status);
    Download revalidated = Get(hello, destination);
    EXPECT_EQ(304, revalidated.status);
    EXPECT_TRUE(revalidated.anyHeader) << "a 304 from the server keeps its header lines";
    EXPECT_EQ("hello from nginx\n", revalidated.file);
    EXPECT_EQ(200, Get(testsupport::NginxUrl("/nostore.txt"), destination).status);
    EXPECT_EQ("<none>", CachedBody(testsupport::NginxUrl("/nostore.txt")));
}

TEST_F(DownloadExports, AnswersThatAreNotStored) {
    OpenCache();
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> lines;
    } cases[] = {
        {"no-cache", token + "a", {"Cache-Control: no-cache", "ETag: \"x\""}},
        {"no-store in any letter case", token + "b", {"Cache-Control: max-age=60, NO-STORE", "ETag: \"x\""}},
        {"nothing to validate or time", token + "c", {}},
    };
    for (const Case& c : cases) {
        SetResource(c.name, "body", c.lines);
        Get(ResourceUrl(c.name), destination);
        Get(ResourceUrl(c.name), destination);
        EXPECT_EQ(2, FetchCount(c.name)) << c.what;
        EXPECT_EQ("<none>", CachedBody(ResourceUrl(c.name))) << c.what;
    }
    // A 404 lands in the file and nowhere else.
    Download missing = Get(ResourceUrl(token + "missing"), destination);
    EXPECT_EQ(1, missing.success);
    EXPECT_EQ(404, missing.status);
    EXPECT_EQ("no such resource\n", missing.file);
    EXPECT_EQ("<none>", CachedBody(ResourceUrl(token + "missing")));
}

TEST_F(DownloadExports, AHostsOwnConditionalLineLeadsToAnUnconditionalRepeat) {
    OpenCache();
    SetResource(token, "the whole body", {"ETag: \"v1\""});
    Download got = Get(ResourceUrl(token), destination, "X-Host-Line: kept\r\nIf-None-Match: \"v1\"");
    EXPECT_EQ(1, got.success);
    EXPECT_EQ(200, got.status) << "the repeat's own answer is what the host sees";
    EXPECT_EQ("the whole body", got.file);
    EXPECT_EQ(2, FetchCount(token));
    std::string repeat = HeaderBlock(FetchLog(token));
    EXPECT_NE(std::string::npos, repeat.find("X-Host-Line: kept\r\n")) << "the host's own line was dropped";
    EXPECT_EQ(std::string::npos, repeat.find("If-None-Match")) << repeat;
    EXPECT_EQ("the whole body", CachedBody(ResourceUrl(token)));

    // A repeat that is not a 200 is reported as it is and stored nowhere.
    std::string notModified = testsupport::RawUrl("HTTP/1.1 304 Not Modified\r\nETag: \"z\"\r\n\r\n");
    Download again = Get(notModified, destination, "If-None-Match: \"z\"");
    EXPECT_EQ(304, again.status);
    EXPECT_EQ("<none>", CachedBody(notModified));
}

TEST_F(DownloadExports, ACompletedDownloadLeavesExactlyItsBody) {
    for (bool cache : {false, true}) {
        if (cache) OpenCache();
        WriteFile(destination, "an older, longer file");
        Download empty = Get(testsupport::HttpUrl("/bytes/0"), destination);
        EXPECT_EQ(1, empty.success);
        EXPECT_EQ("", empty.file) << "an empty body left an older file's bytes (cache " << cache << ")";
    }
    // A failed transfer keeps what arrived.
    WriteFile(destination, "old");
    Download cut = Get(testsupport::HttpUrl("/cut"), destination);
    EXPECT_EQ(0, cut.success);
    EXPECT_EQ(10u, cut.file.size());
}

TEST_F(DownloadExports, AFreshEntryWhoseBodyCannotBeCopiedIsFetchedAgain) {
    OpenCache();
    SetResource(token, "stored", {"Cache-Control: max-age=3600", "ETag: \"v1\""});
    Get(ResourceUrl(token), destination);
    // The lookup opens the body file, the copy opens it again: the copy fails.
    platform::InjectFault(platform::FaultPoint::OpenFile, 1, 1);
    Download got = Get(ResourceUrl(token), destination);
    platform::ClearFaults();
    EXPECT_EQ(1, got.success);
    EXPECT_EQ(200, got.status);
    EXPECT_EQ("stored", got.file);
    EXPECT_EQ(2, FetchCount(token));
    EXPECT_EQ(std::string::npos, HeaderBlock(FetchLog(token)).find("If-None-Match")) << "validators were sent";
}

TEST_F(DownloadExports, ALargeBodyIsCachedThroughAFileNotMemory) {
    OpenCache();
    CurlStream::CacheWriter::SetMemoryLimitForTesting(64 * 1024);
    std::string body(1000000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7) % 251);
    SetResource(token, body, {"Cache-Control: max-age=3600"});
    EXPECT_TRUE(Get(ResourceUrl(token), destination).file == body);
    EXPECT_TRUE(CachedBody(ResourceUrl(token)) == body) << "the copy moved to a file was not stored whole";
    Download cached = Get(ResourceUrl(token), destination);
    EXPECT_EQ(304, cached.status);
    EXPECT_TRUE(cached.file == body);

    // A copy that cannot be kept is dropped: the download still succeeds.
    // The destination opens at the first write, the copy's temporary file
    // once the copy passes the memory limit: that second opening fails.
    SetResource(token + "b", body, {"Cache-Control: max-age=3600"});
    platform::InjectFault(platform::FaultPoint::OpenFile, 1, 1);
    Download dropped = Get(ResourceUrl(token + "b"), destination);
    platform::ClearFaults();
    EXPECT_EQ(1, dropped.success);
    EXPECT_TRUE(dropped.file == body);
    EXPECT_EQ("<none>", CachedBody(ResourceUrl(token + "b")));
}

// ---- asynchronous downloads, delivered on this (the start-up) thread ----

std::vector<testsupport::Delivery>& delivered = testsupport::Deliveries();

struct Tag {
    explicit Tag(const char* name) : name(name) {}
    std::string name;
    void (*then)(Tag*) = nullptr;
    DownloadId other = 0;
    std::string url, path;
};

// Records the delivery, then runs the tag's step.
constexpr CompletionCallback Record = &testsupport::RecordCompletion<Tag>;

class AsyncDownloads : public DownloadExports {
protected:
    void SetUp() override {
        DownloadExports::SetUp();
        delivered.clear();
        zopHttpStartup();
    }
    DownloadId Start(Tag& tag, const std::string& url, const std::string& path) {
        return zopAsyncDownload(url.c_str(), nullptr, path.c_str(), Record, &tag);
    }
    int Finished() {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        return use.DownloadService() != nullptr ? use.DownloadService()->FinishedCountForTesting() : -1;
    }
    void AwaitServerSaw(const std::string& what) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (FetchCount(what) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            platform::SleepMilliseconds(5);
        }
    }
};

TEST_F(AsyncDownloads, TwoFinishedBeforeTheHostPumpsGoOutWithTheFirstMessage) {
    Tag a("a"), b("b");
    ASSERT_EQ(1u, Start(a, testsupport::HttpUrl("/bytes/1000"), destination + "a"));
    ASSERT_EQ(2u, Start(b, testsupport::HttpUrl("/bytes/2000"), destination + "b"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Finished() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        platform::SleepMilliseconds(2);
    }
    platform::Message message;
    ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), testsupport::DeliveredTags());
    while (platform::PeekThreadMessage(&message, true)) {
    }
    EXPECT_EQ(2u, delivered.size()) << "the second message delivered again";
    EXPECT_EQ(1000u, ReadFile(destination + "a").size());
    EXPECT_EQ(2000u, ReadFile(destination + "b").size());
    platform::RemoveFile((destination + "a").c_str());
    platform::RemoveFile((destination + "b").c_str());
}

TEST_F(AsyncDownloads, CompletionFunctionsMayStartAndCancelDownloads) {
    static Tag started("started"), slow("slow");
    Tag starter("starter"), canceller("canceller");
    starter.url = testsupport::HttpUrl("/status/200");
    starter.path = destination;
    starter.then = [](Tag* self) {
        started.name = "started";
        zopAsyncDownload(self->url.c_str(), nullptr, self->path.c_str(), Record, &started);
    };
    canceller.then = [](Tag* self) { zopAsyncCancelDownload(self->other); };  // waits for its thread
    canceller.other = Start(slow, testsupport::HttpUrl("/slow/20000/" + token), destination + "slow");
    AwaitServerSaw(token);
    Start(starter, testsupport::HttpUrl("/status/200"), destination);
    Start(canceller, testsupport::HttpUrl("/status/200"), destination + "c");
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered.size() == 3; }, std::chrono::seconds(15)));
    testsupport::PumpFor(std::chrono::milliseconds(200));
    std::vector<std::string> tags = testsupport::DeliveredTags();
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ((std::vector<std::string>{"canceller", "started", "starter"}), tags) << "the cancelled one called back";
    platform::RemoveFile((destination + "slow").c_str());
    platform::RemoveFile((destination + "c").c_str());
}

TEST_F(AsyncDownloads, CancelledMidTransferLeavesAPartialFileAndNothingCached) {
    OpenCache();
    // Storable, dripped one byte every millisecond: cancelled well before
    // the end.
    Tag tag("dripping");
    const std::string url = testsupport::HttpUrl("/drip/100000/1?" + token);
    DownloadId id = Start(tag, url, destination);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(destination).size() < 50) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no bytes arrived";
        platform::SleepMilliseconds(5);
    }
    zopAsyncCancelDownload(id);  // returns once the thread has ended
    std::size_t kept = ReadFile(destination).size();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 100000u);
    testsupport::PumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ("<none>", CachedBody(url));
}

TEST_F(AsyncDownloads, ShutdownStopsRunningDownloadsWithoutCallbacks) {
    Tag one("one"), two("two");
    Start(one, testsupport::HttpUrl("/slow/20000/" + token + "1"), destination + "1");
    Start(two, testsupport::HttpUrl("/slow/20000/" + token + "2"), destination + "2");
    AwaitServerSaw(token + "1");
    AwaitServerSaw(token + "2");
    auto started = std::chrono::steady_clock::now();
    zopHttpShutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "waited for the answers";
    testsupport::PumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(delivered.empty());
}

// A download stopped by a shutdown keeps in its file what had arrived
// (here the first 3000 bytes of a held answer), and nothing is stored in
// the cache for it.
TEST_F(AsyncDownloads, AShutdownLeavesWhatArrivedInTheFileAndStoresNothing) {
    OpenCache();
    Tag tag("held");
    const std::string url = testsupport::HeldUrl(token, 20000, 3000, token);
    ASSERT_NE(0u, Start(tag, url, destination));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(destination).size() != 3000) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first bytes did not arrive";
        platform::SleepMilliseconds(5);
    }
    zopHttpShutdown();
    testsupport::ReleaseAllHeld(token);
    EXPECT_EQ(testsupport::HeldBody(url, 20000).substr(0, 3000), ReadFile(destination));
    testsupport::PumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(delivered.empty());
    OpenCache();
    EXPECT_EQ("<none>", CachedBody(url)) << "a download stopped by the shutdown was stored";
}

std::atomic<int> shutdownStage{0};  // 1: in the callback, 2: the other thread's shutdown returned

void ZOPHTTP_CALL WaitForAShutdownElsewhere(ResponseHandle response, void*) {
    zopFreeHttp(response);
    shutdownStage = 1;
    while (shutdownStage.load() < 2) platform::SleepMilliseconds(1);
}

TEST_F(AsyncDownloads, ACompletionFunctionMayWaitForAShutdownOnAnotherThread) {
    shutdownStage = 0;
    std::thread other([] {
        while (shutdownStage.load() < 1) platform::SleepMilliseconds(1);
        zopHttpShutdown();
        shutdownStage = 2;
    });
    ASSERT_NE(0u, zopAsyncDownload(testsupport::HttpUrl("/status/200").c_str(), nullptr, destination.c_str(),
                                   &WaitForAShutdownElsewhere, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return shutdownStage.load() == 2; }, std::chrono::seconds(60)));
    other.join();
}

// ---- what a download leaves in its destination, synchronous and asynchronous ----

enum class Mode { Sync, Async };
const char* ModeName(Mode mode) { return mode == Mode::Sync ? "sync" : "async"; }

struct Outcome {
    int success = -1;
    int status = -1;
    int error = -1;
    std::string file;  // the destination afterwards, "<no file>" when there is none (read by the test)
};

struct Arrival {
    bool done = false;
    Outcome outcome;
};

void ZOPHTTP_CALL Arrive(ResponseHandle response, void* userData) {
    auto* arrival = static_cast<Arrival*>(userData);
    arrival->outcome.success = zopIsSuccess(response);
    arrival->outcome.status = zopGetHttpCode(response);
    arrival->outcome.error = zopGetHttpError(response);
    zopFreeHttp(response);
    arrival->done = true;
}

// A download as the host sees it, through zopSyncDownload or through
// zopAsyncDownload delivered on this thread (after zopHttpStartup).
Outcome Fetch(Mode mode, const std::string& url, const std::string& path, const char* headers = nullptr) {
    Outcome outcome;
    if (mode == Mode::Sync) {
        ResponseHandle response = zopSyncDownload(url.c_str(), headers, path.c_str());
        EXPECT_NE(nullptr, response);
        outcome.success = zopIsSuccess(response);
        outcome.status = zopGetHttpCode(response);
        outcome.error = zopGetHttpError(response);
        zopFreeHttp(response);
    } else {
        Arrival arrival;
        EXPECT_NE(0u, zopAsyncDownload(url.c_str(), headers, path.c_str(), &Arrive, &arrival));
        EXPECT_TRUE(testsupport::PumpUntil([&arrival] { return arrival.done; }, std::chrono::seconds(60)));
        outcome = arrival.outcome;
    }
    return outcome;
}

// What /bytes/<n> sends: byte i is i % 251.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// A completed 200 always makes the destination its body (an empty file for
// an empty body), and so does any answer with body bytes. A completed answer
// without body bytes that is not a 200 (a 304 no cache served, a 204, an
// empty 404) leaves a destination that is there exactly as it was, and
// creates none.
TEST_F(DownloadExports, OnlyA200OrABodyReplacesTheDestination) {
    zopHttpStartup();
    const std::string older = "older bytes of the host's own";
    const std::string unsolicited304 = testsupport::RawUrl("HTTP/1.1 304 Not Modified\r\nETag: \"z\"\r\n\r\n");
    const std::string empty404 = testsupport::RawUrl("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    const std::string empty200 = testsupport::RawUrl("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    int run = 0;
    for (bool cache : {false, true}) {
        if (cache) OpenCache();
        for (Mode mode : {Mode::Sync, Mode::Async}) {
            for (bool existing : {true, false}) {
                // A resource of its own per run, so nothing stored before changes the answer.
                const std::string name = token + "r" + std::to_string(++run);
                SetResource(name, "the resource", {"ETag: \"v1\""});
                struct Case {
                    const char* what;
                    std::string url;
                    const char* headers;
                    int status;
                    std::optional<std::string> file;  // none: the destination as it was
                } cases[] = {
                    // With the cache the 304 to the host's own line is fetched again unconditionally.
                    {"a 304 to the host's own If-None-Match", ResourceUrl(name), "If-None-Match: \"v1\"",
                     cache ? 200 : 304, cache ? std::optional<std::string>("the resource") : std::nullopt},
                    {"an unsolicited 304", unsolicited304, nullptr, 304, std::nullopt},
                    {"a 204", testsupport::HttpUrl("/status/204"), nullptr, 204, std::nullopt},
                    {"an empty 404", empty404, nullptr, 404, std::nullopt},
                    {"an empty 200", empty200, nullptr, 200, std::string()},
                    {"an empty 200 of the test server", testsupport::HttpUrl("/bytes/0"), nullptr, 200, std::string()},
                    {"a 404 with a body", testsupport::HttpUrl("/status/404"), nullptr, 404,
                     std::string("404 Not Found\n")},
                    {"a 200 with a body", testsupport::HttpUrl("/bytes/300"), nullptr, 200, Pattern(300)},
                };
                for (const Case& c : cases) {
                    std::error_code ignored;
                    std::filesystem::remove(destination, ignored);
                    if (existing) WriteFile(destination, older);
                    Outcome got = Fetch(mode, c.url, destination, c.headers);
                    got.file = ReadFile(destination);
                    const std::string where = std::string(c.what) + " (" + ModeName(mode) + (cache ? ", cache" : "") +
                                              (existing ? ", over an existing file)" : ", no file before)");
                    EXPECT_EQ(1, got.success) << where;
                    EXPECT_EQ(0, got.error) << where;
                    EXPECT_EQ(c.status, got.status) << where;
                    std::string expected = c.file ? *c.file : existing ? older : std::string("<no file>");
                    EXPECT_TRUE(expected == got.file) << where << ": the destination holds \"" << got.file.substr(0, 40)
                                                      << "\"";
                }
            }
        }
    }
}

// A download that ends before any body byte arrived, failed or not, leaves
// an existing destination exactly as it was: the file is opened only by the
// first body byte (from the network or the cache). With the cache, neither a
// stored answer whose revalidation failed nor anything else is copied in.
TEST_F(DownloadExports, NoBodyByteNoChangeToAnExistingDestination) {
    zopHttpStartup();
    const std::string older = std::string("the host's own bytes\0\x01\xfe\xff\r\n", 26) + Pattern(5000);
    struct Case {
        const char* what;
        std::string url;
        int error;
        int status;            // -1: not checked (a time limit may end the transfer before the head)
        uint32_t totalMs = 0;  // the process-wide total limit for this case
        bool stale = false;    // the URL is a resource stored stale, whose revalidation is held (cache only)
    };
    const std::string stalled = testsupport::HttpUrl("/hostile/stall-after-head?" + token);
    int run = 0;
    for (bool cache : {false, true}) {
        if (cache) OpenCache();
        for (Mode mode : {Mode::Sync, Mode::Async}) {
            const std::string stale = token + "s" + std::to_string(++run);
            std::vector<Case> cases = {
                {"a refused connection", testsupport::DeadUrl("/" + token), 7, 0},
                {"a server that closes without answering", testsupport::HttpUrl("/gone?" + token), 52, 0},
                {"a 200 whose announced body never came",
                 testsupport::RawUrl("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), 18, 200},
                {"a 404 whose announced body never came",
                 testsupport::RawUrl("HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n"), 18, 404},
                {"a completed 404 without a body",
                 testsupport::RawUrl("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 0, 404},
                {"a head, then silence past the time limit", stalled, 28, -1, 250},
            };
            if (cache) {
                SetResource(stale, "the stored body", {"Cache-Control: max-age=0", "ETag: \"s\""});
                ASSERT_EQ(1, Fetch(mode, ResourceUrl(stale), destination + "-first").success);
                ASSERT_EQ("the stored body", CachedBody(ResourceUrl(stale)));
                SetResource(stale, "the stored body", {"Cache-Control: max-age=0", "ETag: \"s\""}, true);
                cases.push_back({"a stale stored answer whose revalidation ran out of time", ResourceUrl(stale), 28,
                                 -1, 250, true});
            }
            for (const Case& c : cases) {
                const std::string where = std::string(c.what) + " (" + ModeName(mode) + (cache ? ", cache)" : ")");
                WriteFile(destination, older);
                zopHttpSetTimeouts(0, c.totalMs, 0);
                Outcome got = Fetch(mode, c.url, destination);
                zopHttpSetTimeouts(0, 0, 0);
                if (c.stale) testsupport::ReleaseAllHeld(stale);
                EXPECT_EQ(c.error, got.error) << where;
                EXPECT_EQ(c.error == 0 ? 1 : 0, got.success) << where;
                if (c.status >= 0) {
                    EXPECT_EQ(c.status, got.status) << where;
                }
                const std::string now = ReadFile(destination);
                EXPECT_EQ(older.size(), now.size()) << where;
                EXPECT_TRUE(older == now) << where << ": the destination changed";
            }
            std::error_code ignored;
            std::filesystem::remove(destination + "-first", ignored);
        }
    }
}

// A destination that cannot be opened, written or closed fails the download
// with libcurl's write error (23), whether the body comes from the network
// or from the cache, and such an answer is not stored.
TEST_F(DownloadExports, ADestinationThatCannotBeWrittenFailsTheDownload) {
    zopHttpStartup();
    const std::string body = Pattern(1400);
    struct Fault {
        const char* name;
        platform::FaultPoint point;
    } faults[] = {
        {"WriteBytes", platform::FaultPoint::WriteBytes},
        {"CloseFile", platform::FaultPoint::CloseFile},
        {"OpenFile", platform::FaultPoint::OpenFile},
    };
    enum Source { Network, EmptyBody, FreshInTheCache };
    const char* const sourceNames[] = {"1,400 bytes from the server", "an empty 200", "a fresh stored answer"};
    int run = 0;
    for (bool cache : {false, true}) {
        if (cache) OpenCache();
        for (Mode mode : {Mode::Sync, Mode::Async}) {
            for (const Fault& fault : faults) {
                for (Source source : {Network, EmptyBody, FreshInTheCache}) {
                    if (source == FreshInTheCache && !cache) continue;
                    const std::string name = token + "f" + std::to_string(++run);
                    SetResource(name, source == EmptyBody ? "" : body, {"Cache-Control: max-age=3600"});
                    const std::string url = ResourceUrl(name);
                    const std::string where = std::string(sourceNames[source]) + ", " + fault.name + " fails (" +
                                              ModeName(mode) + (cache ? ", cache)" : ")");
                    if (source == FreshInTheCache) {
                        ASSERT_EQ(1, Fetch(mode, url, destination).success) << where;
                        ASSERT_TRUE(body == CachedBody(url)) << where;
                    }
                    WriteFile(destination, "older bytes");
                    platform::InjectFault(fault.point, 0, 1000000);
                    Outcome got = Fetch(mode, url, destination);
                    platform::ClearFaults();
                    got.file = ReadFile(destination);
                    if (source == EmptyBody && fault.point == platform::FaultPoint::WriteBytes) {
                        // No byte to write, so no write to fail: the empty file is right.
                        EXPECT_EQ(1, got.success) << where;
                        EXPECT_EQ("", got.file) << where;
                        continue;
                    }
                    EXPECT_EQ(0, got.success) << where;
                    EXPECT_EQ(23, got.error) << where;
                    if (source != FreshInTheCache) {
                        EXPECT_EQ("<none>", CachedBody(url)) << where << ": stored";
                    }
                }
            }
        }
    }
#if defined(__linux__)
    // A device that is always full fails the first write for real.
    for (Mode mode : {Mode::Sync, Mode::Async}) {
        Outcome got = Fetch(mode, testsupport::HttpUrl("/bytes/1400"), "/dev/full");
        EXPECT_EQ(0, got.success) << "/dev/full, " << ModeName(mode);
        EXPECT_EQ(23, got.error) << "/dev/full, " << ModeName(mode);
    }
#endif
}

#if defined(__linux__)
// A file system that is really full: a tmpfs of four pages, mounted in a
// private mount namespace (unshare -rm) by a second run of this program, in
// which the test below runs against it.
TEST_F(DownloadExports, AFullDiskFailsTheDownload) {
    if (std::system("unshare -rm true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -rm does not work here (no user namespaces to mount a tmpfs in)";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string mountPoint = std::filesystem::absolute(directory + "-full").string();
    ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
    const std::string command = "unshare -rm sh -c 'mount -t tmpfs -o size=16k,nr_inodes=16 zop-full " + mountPoint +
                                " && ZOP_FULL_DISK=" + mountPoint + " exec " + self +
                                " --gtest_also_run_disabled_tests --gtest_filter=DownloadExports.DISABLED_IntoAFullDisk'";
    int status = std::system(command.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(mountPoint, ignored);
    EXPECT_EQ(0, status) << command;
}

// Run only by the test above, inside its namespace.
TEST_F(DownloadExports, DISABLED_IntoAFullDisk) {
    const char* mountPoint = std::getenv("ZOP_FULL_DISK");
    if (mountPoint == nullptr) GTEST_SKIP() << "runs inside AFullDiskFailsTheDownload";
    const std::string full(mountPoint);
    const std::string existing = full + "/existing.bin", created = full + "/created.bin";
    WriteFile(existing, "older bytes");
    // Every block taken, then every inode.
    platform::FileHandle filler = platform::OpenFileHandle((full + "/filler").c_str(), platform::FileAccess::Write);
    ASSERT_NE(nullptr, filler);
    const std::string chunk(1024, 'f');
    int chunks = 0;
    while (chunks < 1000 && platform::WriteFileHandle(filler, chunk.data(), chunk.size())) ++chunks;
    platform::CloseFileHandle(filler);
    ASSERT_LT(chunks, 1000) << "the file system did not fill up";
    for (int i = 0; i < 1000; ++i) {
        platform::FileHandle file =
            platform::OpenFileHandle((full + "/inode" + std::to_string(i)).c_str(), platform::FileAccess::Write);
        if (file == nullptr) break;
        platform::CloseFileHandle(file);
    }
    zopHttpStartup();
    int run = 0;
    for (bool cache : {false, true}) {
        if (cache) OpenCache();  // outside the full file system
        for (Mode mode : {Mode::Sync, Mode::Async}) {
            const std::string where = std::string(ModeName(mode)) + (cache ? ", cache" : "");
            const std::string query = "?" + token + "n" + std::to_string(++run);
            // Truncating frees the existing file's page; 64 KiB do not fit.
            Outcome big = Fetch(mode, testsupport::HttpUrl("/bytes/65536" + query), existing);
            EXPECT_EQ(0, big.success) << where;
            EXPECT_EQ(23, big.error) << where;
            Outcome empty = Fetch(mode, testsupport::HttpUrl("/bytes/0" + query), created);
            empty.file = ReadFile(created);
            EXPECT_EQ(0, empty.success) << where << ": an empty 200 whose file could not be created";
            EXPECT_EQ(23, empty.error) << where;
            EXPECT_EQ("<no file>", empty.file) << where;
        }
    }
}
#endif

}  // namespace
