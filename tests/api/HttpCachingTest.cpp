// The download cache as a private HTTP cache: what a host sees of each
// answer, through zopSyncDownload and zopAsyncDownload, with the methods
// other than GET through zopSyncRequest. Each row is a few steps against
// one resource of the test server; each step checks the status, the error,
// the destination's bytes, the header lines the host is given, where the
// answer came from (zopGetHttpCacheResult) and how many requests reached
// the server by then.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache/CacheFileName.h"
#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

namespace fs = std::filesystem;

// Runs sql on the cache's database from a connection of the test's own.
void Execute(const std::string& cache, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((cache + platform::PathSeparator() + DatabaseFileName).c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
}

void ZOPHTTP_CALL Deliver(ResponseHandle response, void* slot) { *static_cast<ResponseHandle*>(slot) = response; }

struct Seen {
    int success = 0, status = 0, error = 0, cacheResult = -1;
    std::string file;
    std::vector<std::string> lines;
};

class HttpCaching : public ::testing::Test {
public:
    void SetUp() override {
        token = testsupport::UniqueToken();
        base = fs::absolute(fs::u8path("zop-caching-" + token)).u8string();
        fs::create_directories(fs::u8path(base));
        zopHttpStartup();
    }
    void TearDown() override {
        zopHttpShutdown();
        std::error_code ignored;
        fs::remove_all(fs::u8path(base), ignored);
    }

    // One step of a row. method: "GET" is a download; any other method a
    // zopSyncRequest of the same URL (the destination is not touched).
    struct Step {
        const char* what;
        const char* method;
        const char* hostLines;  // null: none
        int status;
        int cacheResult;
        int requests;      // requests of the resource that reached the server so far
        std::string file;  // the destination's bytes afterwards ("(none)": no file)
        // Header lines the host must be given, and names it must not.
        std::vector<std::string> lines = {};
        std::vector<std::string> absent = {};
        std::function<void(HttpCaching&)> before = nullptr;
        int error = 0;
        // Further checks of what the host was given.
        std::function<void(const Seen&)> verify = nullptr;
    };
    struct Row {
        const char* what;
        std::vector<std::string> resourceLines;
        std::vector<Step> steps;
    };

    Seen Run(bool async, const Step& step, const std::string& url, const std::string& destination);
    void Check(bool async);

    // The resource's name, the current row's cache directory.
    std::string token, base, cache, name;
};

Seen HttpCaching::Run(bool async, const Step& step, const std::string& url, const std::string& destination) {
    ResponseHandle response = nullptr;
    const std::string method = step.method;
    if (method != "GET") {
        response = zopSyncRequest(step.method, url.c_str(), step.hostLines, nullptr, 0);
    } else if (!async) {
        response = zopSyncDownload(url.c_str(), step.hostLines, destination.c_str());
    } else {
        EXPECT_NE(0u, zopAsyncDownload(url.c_str(), step.hostLines, destination.c_str(), Deliver, &response));
        EXPECT_TRUE(testsupport::PumpUntil([&response] { return response != nullptr; }));
    }
    Seen seen;
    if (response == nullptr) return seen;
    seen.success = zopIsSuccess(response);
    seen.status = zopGetHttpCode(response);
    seen.error = zopGetHttpError(response);
    seen.cacheResult = zopGetHttpCacheResult(response);
    for (uint32_t i = 0; i < zopGetHttpHeaderCount(response); ++i) seen.lines.push_back(zopGetHttpHeaderLine(response, i));
    zopFreeHttp(response);
    seen.file = testsupport::ReadFileBytes(destination).value_or("(none)");
    return seen;
}

// The value of the first line of that name (case as given), or -1.
long long NumberOf(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines)
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::atoll(line.c_str() + name.size() + 1);
    return -1;
}

bool HasName(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return true;
    }
    return false;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

const std::vector<std::string> kFresh = {"Cache-Control: max-age=3600", "ETag: \"v1\""};

void HttpCaching::Check(bool async) {
    // Makes the stored answer stale: written two hours ago.
    auto stale = [](HttpCaching& test) {
        Execute(test.cache, "UPDATE HttpCache SET Date='" + std::to_string(platform::CurrentTime() - 7200) + "'");
    };
    auto setBody = [](const std::string& body, std::vector<std::string> lines) {
        return [body, lines](HttpCaching& test) { testsupport::SetResource(test.name, body, lines); };
    };
    auto storedAgo = [](long long seconds) {
        return [seconds](HttpCaching& test) {
            Execute(test.cache,
                    "UPDATE HttpCache SET Date='" + std::to_string(platform::CurrentTime() - seconds) + "'");
        };
    };
    auto ageBetween = [](long long low, long long high) {
        return [low, high](const Seen& seen) {
            const long long age = NumberOf(seen.lines, "Age");
            EXPECT_GE(age, low) << Joined(seen.lines);
            EXPECT_LE(age, high) << Joined(seen.lines);
            int ages = 0;
            for (const std::string& line : seen.lines) ages += line.compare(0, 4, "Age:") == 0 ? 1 : 0;
            EXPECT_EQ(1, ages) << "one Age line, in place of any stored one";
        };
    };
    auto noLines = [](const Seen& seen) { EXPECT_TRUE(seen.lines.empty()) << Joined(seen.lines); };
    const std::vector<std::string> given = {"Cache-Control: max-age=3600", "ETag: \"v1\"",
                                            "Content-Disposition: attachment; filename=\"doc.txt\"",
                                            "X-Custom: kept", "Keep-Alive: timeout=5", "Age: 7",
                                            "Set-Cookie: a=b"};
    const std::vector<std::string> updated = {"Cache-Control: max-age=3600", "ETag: \"v1\"", "X-Custom: updated",
                                              "X-New: added"};
    const std::vector<Row> rows = {
        // Where each answer came from.
        {"where an answer came from",
         kFresh,
         {{"fetched and stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body"},
          {"stale, confirmed by a 304", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {}, stale},
          {"stale, a new answer", "GET", nullptr, 200, ZOPHTTP_CACHE_REFETCHED, 3, "new body", {}, {},
           [stale, setBody](HttpCaching& test) {
               stale(test);
               setBody("new body", {"Cache-Control: max-age=3600", "ETag: \"v2\""})(test);
           }},
          {"the host's no-store: no cache involved", "GET", "Cache-Control: no-store", 200, ZOPHTTP_CACHE_UNUSED, 4,
           "new body"},
          {"a request call: never the cache", "HEAD", nullptr, 200, ZOPHTTP_CACHE_UNUSED, 5, "new body"}}},
        {"an answer that is not stored",
         {"ETag: \"v1\"", "Cache-Control: no-store"},
         {{"fetched, not stored", "GET", nullptr, 200, ZOPHTTP_CACHE_FETCHED, 1, "body"},
          {"fetched again", "GET", nullptr, 200, ZOPHTTP_CACHE_FETCHED, 2, "body"}}},

        // The stored answer as the server gave it: its lines, but for the
        // hop-by-hop ones and Set-Cookie, with an Age of its own; a 304 that
        // confirms it updates the lines it carries and keeps the others.
        {"the stored answer's lines",
         given,
         {{"fetched and stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body", {"X-Custom: kept"}},
          {"from the cache, with the stored lines", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body",
           {"Content-Type: application/octet-stream", "Content-Disposition: attachment; filename=\"doc.txt\"",
            "X-Custom: kept", "ETag: \"v1\"", "Cache-Control: max-age=3600", "Content-Length: 4"},
           {"Keep-Alive", "Set-Cookie"}, nullptr, 0, ageBetween(0, 10)},
          {"stored 500 s ago: its age", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {"X-Custom: kept"}, {},
           storedAgo(500), 0, ageBetween(500, 510)},
          {"stale, confirmed by a 304 with new lines", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body",
           {"X-Custom: updated", "X-New: added", "Content-Disposition: attachment; filename=\"doc.txt\"",
            "Content-Length: 4"},
           {"Keep-Alive", "Set-Cookie"},
           [storedAgo, setBody, updated](HttpCaching& test) {
               storedAgo(7200)(test);
               setBody("body", updated)(test);
           },
           0,
           [](const Seen& seen) {
               EXPECT_EQ(seen.lines.end(), std::find(seen.lines.begin(), seen.lines.end(), "X-Custom: kept"))
                   << Joined(seen.lines);
           }},
          {"the updated lines kept for the next use", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 2, "body",
           {"X-Custom: updated", "X-New: added", "Content-Disposition: attachment; filename=\"doc.txt\""}}}},
        {"a row without stored lines (an earlier version's, another program's)",
         kFresh,
         {{"fetched and stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"its record without lines", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {},
           [](HttpCaching& test) { Execute(test.cache, "UPDATE ZopEntry SET Headers=NULL"); }, 0, noLines},
          {"no record at all", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {},
           [](HttpCaching& test) { Execute(test.cache, "DELETE FROM ZopEntry"); }, 0, noLines}}},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        name = token + "n" + std::to_string(index) + "x";
        cache = base + platform::PathSeparator() + "cache" + std::to_string(index);
        const std::string destination = base + platform::PathSeparator() + "out" + std::to_string(index) + ".bin";
        ++index;
        fs::create_directories(fs::u8path(cache));
        ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
        testsupport::SetResource(name, "body", row.resourceLines);
        const std::string url = testsupport::ResourceUrl(name);
        for (const Step& step : row.steps) {
            SCOPED_TRACE(step.what);
            if (step.before) step.before(*this);
            Seen seen = Run(async, step, url, destination);
            EXPECT_EQ(step.status, seen.status);
            EXPECT_EQ(step.error, seen.error);
            EXPECT_EQ(step.cacheResult, seen.cacheResult);
            EXPECT_EQ(step.file, seen.file);
            EXPECT_EQ(step.requests, testsupport::FetchCount(name));
            for (const std::string& line : step.lines)
                EXPECT_NE(seen.lines.end(), std::find(seen.lines.begin(), seen.lines.end(), line))
                    << line << " not among:\n" << Joined(seen.lines);
            for (const std::string& absent : step.absent)
                EXPECT_FALSE(HasName(seen.lines, absent)) << absent << " among:\n" << Joined(seen.lines);
            if (step.verify) step.verify(seen);
        }
        zopHttpShutdown();
        zopHttpStartup();
    }
}

TEST_F(HttpCaching, ThroughSynchronousDownloads) { Check(false); }

TEST_F(HttpCaching, ThroughAsynchronousDownloads) { Check(true); }

}  // namespace
