// Downloads into files through the exports, with and without the response
// cache, against the test server (which counts the requests it sees, so "no
// connection at all" can be checked) and nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/Library.h"
#include "cache/CacheDatabase.h"
#include "curlstream/BufferWriter.h"
#include "curlstream/CacheWriter.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "service/FileService.h"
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
    EXPECT_FALSE(second.anyHeader) << "an answer from the cache has no header lines";
    EXPECT_EQ("fresh body", second.file);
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
    Download got = Get(ResourceUrl(token), destination, "Authorization: Basic abc\r\nIf-None-Match: \"v1\"");
    EXPECT_EQ(1, got.success);
    EXPECT_EQ(200, got.status) << "the repeat's own answer is what the host sees";
    EXPECT_EQ("the whole body", got.file);
    EXPECT_EQ(2, FetchCount(token));
    std::string repeat = HeaderBlock(FetchLog(token));
    EXPECT_NE(std::string::npos, repeat.find("Authorization: Basic abc\r\n")) << "the host's own line was dropped";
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

struct Delivered {
    std::string tag;
    int status;
    int success;
};
std::vector<Delivered> delivered;

struct Tag {
    explicit Tag(const char* name) : name(name) {}
    std::string name;
    void (*then)(Tag*) = nullptr;
    DownloadId other = 0;
    std::string url, path;
};

void ZOPHTTP_CALL Record(ResponseHandle response, void* userData) {
    auto* tag = static_cast<Tag*>(userData);
    delivered.push_back(Delivered{tag->name, zopGetHttpCode(response), zopIsSuccess(response)});
    zopFreeHttp(response);
    if (tag->then != nullptr) tag->then(tag);
}

std::vector<std::string> Tags() {
    std::vector<std::string> tags;
    for (const Delivered& d : delivered) tags.push_back(d.tag);
    return tags;
}

class AsyncDownloads : public DownloadExports {
protected:
    void SetUp() override {
        DownloadExports::SetUp();
        delivered.clear();
        zopHttpStartup();
    }
    DownloadId Start(Tag& tag, const std::string& url, const std::string& path) {
        return zopAsyncDownload(url.c_str(), nullptr, path.c_str(), &Record, &tag);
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
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Tags());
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
        zopAsyncDownload(self->url.c_str(), nullptr, self->path.c_str(), &Record, &started);
    };
    canceller.then = [](Tag* self) { zopAsyncCancelDownload(self->other); };  // waits for its thread
    canceller.other = Start(slow, testsupport::HttpUrl("/slow/20000/" + token), destination + "slow");
    AwaitServerSaw(token);
    Start(starter, testsupport::HttpUrl("/status/200"), destination);
    Start(canceller, testsupport::HttpUrl("/status/200"), destination + "c");
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered.size() == 3; }, std::chrono::seconds(15)));
    testsupport::PumpFor(std::chrono::milliseconds(200));
    std::vector<std::string> tags = Tags();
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

}  // namespace
