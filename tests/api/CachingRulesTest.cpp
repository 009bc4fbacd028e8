// The caching rules a host relies on, through zopSyncDownload and
// zopAsyncDownload against the test server: answers that vary on request
// lines, the host's own cache lines, redirects, long validators, lifetimes
// kept across revalidations, a clock that was ahead, a Range request. Each
// row is a few downloads of one resource; every download checks the status
// the host is told, the bytes it gets and how many requests reached the
// server by then.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache/CacheFileName.h"
#include "cache/CacheTestSupport.h"
#include "platform/Platform.h"
#include "support/Downloads.h"
#include "support/HttpDates.h"
#include "support/DirectoryTest.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FetchCount;
using testsupport::FetchLog;
using testsupport::SetResource;

// Runs sql on the cache's database from a connection of the test's own.
void Execute(const std::string& cache, const std::string& sql) {
    cachetest::RunStatements(cache + platform::PathSeparator() + DatabaseFileName, sql);
}

class CachingRules : public testsupport::DirectoryTest {
public:
    CachingRules() : DirectoryTest("zop-rules-") {}

    // One download of a row and what it must give.
    struct Step {
        const char* hostLines;  // null: none
        int status;             // 304 with headerLines 0: from the cache, no request
        int requests;           // requests of the resource that reached the server so far
        std::string body;       // the destination's bytes
        bool fromCache = false; // answered with no request (no header lines)
        // Runs before the download: changes the resource or the database.
        std::function<void(CachingRules&)> before = nullptr;
    };
    struct Rule {
        const char* what;
        std::vector<std::string> resourceLines;
        std::string via;  // a path before /resource/<name> (a redirect), or ""
        std::vector<Step> steps;
    };

    void Check(bool async);

    std::string cache, name;
};

const std::vector<std::string> kFresh = {"Cache-Control: max-age=3600", "ETag: \"v1\""};

void CachingRules::Check(bool async) {
    const std::string longTag = "\"" + std::string(9000, 'e') + "\"";
    auto setBody = [](const std::string& body, std::vector<std::string> lines) {
        return [body, lines](CachingRules& test) { SetResource(test.name, body, lines); };
    };
    const std::vector<std::string> varyLanguage = {"Cache-Control: max-age=3600", "ETag: \"v1\"",
                                                   "Vary: Accept-Language"};
    const std::vector<Rule> rules = {
        {"an answer that varies on Accept-Language",
         varyLanguage,
         "",
         {{"Accept-Language: de", 200, 1, "body"},
          {"Accept-Language: de", 304, 1, "body", true},
          {"Accept-Language: en", 200, 2, "english body", false, setBody("english body", varyLanguage)},
          {"Accept-Language: en", 304, 2, "english body", true},
          {"accept-language:   en  ", 304, 2, "english body", true},
          {nullptr, 200, 3, "english body"}}},
        {"Vary: *", {"Cache-Control: max-age=3600", "Vary: *"}, "", {{nullptr, 200, 1, "body"}, {nullptr, 200, 2, "body"}}},
        {"an answer that varies on Cookie",
         {"Cache-Control: max-age=3600", "Vary: Accept, Cookie"},
         "",
         {{"Cookie: a=1", 200, 1, "body"}, {"Cookie: a=1", 200, 2, "body"}}},
        {"Vary: Accept-Encoding and a host that sends none (as nginx answers)",
         {"Cache-Control: max-age=3600", "Vary: Accept-Encoding"},
         "",
         {{nullptr, 200, 1, "body"}, {nullptr, 304, 1, "body", true}}},
        {"the host's Cache-Control: no-cache",
         kFresh,
         "",
         {{nullptr, 200, 1, "body"}, {"Cache-Control: no-cache", 304, 2, "body"}, {nullptr, 304, 2, "body", true}}},
        {"the host's Pragma: no-cache",
         kFresh,
         "",
         {{nullptr, 200, 1, "body"}, {"Pragma: no-cache", 304, 2, "body"}}},
        {"the host's Cache-Control: no-store",
         kFresh,
         "",
         {{"Cache-Control: no-store", 200, 1, "body"},
          {nullptr, 200, 2, "body"},
          {"Cache-Control: No-Store", 200, 3, "new body", false, setBody("new body", kFresh)},
          {nullptr, 304, 3, "body", true}}},
        // Through a redirect each download is two requests.
        {"a 302 to the resource", kFresh, "/moved/302", {{nullptr, 200, 2, "body"}, {nullptr, 200, 4, "body"}}},
        {"a 303 to the resource", kFresh, "/moved/303", {{nullptr, 200, 2, "body"}, {nullptr, 200, 4, "body"}}},
        {"a 307 to the resource", kFresh, "/moved/307", {{nullptr, 200, 2, "body"}, {nullptr, 200, 4, "body"}}},
        {"a 301 to the resource", kFresh, "/moved/301", {{nullptr, 200, 2, "body"}, {nullptr, 304, 2, "body", true}}},
        {"a 308 to the resource", kFresh, "/moved/308", {{nullptr, 200, 2, "body"}, {nullptr, 304, 2, "body", true}}},
        {"an ETag of 9,000 bytes",
         {"Cache-Control: max-age=0", "ETag: " + longTag},
         "",
         {{nullptr, 200, 1, "body"}, {nullptr, 200, 2, "body"}}},
        // A Date of the server's as current as this computer's clock: one
        // far behind would make the answer stale on arrival.
        {"a lifetime from Expires kept across a revalidation",
         {"Date: " + testsupport::HttpDateOf(platform::CurrentTime()),
          "Expires: " + testsupport::HttpDateOf(platform::CurrentTime() + 3600), "ETag: \"v1\""},
         "",
         {{nullptr, 200, 1, "body"},
          {nullptr, 304, 2, "body", false,
           [](CachingRules& test) { Execute(test.cache, "UPDATE HttpCache SET Date='1000'"); }},
          {nullptr, 304, 2, "body", true}}},
        {"a row stored under a clock five years ahead",
         kFresh,
         "",
         {{nullptr, 200, 1, "body"},
          {nullptr, 304, 2, "body", false,
           [](CachingRules& test) {
               Execute(test.cache, "UPDATE HttpCache SET Date='" +
                                       std::to_string(platform::CurrentTime() + 5 * 365 * 86400LL) + "'");
           }},
          {nullptr, 304, 2, "body", true}}},
        {"No-Cache in other letter case",
         {"Cache-Control: No-Cache, max-age=600", "ETag: \"v1\""},
         "",
         {{nullptr, 200, 1, "body"}, {nullptr, 200, 2, "body"}}},
        {"the host's Range line over a fresh entry",
         kFresh,
         "",
         {{nullptr, 200, 1, "body"},
          {"Range: bytes=0-1", 200, 2, "part", false, setBody("part", kFresh)},
          {nullptr, 304, 2, "body", true}}},
    };

    int index = 0;
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.what);
        name = token + "n" + std::to_string(index) + "x";
        cache = base + platform::PathSeparator() + "cache" + std::to_string(index);
        const std::string destination = base + platform::PathSeparator() + "out" + std::to_string(index) + ".bin";
        ++index;
        fs::create_directories(fs::u8path(cache));
        ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
        SetResource(name, "body", rule.resourceLines);
        const std::string url = testsupport::HttpUrl(rule.via + "/resource/" + name);
        int stepNumber = 0;
        for (const Step& step : rule.steps) {
            SCOPED_TRACE("download " + std::to_string(++stepNumber));
            if (step.before) step.before(*this);
            ASSERT_TRUE(testsupport::WriteFileBytes(destination, "what the host had before"));
            testsupport::DownloadOutcome got = testsupport::RunDownload(async, url, destination, step.hostLines);
            EXPECT_EQ(1, got.success);
            EXPECT_EQ(step.status, got.status);
            EXPECT_EQ(step.body, got.file);
            EXPECT_EQ(step.requests, FetchCount(name));
            EXPECT_EQ(step.fromCache, got.cacheResult == ZOPHTTP_CACHE_HIT) << "answered from the cache, or not";
        }
        // Whatever happened, no request carried a validator longer than the limit.
        EXPECT_LT(FetchLog(name).size(), 8 * 1024u);
        zopHttpShutdown();
        zopHttpStartup();
    }
}

TEST_F(CachingRules, ThroughSynchronousDownloads) { Check(false); }

TEST_F(CachingRules, ThroughAsynchronousDownloads) { Check(true); }

}  // namespace
