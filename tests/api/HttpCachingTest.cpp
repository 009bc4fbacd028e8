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
#include "cache/CacheTestSupport.h"
#include "http/data/ForgetAfterWrite.h"
#include "platform/Platform.h"
#include "support/HttpDates.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/DirectoryTest.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

namespace fs = std::filesystem;

// Runs sql on the cache's database from a connection of the test's own.
void Execute(const std::string& cache, const std::string& sql) {
    // The file sits directly in the cache directory. The string may hold several statements
    // separated by semicolons: the row about the previous version's cache drops two columns in one
    // call.
    cachetest::RunStatements(cache + platform::PathSeparator() + DatabaseFileName, sql);
}

// The text of a column of the cache's one row (as SQLite gives it), or "(none)".
std::string Column(const std::string& cache, const std::string& column) {
    // The text starts as "(none)" and is replaced only when opening, preparing and stepping all
    // succeed and the value is not NULL. A missing table, an empty one and a NULL column therefore
    // look the same to the caller.
    sqlite3* db = nullptr;
    std::string text = "(none)";
    // sqlite3_open usually gives a handle even when it fails, which is why the close below stands
    // outside this block.
    if (sqlite3_open((cache + platform::PathSeparator() + DatabaseFileName).c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        // The column name becomes part of the SQL text because SQLite can bind values but not
        // identifiers. There is no WHERE or ORDER BY, so just the first row found is read and the
        // answer is definite only while the cache holds one row.
        if (sqlite3_prepare_v2(db, ("SELECT " + column + " FROM HttpCache").c_str(), -1, &select, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(select) == SQLITE_ROW && sqlite3_column_text(select, 0) != nullptr)
            text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        // The statement must go before the connection: sqlite3_close refuses to close while a
        // statement is still open. If preparing failed, select is null and finalizing it does
        // nothing.
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return text;
}

// Completion function of the asynchronous calls. The slot is the address of a ResponseHandle the
// caller set to null; the waiting loop ends once it is filled. The slot must stay valid until the
// delivery, and whoever waits for the handle frees it.
void ZOPHTTP_CALL Deliver(ResponseHandle response, void* slot) { *static_cast<ResponseHandle*>(slot) = response; }

// A copy of what one call gave the host, so that the response can be freed before the checks run.
// The defaults are what the checks see when there was no response at all: no status, an empty file
// text (not "(none)") and -1 as the cache result.
struct Seen {
    int success = 0, status = 0, error = 0, cacheResult = -1;
    std::string file;
    std::vector<std::string> lines;
};

// Fixture for all tests here. Its name, cache and destination change from row to row while Check
// runs, and the functions stored in a step are handed the fixture so that they read the values of
// the row being run.
class HttpCaching : public testsupport::DirectoryTest {
public:
    HttpCaching() : DirectoryTest("zop-caching-") {}

    // One step of a row. method: "GET" is a download; any other method a
    // zopSyncRequest of the same URL (the destination is not touched).
    struct Step {
        // Shown by SCOPED_TRACE together with the row's text when a check of this step fails.
        const char* what;
        // Compared with "GET" exactly, so "get" goes to zopSyncRequest as a method of its own.
        const char* method;
        // Several lines are joined with "\r\n" in one string, as in the step that sends a second
        // Cache-Control line.
        const char* hostLines;  // null: none
        // The status as the host sees it, which need not be one the server sent: a download
        // answered from the cache or confirmed by the server gives 304, one that wrote a new body
        // gives 200, and only-if-cached without a usable entry gives 504 with no request made.
        int status;
        int cacheResult;
        // A running total over the row, not the count of this step. It takes in requests to the
        // row's other resources (name + suffix) and followed redirects: a PUT answered 307 and led
        // on to such a resource raises it by 2.
        int requests;      // requests of the resource that reached the server so far
        // Checked after steps with other methods too, where it has to equal what the last download
        // left or a before-step wrote.
        std::string file;  // the destination's bytes afterwards ("(none)": no file)
        // Header lines the host must be given, and names it must not.
        std::vector<std::string> lines = {};
        // These are names without a colon and are matched in any letter case, whereas the lines
        // above must match a whole line exactly.
        std::vector<std::string> absent = {};
        // Runs after the checks of the previous step and just before this step's request. It takes
        // the fixture as an argument because the table is built before any row has its name, cache
        // directory or destination; a value captured at that time would be the wrong one.
        std::function<void(HttpCaching&)> before = nullptr;
        // The error number the host is given. An HTTP status such as 404 or 500 is not an error in
        // this sense: the rows that expect those leave it at 0.
        int error = 0;
        // The step's URL; null: the row's resource.
        std::function<std::string(const HttpCaching&)> target = nullptr;
        // Further checks of what the host was given.
        std::function<void(const Seen&)> verify = nullptr;
    };
    // One resource with one cache of its own. Its steps build on each other, so inserting,
    // removing or reordering a step changes the request totals and often the state that the later
    // ones expect.
    struct Row {
        std::string what;
        // Header lines of the resource when the row starts, with the body "body". A before-step
        // may replace both.
        std::vector<std::string> resourceLines;
        std::vector<Step> steps;
    };

    // Makes the request of one step and collects the outcome without judging it; the comparisons
    // are left to Check.
    Seen Run(bool async, const Step& step, const std::string& url, const std::string& destination);
    // Runs the whole table once, with the downloads made synchronously or asynchronously.
    void Check(bool async);
    // The URL of the row's resource named name + suffix, at the test
    // server's origin, or at another: the same server by the name localhost.
    std::string Url(const std::string& suffix, bool otherOrigin = false) const {
        // The suffix goes into the resource's name, so name + "b" is a separate resource with a
        // separate cache entry, yet its requests count towards the row's total.
        std::string url = testsupport::ResourceUrl(name + suffix);
        if (otherOrigin) url.replace(url.find("127.0.0.1"), 9, "localhost");
        return url;
    }

    // The resource's name, the current row's cache directory and destination.
    std::string cache, name, destination;
};

// The method and the async flag choose one of three calls; what follows is common to them. Steps
// with a method other than GET are synchronous whatever async says.
Seen HttpCaching::Run(bool async, const Step& step, const std::string& url, const std::string& destination) {
    ResponseHandle response = nullptr;
    // Held as a std::string so that the comparison below is one of contents and not of pointers.
    const std::string method = step.method;
    if (method != "GET") {
        // The call has no destination parameter and sends no body. The destination is still read
        // at the end, which shows that the call left it alone.
        response = zopSyncRequest(step.method, url.c_str(), step.hostLines, nullptr, 0);
    } else if (!async) {
        response = zopSyncDownload(url.c_str(), step.hostLines, destination.c_str());
    } else {
        // A request id of 0 would mean the download was not started. These are EXPECT checks
        // because gtest's ASSERT macros return without a value and cannot be used in a function
        // that returns one.
        EXPECT_NE(0u, zopAsyncDownload(url.c_str(), step.hostLines, destination.c_str(), Deliver, &response));
        EXPECT_TRUE(testsupport::PumpUntil([&response] { return response != nullptr; }));
    }
    Seen seen;
    // Without a response the defaults go back, and the comparisons in Check report the step as
    // failed; the getters below are not called with a null handle.
    if (response == nullptr) return seen;
    seen.success = zopIsSuccess(response);
    seen.status = zopGetHttpCode(response);
    seen.error = zopGetHttpError(response);
    seen.cacheResult = zopGetHttpCacheResult(response);
    // Each line is copied into a std::string, as the response that supplied it is freed just
    // below.
    for (uint32_t i = 0; i < zopGetHttpHeaderCount(response); ++i) seen.lines.push_back(zopGetHttpHeaderLine(response, i));
    zopFreeHttp(response);
    // A missing file becomes "(none)", which keeps it apart from an empty one.
    seen.file = testsupport::ReadFileBytes(destination).value_or("(none)");
    return seen;
}

// The value of the first line of that name (case as given), or -1.
long long NumberOf(const std::vector<std::string>& lines, const std::string& name) {
    // For the name "Age" the first 4 characters are compared with "Age:", and the number is read
    // from offset 4; atoll skips the blank, so "Age: 500" gives 500. A value that does not start
    // with a number gives 0, while -1 is kept for a missing line.
    for (const std::string& line : lines)
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::atoll(line.c_str() + name.size() + 1);
    return -1;
}

// Tells whether a line has that field name in any letter case, since header names are
// case-insensitive; a line that must be absent should not slip through by being spelled
// differently.
bool HasName(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        // The colon has to follow the name directly, so "Age" does not match "Agent: x". The
        // length is tested first, which keeps the index within the line.
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        bool same = true;
        // The comparison stops at the first difference. The casts to unsigned char are needed
        // because tolower is undefined for negative values, which a plain char above 127 may have.
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return true;
    }
    return false;
}

// Used in failure messages, one line of text for each header line.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// The common starting point: fresh for an hour, with an ETag the server can confirm by a 304 as
// long as the resource keeps it.
const std::vector<std::string> kFresh = {"Cache-Control: max-age=3600", "ETag: \"v1\""};

// First come small functions that each return a before-step, a target or a verifier, then the
// table that uses them, then the loop that runs it. The returned functions hold their arguments by
// value, as they are called long after the helper that made them has returned.
void HttpCaching::Check(bool async) {
    // Makes the stored answer stale: written two hours ago.
    auto stale = [](HttpCaching& test) {
        // The Date column holds seconds as text. With a lifetime of 3600 s an entry dated 7200 s
        // back is an hour past it. The time is taken when the step runs, and without a WHERE
        // clause the statement changes each entry in the row's cache.
        Execute(test.cache, "UPDATE HttpCache SET Date='" + std::to_string(platform::CurrentTime() - 7200) + "'");
    };
    // Changes the resource on the server and leaves the cache alone. Keeping the ETag lets the
    // server confirm the stored answer; changing it, as from "v1" to "v2", draws a full new
    // answer.
    auto setBody = [](const std::string& body, std::vector<std::string> lines) {
        return [body, lines](HttpCaching& test) { testsupport::SetResource(test.name, body, lines); };
    };
    // Sets the time of storing outright, replacing whatever was there; the function named older
    // further down subtracts from the present value instead.
    auto storedAgo = [](long long seconds) {
        return [seconds](HttpCaching& test) {
            Execute(test.cache,
                    "UPDATE HttpCache SET Date='" + std::to_string(platform::CurrentTime() - seconds) + "'");
        };
    };
    // The upper limit leaves room for the seconds the test itself takes: an entry set to 500 s old
    // may report 500 to 510.
    auto ageBetween = [](long long low, long long high) {
        return [low, high](const Seen& seen) {
            // A missing Age line gives -1 and so fails the lower limit, which is 0 or more in the
            // table.
            const long long age = NumberOf(seen.lines, "Age");
            EXPECT_GE(age, low) << Joined(seen.lines);
            EXPECT_LE(age, high) << Joined(seen.lines);
            int ages = 0;
            for (const std::string& line : seen.lines) ages += line.compare(0, 4, "Age:") == 0 ? 1 : 0;
            EXPECT_EQ(1, ages) << "one Age line, in place of any stored one";
        };
    };
    // For entries whose stored lines were taken away: the body is still served from the cache, but
    // the host gets no header lines at all, not even an Age.
    auto noLines = [](const Seen& seen) { EXPECT_TRUE(seen.lines.empty()) << Joined(seen.lines); };
    // A mixture on purpose: X-Custom and Content-Disposition have to come back from the cache,
    // Keep-Alive and Set-Cookie must not, and the Age has to be replaced by one the cache works
    // out.
    const std::vector<std::string> given = {"Cache-Control: max-age=3600", "ETag: \"v1\"",
                                            "Content-Disposition: attachment; filename=\"doc.txt\"",
                                            "X-Custom: kept", "Keep-Alive: timeout=5", "Age: 7",
                                            "Set-Cookie: a=b"};
    // The ETag equals that of the lines above, so the server confirms with a 304. X-Custom has a
    // new value, X-New is added, and Content-Disposition is left out to show that a line the 304
    // does not carry survives from the stored answer.
    const std::vector<std::string> updated = {"Cache-Control: max-age=3600", "ETag: \"v1\"", "X-Custom: updated",
                                              "X-New: added"};
    // After a write: the resource's stored answer lives long; the write's
    // before-step changes the resource on the server and chooses the
    // write's answer (status and header lines).
    const std::vector<std::string> kLong = {"Cache-Control: max-age=100000", "ETag: \"v1\""};
    // The new body goes with the old ETag and a long lifetime. An entry wrongly kept therefore
    // shows itself as a hit with the old "body", and one that was only revalidated would be
    // confirmed with the old body as well; only a removed entry leads to "new body".
    auto writeAnswered = [kLong](const std::string& status, const std::vector<std::string>& lines) {
        return [kLong, status, lines](HttpCaching& test) {
            testsupport::SetResource(test.name, "new body", kLong);
            testsupport::SetWriteAnswer(test.name, status, lines);
        };
    };
    // Another resource of the row, name + suffix, with the body "other".
    auto setOther = [kLong](const std::string& suffix) {
        // Needed before the first request to such a URL, because the loop sets up only the
        // resource called name itself.
        return [kLong, suffix](HttpCaching& test) { testsupport::SetResource(test.name + suffix, "other", kLong); };
    };
    // Makes a step's target: the URL is worked out when the step runs, from the name the row has
    // by then.
    auto at = [](const std::string& suffix) { return [suffix](const HttpCaching& test) { return test.Url(suffix); }; };
    // The same resource as at(suffix) on the server, but addressed through localhost and so cached
    // under another URL.
    auto atOther = [](const std::string& suffix) {
        return [suffix](const HttpCaching& test) { return test.Url(suffix, true); };
    };
    constexpr bool kRemoves = true, kKeeps = false;
    // A download stored, a write answered with status, a download again.
    // seenStatus: the write's status as the host sees it (-1: status's);
    // error: the write's.
    auto afterWrite = [kLong, writeAnswered](const char* what, const char* method, const std::string& status,
                                             bool removes, int seenStatus = -1, int error = 0) {
        // A row whose status text is not a number ("none", "cut") has to give seenStatus, since
        // std::stoi throws on such text; it is not called when seenStatus is 0 or more.
        const int code = seenStatus >= 0 ? seenStatus : std::stoi(status);
        // The totals are 1 after the download and 2 after the write. If the entry was removed, the
        // last download asks the server and makes it 3; if it was kept, the total stays at 2 and
        // the old body is served. The destination holds "body" after the write because a request
        // call does not touch it.
        return Row{std::string("after a write: ") + what,
                   kLong,
                   {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
                    {"the write", method, nullptr, code, ZOPHTTP_CACHE_UNUSED, 2, "body", {}, {},
                     writeAnswered(status, {}), error},
                    removes ? Step{"from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 3, "new body"}
                            : Step{"from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 2, "body"}}};
    };
    // Makes the stored answer older by that many seconds.
    auto older = [](std::int64_t seconds) {
        // The cast is there because Date is stored as text. The shift adds to the age the entry
        // already has: one that arrived with "Age: 600" and is moved back by 3000 reaches 3600,
        // the end of its lifetime, and is stale.
        return [seconds](HttpCaching& test) {
            Execute(test.cache, "UPDATE HttpCache SET Date=CAST(Date AS INTEGER) - " + std::to_string(seconds));
        };
    };
    // Checks the text of a column of the stored row (as other readers of
    // the table see it).
    auto column = [](const std::string& name, const std::string& expected) {
        // Being a before-step, it sees what the previous step stored and not the outcome of the
        // step it is attached to. The column's value is compared as text, hence "3600" in quotes.
        return [name, expected](HttpCaching& test) { EXPECT_EQ(expected, Column(test.cache, name)) << name; };
    };
    // Puts other bytes into the destination.
    auto destinationHolds = [](const std::string& bytes) {
        // Bytes that no answer of the server contains, so that a step can prove the destination
        // was not written, not even with the body it held before.
        return [bytes](HttpCaching& test) { ASSERT_TRUE(testsupport::WriteFileBytes(test.destination, bytes)); };
    };
    // Taken once for the whole table, so that a Date and an Expires of the same row lie exactly as
    // far apart as their offsets say and the stored MaxAge can be compared with an exact number.
    const std::int64_t now = platform::CurrentTime();
    // A Date or Expires line of now + offset seconds.
    auto date = [now](const char* name, std::int64_t offset,
                      testsupport::DateForm form = testsupport::DateForm::Preferred) {
        // An example: offsets of -7200 for Date and -3600 for Expires give a lifetime of 3600 s
        // and an age of 7200 s on arrival, which is stale at once. With 7200 and 10800 the
        // lifetime is again 3600 s but the age is 0, which is fresh.
        return std::string(name) + ": " + testsupport::HttpDateOf(now + offset, form);
    };
    // Differs from the usual fresh answer only by must-revalidate, which has to win over the
    // host's max-stale once the entry is stale.
    const std::vector<std::string> mustRevalidate = {"Cache-Control: max-age=3600, must-revalidate", "ETag: \"v1\""};
    // Follow a row from top to bottom with the entry's age in mind. In the max-stale row the entry
    // is first 3600 s past its lifetime: plain max-stale accepts it, max-stale=600 does not and
    // has it confirmed. The confirmation makes it new, so moving it back by 3900 s leaves it 300 s
    // past, which 600 allows. The last step has no max-stale and revalidates.
    const std::vector<Row> rows = {
        // Where each answer came from.
        {"where an answer came from",
         kFresh,
         {{"fetched and stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body"},
          {"stale, confirmed by a 304", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body", {}, {}, stale},
          {"stale, a new answer", "GET", nullptr, 200, ZOPHTTP_CACHE_REFETCHED, 3, "new body", {}, {},
           [stale, setBody](HttpCaching& test) {
               // Both changes are needed. Without the first the entry would still be fresh and the
               // server would not be asked; without the new ETag of the second the server would
               // confirm the old body.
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
           {"Keep-Alive", "Set-Cookie"}, nullptr, 0, nullptr, ageBetween(0, 10)},
          {"stored 500 s ago: its age", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {"X-Custom: kept"}, {},
           storedAgo(500), 0, nullptr, ageBetween(500, 510)},
          {"stale, confirmed by a 304 with new lines", "GET", nullptr, 304, ZOPHTTP_CACHE_CONFIRMED, 2, "body",
           {"X-Custom: updated", "X-New: added", "Content-Disposition: attachment; filename=\"doc.txt\"",
            "Content-Length: 4"},
           {"Keep-Alive", "Set-Cookie"},
           [storedAgo, setBody, updated](HttpCaching& test) {
               // Twice the lifetime of 3600 s, so the cache has to ask the server, which by then
               // has the updated lines but the same ETag.
               storedAgo(7200)(test);
               setBody("body", updated)(test);
           },
           0, nullptr,
           [](const Seen& seen) {
               // The list of expected lines cannot show this: the old X-Custom line must have been
               // replaced, not kept beside the new one.
               EXPECT_EQ(seen.lines.end(), std::find(seen.lines.begin(), seen.lines.end(), "X-Custom: kept"))
                   << Joined(seen.lines);
           }},
          {"the updated lines kept for the next use", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 2, "body",
           {"X-Custom: updated", "X-New: added", "Content-Disposition: attachment; filename=\"doc.txt\""}}}},
        {"a row without stored lines (an earlier version's, another program's)",
         kFresh,
         {{"fetched and stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"its record without lines", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {},
           [](HttpCaching& test) { Execute(test.cache, "UPDATE ZopEntry SET Headers=NULL"); }, 0, nullptr, noLines},
          {"no record at all", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1, "body", {}, {},
           [](HttpCaching& test) { Execute(test.cache, "DELETE FROM ZopEntry"); }, 0, nullptr, noLines}}},
        {"a cache of the previous version, opened again",
         kFresh,
         {{"fetched and stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"served from the record as the previous version wrote it", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 1,
           "body", {}, {},
           [](HttpCaching& test) {
               // The library is shut down before the table is altered and started again
               // afterwards, so that it has to open a database that already lacks the two columns.
               // The cache path is then set again, for the same directory.
               zopHttpShutdown();
               // Takes the columns for the stored lines and cookies out of the table. The body and
               // its freshness remain usable, which is why the step expects a hit without header
               // lines.
               Execute(test.cache, "ALTER TABLE ZopEntry DROP COLUMN Headers; ALTER TABLE ZopEntry DROP COLUMN Cookies");
               zopHttpStartup();
               // A failed ASSERT leaves only this function; the step that follows still runs and
               // reports its own mismatches.
               ASSERT_EQ(1, zopHttpSetCachePath(test.cache.c_str()));
           },
           0, nullptr, noLines},
          {"and stored anew with its lines", "GET", "Cache-Control: no-cache", 304, ZOPHTTP_CACHE_CONFIRMED, 2,
           "body"}}},
        // After a write: a request with a method other than GET, HEAD,
        // OPTIONS and TRACE that draws a 2xx or 3xx answer removes the
        // stored answer of its URL, and of the URLs of the same origin its
        // answer's Location and Content-Location name; the next download
        // asks the server (which the write changed: "new body"). A 4xx, a
        // 5xx or no answer removes nothing: the next download is answered
        // from the cache, the old body.
        afterWrite("PUT, 200", "PUT", "200", kRemoves),
        afterWrite("PUT, 204", "PUT", "204", kRemoves),
        afterWrite("POST, 201", "POST", "201", kRemoves),
        afterWrite("DELETE, 200", "DELETE", "200", kRemoves),
        afterWrite("PATCH, 204", "PATCH", "204", kRemoves),
        afterWrite("a method of its own, 207", "MKCOL", "207", kRemoves),
        afterWrite("methods are case-sensitive: get is not GET", "get", "200", kRemoves),
        afterWrite("PUT, 300 (no redirect to follow)", "PUT", "300", kRemoves),
        afterWrite("POST, 304", "POST", "304", kRemoves),
        afterWrite("PUT, 404", "PUT", "404", kKeeps),
        afterWrite("POST, 409", "POST", "409", kKeeps),
        afterWrite("DELETE, 500", "DELETE", "500", kKeeps),
        afterWrite("PATCH, 503", "PATCH", "503", kKeeps),
        afterWrite("PUT, no HTTP answer (error 1)", "PUT", "none", kKeeps, 0, 1),
        afterWrite("PUT, a 200 whose body is cut short: the server has answered", "PUT", "cut", kRemoves, 200, 18),
        {"after a write: POST, a 303 to a missing page (the write's own answer counts)",
         kLong,
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"the write, led on to a 404", "POST", nullptr, 404, ZOPHTTP_CACHE_UNUSED, 2, "body", {}, {},
           writeAnswered("303", {"Location: /status/404"})},
          {"from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 3, "new body"}}},
        {"after a write: the methods that only read keep the entry (GET: AfterAWriteThroughEveryRequestCall)",
         kLong,
         {{"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "body"},
          {"HEAD", "HEAD", nullptr, 200, ZOPHTTP_CACHE_UNUSED, 2, "body", {}, {},
           [writeAnswered](HttpCaching& test) { writeAnswered("200", {"Content-Location: " + test.Url("")})(test); }},
          {"OPTIONS", "OPTIONS", nullptr, 200, ZOPHTTP_CACHE_UNUSED, 3, "body"},
          {"TRACE", "TRACE", nullptr, 200, ZOPHTTP_CACHE_UNUSED, 4, "body"},
          {"from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 4, "body"}}},
        {"after a write: a relative Location of the same origin",
         kLong,
         {{"the other resource stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "other", {}, {},
           setOther("b"), 0, at("b")},
          {"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 2, "body"},
          {"the write, 201", "PUT", nullptr, 201, ZOPHTTP_CACHE_UNUSED, 3, "body", {}, {},
           [writeAnswered](HttpCaching& test) { writeAnswered("201", {"Location: " + test.name + "b"})(test); }},
          {"the other resource from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 4, "other", {}, {},
           nullptr, 0, at("b")},
          {"from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 5, "new body"}}},
        {"after a write: an absolute Content-Location of the same origin",
         kLong,
         {{"the other resource stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "other", {}, {},
           setOther("c"), 0, at("c")},
          {"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 2, "body"},
          {"the write, 200", "PATCH", nullptr, 200, ZOPHTTP_CACHE_UNUSED, 3, "body", {}, {},
           [writeAnswered](HttpCaching& test) { writeAnswered("200", {"Content-Location: " + test.Url("c")})(test); }},
          {"the other resource from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 4, "other", {}, {},
           nullptr, 0, at("c")},
          {"from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 5, "new body"}}},
        {"after a write: Location and Content-Location of another origin",
         kLong,
         {{"one resource of the other origin stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "other", {}, {},
           setOther("b"), 0, atOther("b")},
          {"another one stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 2, "other", {}, {}, setOther("c"), 0,
           atOther("c")},
          {"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 3, "body"},
          {"the write, 201", "POST", nullptr, 201, ZOPHTTP_CACHE_UNUSED, 4, "body", {}, {},
           [writeAnswered](HttpCaching& test) {
               // Both lines name the host localhost while the write went to 127.0.0.1. An answer
               // may remove entries of its own origin only, so both of the others must still be
               // hits afterwards, and just the URL written to is fetched anew.
               writeAnswered("201", {"Location: " + test.Url("b", true), "Content-Location: " + test.Url("c", true)})(
                   test);
           }},
          {"the one of the other origin from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 4, "other", {}, {},
           nullptr, 0, atOther("b")},
          {"the other one from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 4, "other", {}, {}, nullptr, 0,
           atOther("c")},
          {"from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 5, "new body"}}},
        {"after a write: a 4xx names a Content-Location",
         kLong,
         {{"the other resource stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "other", {}, {},
           setOther("b"), 0, at("b")},
          {"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 2, "body"},
          {"the write, 409", "PUT", nullptr, 409, ZOPHTTP_CACHE_UNUSED, 3, "body", {}, {},
           [writeAnswered](HttpCaching& test) { writeAnswered("409", {"Content-Location: " + test.Url("b")})(test); }},
          {"the other resource from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 3, "other", {}, {}, nullptr,
           0, at("b")},
          {"from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 3, "body"}}},
        {"after a write: a redirect followed, the URL it led to as well",
         kLong,
         {{"the other resource stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "other", {}, {},
           setOther("b"), 0, at("b")},
          {"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 2, "body"},
          {"the write, 307, then the other resource's 200", "PUT", nullptr, 200, ZOPHTTP_CACHE_UNUSED, 4, "body",
           {}, {}, [writeAnswered](HttpCaching& test) { writeAnswered("307", {"Location: " + test.Url("b")})(test); }},
          {"the other resource from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 5, "other", {}, {},
           nullptr, 0, at("b")},
          {"from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 6, "new body"}}},
        {"after a write: a redirect to another origin, whose entry stays",
         kLong,
         {{"the resource of the other origin stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 1, "other", {}, {},
           setOther("b"), 0, atOther("b")},
          {"stored", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 2, "body"},
          {"the write, 307, then the other origin's 200", "PUT", nullptr, 200, ZOPHTTP_CACHE_UNUSED, 4, "body", {},
           {},
           [writeAnswered](HttpCaching& test) {
               // The redirect is followed to localhost, which accounts for two requests in this
               // step. The URL written to loses its entry, but the place it led to has another
               // origin and keeps its own.
               writeAnswered("307", {"Location: " + test.Url("b", true)})(test);
           }},
          {"the resource of the other origin from the cache", "GET", nullptr, 304, ZOPHTTP_CACHE_HIT, 4, "other", {},
           {}, nullptr, 0, atOther("b")},
          {"from the server", "GET", nullptr, 200, ZOPHTTP_CACHE_STORED, 5, "new body"}}},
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
               // Checked first, while the entry is as the server's answer left it: the
               // max-age=3600 inside the quoted extension must not have been taken for the
               // lifetime. Five seconds are then more than the 1 s that counts.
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
               // The entry is an hour past its lifetime and the destination gets bytes of the
               // host's own. With only-if-cached the stale entry may not be used and the server
               // may not be asked, so the total stays at 1 and those bytes must still be there.
               stale(test);
               destinationHolds("what the host had")(test);
           }, ZOPHTTP_ERROR_NOT_CACHED},
          {"stale, with max-stale: served", "GET", "Cache-Control: only-if-cached, max-stale", 304,
           ZOPHTTP_CACHE_HIT, 1, "body"},
          {"with a Range line, kept away from the cache: 504", "GET",
           "Cache-Control: only-if-cached\r\nRange: bytes=0-1", 504, ZOPHTTP_CACHE_UNUSED, 1, "other bytes", {},
           {}, destinationHolds("other bytes"), ZOPHTTP_ERROR_NOT_CACHED}}},
    };
    // Gives each row its own resource, cache directory and output file, so that no row can see
    // what another one left.
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The closing "x" keeps one row's name from being the start of another's, as "n1" would be
        // of "n10", while a suffix such as "b" can still be added behind it.
        name = token + "n" + std::to_string(index) + "x";
        // A directory to itself also means that the statements without a WHERE clause, and the
        // reading of a single column, concern the entries of this row alone.
        cache = base + platform::PathSeparator() + "cache" + std::to_string(index);
        destination = base + platform::PathSeparator() + "out" + std::to_string(index) + ".bin";
        ++index;
        // The path is taken as UTF-8, whatever narrow encoding the platform uses by default.
        fs::create_directories(fs::u8path(cache));
        // Ends the whole table if the cache cannot be opened, as the expected results below all
        // depend on it.
        ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
        // Comes before the first step, whose before-function may replace the body and lines again.
        testsupport::SetResource(name, "body", row.resourceLines);
        const std::string url = testsupport::ResourceUrl(name);
        for (const Step& step : row.steps) {
            SCOPED_TRACE(step.what);
            // By now name, cache and destination belong to this row, which is what the stored
            // functions rely on.
            if (step.before) step.before(*this);
            // The destination is the same for all steps of the row even when the target is another
            // resource, so the file shows the body of the latest download.
            Seen seen = Run(async, step, step.target ? step.target(*this) : url, destination);
            // The comparisons are EXPECT checks, so a failing step shows its differences together
            // and the row goes on; since later steps build on it, the first failure in a row is
            // the one to look at.
            EXPECT_EQ(step.status, seen.status);
            EXPECT_EQ(step.error, seen.error);
            EXPECT_EQ(step.cacheResult, seen.cacheResult);
            EXPECT_EQ(step.file, seen.file);
            // Asked for after the step's call has finished, so a redirect that was followed is
            // already in the total.
            EXPECT_EQ(step.requests, testsupport::FetchCount(name));
            // The whole line has to match, letter case and spacing included; the order of the
            // lines and further ones do not matter.
            for (const std::string& line : step.lines)
                EXPECT_NE(seen.lines.end(), std::find(seen.lines.begin(), seen.lines.end(), line))
                    << line << " not among:\n" << Joined(seen.lines);
            // Looks for the field name alone, so a line with any value fails the check.
            for (const std::string& absent : step.absent)
                EXPECT_FALSE(HasName(seen.lines, absent)) << absent << " among:\n" << Joined(seen.lines);
            // Gets the copied data, as the response itself was freed in Run.
            if (step.verify) step.verify(seen);
        }
        // Starts the next row with a newly started library, which is then given that row's cache
        // path, and leaves it started after the last row.
        zopHttpShutdown();
        zopHttpStartup();
    }
}

// The plain case: when zopSyncDownload returns, the file and the response are complete and can be
// compared at once.
TEST_F(HttpCaching, ThroughSynchronousDownloads) { Check(false); }

// The same expectations with the response arriving through Deliver. By the time it does, the
// destination has to be written and the cache updated, because the next step starts right after
// it.
TEST_F(HttpCaching, ThroughAsynchronousDownloads) { Check(true); }

// After a write: which URL texts the answers of a write make stale, for
// the chains of answers and the spellings no server of the table above
// sends (the request's URL, the last answer's URL, its header lines).
TEST_F(HttpCaching, AfterAWriteTheUrlsMadeStale) {
    // Works on UrlsMadeStale directly, without server or cache. url is what the host asked to
    // write to, effective the URL of the last answer; they differ after a redirect or when libcurl
    // adds the scheme.
    struct Case {
        const char* what;
        std::string url, effective;
        // The status codes of the whole chain in the order they arrived. Interim answers (1xx) and
        // a 401 that was answered do not decide; the first answer to the write itself does, so a
        // 303 followed by a 404 still makes the written URL stale.
        std::vector<int> codes;
        // Header lines of the last answer only, its status line first. Their Location and
        // Content-Location count only if that answer is itself a 2xx or 3xx.
        Http::Base::HeaderLines lines;
        // Compared as a whole, so the order matters (the written URL first) and a URL named twice
        // must appear once: url and effective are often equal here, yet the result lists them as
        // one.
        std::vector<std::string> stale;
    };
    const std::string a = "http://h:1/dir/a";
    // Three rules can be traced here. With no successful answer the list is empty; a URL of
    // another origin is left out; and when the last answer comes from another origin, its header
    // lines are ignored altogether, even one that points back to this origin.
    const std::vector<Case> cases = {
        {"no answer", a, a, {}, {}, {}},
        {"an interim answer only", a, a, {100}, {}, {}},
        {"a 4xx names nothing stale", a, a, {409}, {"HTTP/1.1 409 Conflict", "Location: /b"}, {}},
        {"an interim answer, then a 201", a, a, {100, 201}, {}, {a}},
        {"a challenge answered, then a 200", a, a, {401, 200}, {"HTTP/1.1 200 OK", "Location: /b"},
         {a, "http://h:1/b"}},
        {"a redirect to a 404: only the URL written to", "http://h:1/a", "http://h:1/c", {303, 404},
         {"HTTP/1.1 404 Not Found", "Content-Location: /d"}, {"http://h:1/a"}},
        {"a redirect followed, same origin", a, "http://h:1/c", {307, 200}, {"HTTP/1.1 200 OK"},
         {a, "http://h:1/c"}},
        {"a redirect followed to another origin, whose answer has no say over this one's entries", a,
         "http://g:1/c", {307, 200}, {"HTTP/1.1 200 OK", "Location: /d", "Content-Location: http://h:1/e"}, {a}},
        {"relative to the last answer's URL, the fragment dropped", a, a, {201},
         {"HTTP/1.1 201 Created", "Location: b#part", "Content-Location: ../c?q=1"},
         {a, "http://h:1/dir/b", "http://h:1/c?q=1"}},
        {"other origins: host, scheme, port", a, a, {200},
         {"HTTP/1.1 200 OK", "Location: http://g:1/x", "Content-Location: https://h:1/x"}, {a}},
        {"another port", a, a, {200}, {"HTTP/1.1 200 OK", "Location: http://h:2/x"}, {a}},
        {"the default port written out is the same origin", "http://h/a", "http://h/a", {200},
         {"HTTP/1.1 200 OK", "Location: http://h:80/x"}, {"http://h/a", "http://h:80/x"}},
        {"white space around the value", a, a, {204}, {"HTTP/1.1 204 No Content", "Location: \t/b \t"},
         {a, "http://h:1/b"}},
        {"a URL without a scheme, as libcurl reads it", "h:1/dir/a", "http://h:1/dir/a", {200},
         {"HTTP/1.1 200 OK", "Location: b"}, {"h:1/dir/a", "http://h:1/dir/a", "http://h:1/dir/b"}},
        {"a URL that cannot be read: itself only", "http://[bad/a", "http://[bad/a", {200},
         {"HTTP/1.1 200 OK", "Location: /b"}, {"http://[bad/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.stale, Http::Data::UrlsMadeStale(c.url, c.effective, c.codes, c.lines));
    }
    // An absolute value goes as the server spelled it as well as libcurl
    // reads it (a download may have been given either).
    const std::vector<std::string> spelled =
        Http::Data::UrlsMadeStale(a, a, {200}, {"HTTP/1.1 200 OK", "Content-Location: HTTP://H:1/x/./y"});
    // The URL serves as the key of an entry in the spelling the host used, so the server's own
    // spelling has to be in the list, capitals and "/./" included.
    EXPECT_NE(spelled.end(), std::find(spelled.begin(), spelled.end(), "HTTP://H:1/x/./y")) << Joined(spelled);
    // The URL written to leads the list here as well.
    EXPECT_EQ(a, spelled.front());
    // Three in all: the URL written to, the value as the server spelled it and the value as
    // libcurl reads it.
    EXPECT_EQ(3u, spelled.size()) << Joined(spelled);
}

// Body function for the options that stream the answer: it drops the bytes and returns the full
// length to say that all were taken.
uint32_t ZOPHTTP_CALL TakeBody(void*, const char*, uint32_t length) { return length; }

// After a write, through every request call: each call's write (answered
// 204) removes the stored answer of its URL, so the next download of it is
// the server's new answer; the GET calls leave it, and the next download is
// answered from the cache. By the time the host has the response (returned,
// or delivered to its completion function) the entry is gone.
TEST_F(HttpCaching, AfterAWriteThroughEveryRequestCall) {
    // The one slot for all asynchronous calls below, which works because each call is waited for
    // before the next begins.
    ResponseHandle delivered = nullptr;
    // The argument is evaluated first, so the request is already under way when the waiting
    // starts. The slot is cleared at the end and not at the beginning: a response delivered before
    // this function was entered is kept, and the next call finds the slot empty.
    auto wait = [&delivered](RequestId id) {
        EXPECT_NE(0u, id);
        EXPECT_TRUE(testsupport::PumpUntil([&delivered] { return delivered != nullptr; }));
        ResponseHandle response = delivered;
        delivered = nullptr;
        return response;
    };
    // Makes a new form for each call, since some calls take it over and others leave it to the
    // test to delete.
    auto form = [] {
        FormHandle made = zopCreateForm();
        zopFormAddValue(made, "field", "value");
        return made;
    };
    // Options without any setting, to show that the calls taking options treat the cache as the
    // plain ones do.
    OptionsHandle options = zopCreateOptions();
    // With these the answer's body goes to a function instead of into the response, a different
    // path on which the entry has to be removed just the same.
    OptionsHandle streaming = zopCreateOptions();
    ASSERT_EQ(1, zopOptionsSetFunction(streaming, ZOPOPT_BODY_FUNCTION, reinterpret_cast<ZopFunction>(TakeBody),
                                       nullptr));
    // The calls pass a length of 4, which leaves out the terminating zero.
    const char kData[] = "data";
    // One way to make a request. The writes flag decides both the status expected of it (204 or
    // 200) and what the following download has to find.
    struct Call {
        const char* what;
        bool writes;
        // Returns a finished response, which the loop below frees; asynchronous calls go through
        // wait to get there.
        std::function<ResponseHandle(const char* url)> run;
    };
    // Most functions capture by reference, which is sound because the list is used only inside
    // this test, while wait, form and the options still exist. A new request call belongs in this
    // list, with its writes flag set by the method it sends.
    const std::vector<Call> calls = {
        {"zopSyncGet", false, [](const char* url) { return zopSyncGet(url, nullptr); }},
        {"zopAsyncGet", false, [&](const char* url) { return wait(zopAsyncGet(url, nullptr, Deliver, &delivered)); }},
        {"zopSyncRequest GET", false, [](const char* url) { return zopSyncRequest("GET", url, nullptr, nullptr, 0); }},
        {"zopAsyncRequest GET", false,
         [&](const char* url) { return wait(zopAsyncRequest("GET", url, nullptr, nullptr, 0, Deliver, &delivered)); }},
        {"zopSyncPost", true, [&](const char* url) { return zopSyncPost(url, nullptr, kData, 4); }},
        {"zopAsyncPost", true,
         [&](const char* url) { return wait(zopAsyncPost(url, nullptr, kData, 4, Deliver, &delivered)); }},
        {"zopSyncRequest PUT", true, [&](const char* url) { return zopSyncRequest("PUT", url, nullptr, kData, 4); }},
        {"zopAsyncRequest DELETE", true,
         [&](const char* url) {
             return wait(zopAsyncRequest("DELETE", url, nullptr, nullptr, 0, Deliver, &delivered));
         }},
        {"zopSyncPostForm", true,
         [&](const char* url) {
             // A synchronous call leaves the form with the caller, so it is deleted here, after
             // the call has returned.
             FormHandle posted = form();
             ResponseHandle response = zopSyncPostForm(url, nullptr, posted);
             zopDeleteForm(posted);
             return response;
         }},
        {"zopAsyncPostForm, handed over", true,
         [&](const char* url) { return wait(zopAsyncPostForm(url, nullptr, form(), Deliver, &delivered, 1)); }},
        {"zopAsyncPostForm, lent", true,
         [&](const char* url) {
             // The last argument 0 says that the form is only lent. It has to outlive the request,
             // so it is deleted after wait has returned and not right after the call that starts
             // it.
             FormHandle lent = form();
             ResponseHandle response = wait(zopAsyncPostForm(url, nullptr, lent, Deliver, &delivered, 0));
             zopDeleteForm(lent);
             return response;
         }},
        {"zopSyncRequestWith PATCH", true,
         [&](const char* url) { return zopSyncRequestWith(options, "PATCH", url, nullptr, kData, 4); }},
        {"zopSyncRequestWith PUT, the body to a function", true,
         [&](const char* url) { return zopSyncRequestWith(streaming, "PUT", url, nullptr, kData, 4); }},
        {"zopAsyncRequestWith POST", true,
         [&](const char* url) {
             return wait(zopAsyncRequestWith(options, "POST", url, nullptr, kData, 4, Deliver, &delivered));
         }},
        {"zopSyncPostFormWith", true,
         [&](const char* url) {
             FormHandle posted = form();
             ResponseHandle response = zopSyncPostFormWith(options, url, nullptr, posted);
             zopDeleteForm(posted);
             return response;
         }},
        {"zopSyncPostFormWith, the body to a function", true,
         [&](const char* url) {
             FormHandle posted = form();
             ResponseHandle response = zopSyncPostFormWith(streaming, url, nullptr, posted);
             zopDeleteForm(posted);
             return response;
         }},
        {"zopAsyncPostFormWith", true,
         [&](const char* url) {
             // The last argument 1 hands the form over, which is why nothing here deletes it;
             // deleting it as well would free it twice.
             return wait(zopAsyncPostFormWith(options, url, nullptr, form(), Deliver, &delivered, 1));
         }},
    };
    // Long enough that the entry cannot expire during the test: a later request to the server can
    // then only mean that the entry was removed.
    const std::vector<std::string> kLong = {"Cache-Control: max-age=100000", "ETag: \"v1\""};
    // One cache serves all the calls here, unlike the table's one for each row; the entries stay
    // apart because each call has a resource name, and so a URL, of its own.
    cache = base + platform::PathSeparator() + "cache";
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    const std::string destination = base + platform::PathSeparator() + "out.bin";
    // Gives the cache result and the file's bytes as a pair, so that one comparison shows both
    // where the answer came from and which body it brought.
    auto download = [&destination](const std::string& url) {
        ResponseHandle response = zopSyncDownload(url.c_str(), nullptr, destination.c_str());
        const int result = zopGetHttpCacheResult(response);
        zopFreeHttp(response);
        return std::make_pair(result, testsupport::ReadFileBytes(destination).value_or("(none)"));
    };
    int index = 0;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        // The letter "w" keeps these names apart from the table's, which use "n".
        name = token + "w" + std::to_string(index++) + "x";
        testsupport::SetResource(name, "body", kLong);
        // The 204 carries no Location or Content-Location, so the removal seen below can only be
        // that of the URL written to.
        testsupport::SetWriteAnswer(name, "204", {});
        const std::string url = testsupport::ResourceUrl(name);
        // Fills the cache. The braces turn the constant into an int, so that both pairs have the
        // same type for the comparison.
        EXPECT_EQ(std::make_pair(int{ZOPHTTP_CACHE_STORED}, std::string("body")), download(url));
        // The server changes before the call under test, for the GET calls too; their later hit
        // with "body" shows that the entry was really used.
        testsupport::SetResource(name, "new body", kLong);
        ResponseHandle response = call.run(url.c_str());
        EXPECT_EQ(1, zopIsSuccess(response));
        // A GET is answered with the resource itself, a write with the answer set above.
        EXPECT_EQ(call.writes ? 204 : 200, zopGetHttpCode(response));
        zopFreeHttp(response);
        // The download and the call under test. The download below comes after this check and is
        // not in the number.
        EXPECT_EQ(2, testsupport::FetchCount(name));
        // Nothing is waited for between the response and this download. If an entry were removed
        // only some time after the response was handed out, the old body could still be served
        // here.
        if (call.writes)
            EXPECT_EQ(std::make_pair(int{ZOPHTTP_CACHE_STORED}, std::string("new body")), download(url));
        else
            EXPECT_EQ(std::make_pair(int{ZOPHTTP_CACHE_HIT}, std::string("body")), download(url));
    }
    // Deleted after the loop because several of the calls share them.
    zopDeleteOptions(options);
    zopDeleteOptions(streaming);
}

}  // namespace
