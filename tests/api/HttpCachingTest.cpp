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
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache/CacheFileName.h"
#include "platform/Platform.h"
#include "support/HttpDates.h"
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

// The text of a column of the cache's one row (as SQLite gives it), or "(none)".
std::string Column(const std::string& cache, const std::string& column) {
    sqlite3* db = nullptr;
    std::string text = "(none)";
    if (sqlite3_open((cache + platform::PathSeparator() + DatabaseFileName).c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(db, ("SELECT " + column + " FROM HttpCache").c_str(), -1, &select, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(select) == SQLITE_ROW && sqlite3_column_text(select, 0) != nullptr)
            text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return text;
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
    };
    struct Row {
        const char* what;
        std::vector<std::string> resourceLines;
        std::vector<Step> steps;
    };

    Seen Run(bool async, const Step& step, const std::string& url, const std::string& destination);
    void Check(bool async);

    // The resource's name, the current row's cache directory and destination.
    std::string token, base, cache, name, destination;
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
    // Makes the stored answer older by that many seconds.
    auto older = [](std::int64_t seconds) {
        return [seconds](HttpCaching& test) {
            Execute(test.cache, "UPDATE HttpCache SET Date=CAST(Date AS INTEGER) - " + std::to_string(seconds));
        };
    };
    // Checks the text of a column of the stored row (as other readers of
    // the table see it).
    auto column = [](const std::string& name, const std::string& expected) {
        return [name, expected](HttpCaching& test) { EXPECT_EQ(expected, Column(test.cache, name)) << name; };
    };
    // Puts other bytes into the destination.
    auto destinationHolds = [](const std::string& bytes) {
        return [bytes](HttpCaching& test) { ASSERT_TRUE(testsupport::WriteFileBytes(test.destination, bytes)); };
    };
    const std::int64_t now = platform::CurrentTime();
    // A Date or Expires line of now + offset seconds.
    auto date = [now](const char* name, std::int64_t offset,
                      testsupport::DateForm form = testsupport::DateForm::Preferred) {
        return std::string(name) + ": " + testsupport::HttpDateOf(now + offset, form);
    };
    const std::vector<std::string> mustRevalidate = {"Cache-Control: max-age=3600, must-revalidate", "ETag: \"v1\""};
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
        // Ages: an answer is as old on arrival as its Age says, or as far as
        // its Date lies behind, and that age counts against its lifetime.
        {"an Age past the lifetime",
         {"Cache-Control: max-age=3600", "Age: 7200", "ETag: \"v1\""},
         {{"stored, stale on arrival", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body", {"Age: 7200"}},
          {"revalidated at once", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {},
           column("MaxAge", "3600")},
          {"the 304's Age counts too", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 3, "body"}}},
        {"an Age within the lifetime",
         {"Cache-Control: max-age=3600", "Age: 600", "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body"},
          {"600 on arrival and 3000 stored: stale", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {},
           older(3000)}}},
        {"an Age beyond 2^31",
         {"Cache-Control: max-age=3600", "Age: 99999999999999999999", "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"stale", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body"}}},
        {"an Age that is no number",
         {"Cache-Control: max-age=3600", "Age: -7200", "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body"}}},
        {"Expires an hour after a Date two hours behind",
         {date("Date", -7200), date("Expires", -3600), "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"stale on arrival", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {},
           column("MaxAge", "3600")}}},
        {"Expires an hour after a Date two hours ahead, and an Age of two hours",
         {date("Date", 7200), date("Expires", 10800), "Age: 7200", "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"stale on arrival", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body"}}},
        {"Expires an hour after a Date two hours ahead",
         {date("Date", 7200), date("Expires", 10800), "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"a Date ahead makes it no younger than new: fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body"}}},
        // Cache-Control parsing: directives separated by commas over every
        // Cache-Control line, names in any letter case, arguments as tokens
        // or quoted strings; the first of a directive counts.
        {"a max-age inside a quoted argument",
         {"Cache-Control: extension=\"max-age=3600\", max-age=1", "ETag: \"v1\""},
         {{"stored with a lifetime of 1 s", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"stale 5 s later", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {},
           [older, column](HttpCaching& test) {
               column("MaxAge", "1")(test);
               older(5)(test);
           }}}},
        {"max-age on a second Cache-Control line, in capitals",
         {"Cache-Control: public", "Cache-Control: Max-Age=3600", "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {}, column("MaxAge", "3600")}}},
        {"a quoted max-age",
         {"Cache-Control: max-age=\"3600\"", "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {}, column("MaxAge", "3600")}}},
        {"a max-age that is no number, and an Expires",
         {"Cache-Control: max-age=3600x", date("Date", 0), date("Expires", 600), "ETag: \"v1\""},
         {{"stored, the lifetime from Expires", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {}, column("MaxAge", "600")},
          {"stale after 600 s", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {}, older(600)}}},
        {"No-Store on a second Cache-Control line",
         {"Cache-Control: max-age=3600", "Cache-Control: No-Store", "ETag: \"v1\""},
         {{"not stored", "GET", nullptr, 200, ZOPHTTP_CACHE_FETCHED, 1, "body"},
          {"fetched again", "GET", nullptr, 200, ZOPHTTP_CACHE_FETCHED, 2, "body"}}},
        {"a qualified no-cache",
         {"Cache-Control: max-age=3600, NO-CACHE=\"Set-Cookie\"", "ETag: \"v1\""},
         {{"not stored", "GET", nullptr, 200, ZOPHTTP_CACHE_FETCHED, 1, "body"},
          {"fetched again", "GET", nullptr, 200, ZOPHTTP_CACHE_FETCHED, 2, "body"}}},
        {"no-store inside a quoted argument is none",
         {"Cache-Control: max-age=3600, ext=\"no-store\"", "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body"}}},
        // Dates: an HTTP date is one of three forms, zone GMT; an Expires
        // that is none, or two Expires, have expired; without a Date that is
        // one, Expires counts from the arrival.
        {"an Expires in another zone",
         {date("Date", 0), "Expires: Thu, 18 Aug 2050 02:01:18 AEST", "ETag: \"v1\""},
         {{"stored, expired", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"revalidated", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {}, column("MaxAge", "0")}}},
        {"two different Expires lines",
         {date("Date", 0), date("Expires", 3600), date("Expires", 7200), "ETag: \"v1\""},
         {{"stored, expired", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"revalidated", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body"}}},
        {"an Expires without a Date",
         {date("Expires", 3600), "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body"},
          {"stale an hour later", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {}, older(3600)}}},
        {"a Date and an Expires in the obsolete forms",
         {date("Date", 0, testsupport::DateForm::Rfc850), date("Expires", 3600, testsupport::DateForm::Asctime),
          "ETag: \"v1\""},
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {}, column("MaxAge", "3600")}}},
        // The host's request directives: max-age, min-fresh, max-stale and
        // only-if-cached of its own Cache-Control lines.
        {"the host's max-age",
         kFresh,
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"max-age=0: revalidated", "GET", "Cache-Control: max-age=0", 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body"},
          {"max-age=600 of a new entry: served", "GET", "Cache-Control: max-age=600", 304, ZOPHTTP_CACHE_HIT, 2,
           "body"},
          {"max-age=600 of one 1200 s old: revalidated", "GET", "Cache-Control: max-age=600", 304,
           ZOPHTTP_CACHE_CONFIRMED, 3, "body", {}, {}, older(1200)},
          {"on a second line, in capitals", "GET", "Cache-Control: no-transform\r\nCache-Control: MAX-AGE=0", 304,
           ZOPHTTP_CACHE_CONFIRMED, 4, "body"},
          {"no directive of the host's", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 4, "body"}}},
        {"the host's min-fresh",
         kFresh,
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh for 600 s more: served", "GET", "Cache-Control: min-fresh=600", 304, ZOPHTTP_CACHE_HIT, 1, "body"},
          {"fresh for 300 s more: revalidated", "GET", "Cache-Control: min-fresh=600", 304, ZOPHTTP_CACHE_CONFIRMED,
           2, "body", {}, {}, older(3300)},
          {"confirmed, fresh again", "GET", "Cache-Control: min-fresh=600", 304, ZOPHTTP_CACHE_HIT, 2, "body"}}},
        {"the host's max-stale",
         kFresh,
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"an hour stale, max-stale: served", "GET", "Cache-Control: max-stale", 304, ZOPHTTP_CACHE_HIT, 1, "body",
           {}, {}, stale},
          {"an hour stale, max-stale=600: revalidated", "GET", "Cache-Control: max-stale=600", 304,
           ZOPHTTP_CACHE_CONFIRMED, 2, "body"},
          {"300 s stale, max-stale=600: served", "GET", "Cache-Control: max-stale=600", 304, ZOPHTTP_CACHE_HIT, 2,
           "body", {}, {}, older(3900)},
          {"stale, no max-stale: revalidated", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 3, "body"}}},
        {"the host's max-stale and an answer that must be revalidated",
         mustRevalidate,
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"stale: revalidated", "GET", "Cache-Control: max-stale", 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {},
           stale}}},
        {"the host's only-if-cached",
         kFresh,
         {{"nothing stored: 504, no request, no file", "GET", "Cache-Control: only-if-cached", 504,
           ZOPHTTP_CACHE_MISSED, 0, "(none)", {}, {"ETag"}, nullptr, ZOPHTTP_ERROR_NOT_CACHED},
          {"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"fresh: served", "GET", "Cache-Control: only-if-cached", 304, ZOPHTTP_CACHE_HIT, 1, "body"},
          {"stale: 504, the destination untouched", "GET", "Cache-Control: only-if-cached", 504,
           ZOPHTTP_CACHE_MISSED, 1, "what the host had", {}, {}, [stale, destinationHolds](HttpCaching& test) {
               stale(test);
               destinationHolds("what the host had")(test);
           }, ZOPHTTP_ERROR_NOT_CACHED},
          {"stale, with max-stale: served", "GET", "Cache-Control: only-if-cached, max-stale", 304,
           ZOPHTTP_CACHE_HIT, 1, "body"},
          {"with a Range line, kept away from the cache: 504", "GET",
           "Cache-Control: only-if-cached\r\nRange: bytes=0-1", 504, ZOPHTTP_CACHE_UNUSED, 1, "other bytes", {},
           {}, destinationHolds("other bytes"), ZOPHTTP_ERROR_NOT_CACHED}}},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        name = token + "n" + std::to_string(index) + "x";
        cache = base + platform::PathSeparator() + "cache" + std::to_string(index);
        destination = base + platform::PathSeparator() + "out" + std::to_string(index) + ".bin";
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
        }
        zopHttpShutdown();
        zopHttpStartup();
    }
}

TEST_F(HttpCaching, ThroughSynchronousDownloads) { Check(false); }

TEST_F(HttpCaching, ThroughAsynchronousDownloads) { Check(true); }

}  // namespace
