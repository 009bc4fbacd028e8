#include "cache/CacheDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheFileName.h"
#include "cache/Freshness.h"
#include "cache/CacheTestSupport.h"
#include "platform/Platform.h"

namespace {

using namespace cachetest;
using Http::Base::HeaderLines;

// The explicit length is needed: built from the bare literal, the string would end at the embedded
// NUL after 10 bytes. 37 is also what Content-Length below announces, so keep the two together.
const std::string kBody = std::string("body bytes\0with a NUL\r\nand line ends\n", 37);
// Several values are awkward on purpose. Last-Modified has extra spaces after the colon, the ETag
// is weak and holds quotes and a space, and max-age is not the first directive. The 1994 Date also
// makes it visible whether the cache records that header or its own clock.
const HeaderLines kHeaders = {
    "HTTP/1.1 200 OK",
    "Date: Sun, 06 Nov 1994 08:49:37 GMT",
    "Last-Modified:   Sat, 05 Nov 1994 10:00:00 GMT",
    "ETag: W/\"v1 x\"",
    "Cache-Control: private, max-age=60",
    "Content-Length: 37",
};

// A sink that counts the Write calls it receives.
class CountingSink : public CurlStream::BufferWriter {
public:
    // Passes the bytes on to BufferWriter, so Contents(sink) can still be compared with the stored
    // body.
    std::size_t Write(const char* data, std::size_t size, std::size_t count) override {
        ++writes;
        return BufferWriter::Write(data, size, count);
    }
    // Not reset between copies, so one sink handed to several calls gives their total; zero at the
    // end of a test covers them all.
    int writes = 0;
};

// A sink whose file cannot be written: it takes nothing.
class RefusingSink : public CurlStream::CurlData {
public:
    // A return of 0 for a non-empty piece tells the copier that nothing was taken, as in libcurl's
    // write callbacks. CopyCachedBody has to look at this result to notice the failure.
    std::size_t Write(const char*, std::size_t, std::size_t) override { return 0; }
};

// Gives the tests their suite name; the cache member they share comes from CacheFixture.
class CacheDatabase : public CacheFixture {};

TEST_F(CacheDatabase, NothingWorksBeforeOpenOrAfterClose) {
    CacheDirectory directory("closed");
    Body body(kBody);
    CacheEntry entry;
    CountingSink sink;
    cache.Close();  // without Open: nothing happens
    EXPECT_FALSE(cache.IsEnabled());
    // A null directory fails here because the cache is closed. Once it is open the same call
    // returns true, as TheFirstDirectoryStaysUntilClose shows.
    EXPECT_FALSE(cache.Open(nullptr));
    EXPECT_FALSE(cache.IsEnabled());
    EXPECT_FALSE(cache.Store("http://x/", kHeaders, &body.writer, true));
    EXPECT_FALSE(cache.Lookup("http://x/", entry));
    EXPECT_FALSE(cache.CopyCachedBody("http://x/", &sink));

    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    EXPECT_TRUE(cache.IsEnabled());
    ASSERT_TRUE(cache.Store("http://x/", kHeaders, &body.writer, true));
    cache.Close();
    EXPECT_FALSE(cache.IsEnabled());
    EXPECT_FALSE(cache.Lookup("http://x/", entry));
    EXPECT_FALSE(cache.CopyCachedBody("http://x/", &sink));
    EXPECT_FALSE(cache.Store("http://x/", kHeaders, &body.writer, true));
    // The sink went into the copy before Open and the one after Close; neither may have touched
    // it.
    EXPECT_EQ(0, sink.writes);
    cache.Close();  // twice: nothing happens

    // Open again after Close (a shutdown and a new cache path) uses the data.
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    // Lookup needs the row and a non-empty body file, so success here means both survived the
    // Close.
    EXPECT_TRUE(cache.Lookup("http://x/", entry));
}

// Open on an open cache reports success without looking at its argument, so a true result does not
// mean that the directory just passed is the one in use.
TEST_F(CacheDatabase, TheFirstDirectoryStaysUntilClose) {
    CacheDirectory first("first"), second("second");
    ASSERT_TRUE(cache.Open(first.path.c_str()));
    EXPECT_TRUE(cache.Open(second.path.c_str()));
    EXPECT_TRUE(cache.Open(nullptr));
    Body body(kBody);
    ASSERT_TRUE(cache.Store("http://x/a", kHeaders, &body.writer, true));
    // Database and body file joined with the platform's separator.
    std::optional<std::string> name = RowOf(first, "http://x/a")["Body"];
    ASSERT_TRUE(name.has_value());
    // Sorted because the body file's name is generated, so its place relative to the database name
    // is not fixed. The comparison relies on Files() giving sorted names too.
    std::vector<std::string> expected = {DatabaseFileName, *name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, first.Files());
    // Not even an empty database may appear in the directory that was ignored.
    EXPECT_TRUE(second.Files().empty());
    EXPECT_EQ(kBody, ReadFile(first.BodyOf("http://x/a")));
}

TEST_F(CacheDatabase, StoredTextsLieInTheRowByteForByte) {
    CacheDirectory directory("texts");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    // A key with quotes and SQL in it, and UTF-8: bound, never part of the SQL text.
    const std::string key = "http://h\xC3\xA9.example/p?q='x'; DROP TABLE HttpCache; --&r=\"1\"#frag";
    Body body(kBody);
    ASSERT_TRUE(cache.Store(key.c_str(), kHeaders, &body.writer, true));
    std::int64_t after = platform::CurrentTime();

    Row row = RowOf(directory, key);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(key, row["key"]);
    EXPECT_EQ("Sat, 05 Nov 1994 10:00:00 GMT", row["LastModified"]);
    EXPECT_EQ("W/\"v1 x\"", row["ETag"]);
    EXPECT_EQ("60", row["MaxAge"]);
    // A body file name of the library's own form, made for this key.
    ASSERT_TRUE(row["Body"].has_value());
    EXPECT_TRUE(IsOwnBodyFileName(*row["Body"])) << *row["Body"];
    EXPECT_TRUE(IsBodyFileNameOf(*row["Body"], key));
    EXPECT_EQ(kBody.size(), std::stoul(*RowOf(directory, key, "ZopEntry")["Length"]));
    // Date: the arrival less the age the answer had on arrival, here all
    // the time since its Date line (1994): stale on arrival.
    EXPECT_EQ("784111777", row["Date"]);
    EXPECT_EQ(kBody, ReadFile(directory.BodyOf(key)));

    CacheEntry entry;
    ASSERT_TRUE(cache.Lookup(key.c_str(), entry));
    ASSERT_NE(nullptr, entry.Find(ETagColumn));
    EXPECT_EQ("W/\"v1 x\"", *entry.Find(ETagColumn));
    EXPECT_EQ(*row["Date"], *entry.Find(DateColumn));
    EXPECT_FALSE(IsFresh(entry, after));
    EXPECT_EQ(1u, Query(directory.Database(), "SELECT * FROM HttpCache").size());

    // Without Date and Age it arrived new: Date is the arrival.
    const HeaderLines undated = {"HTTP/1.1 200 OK", "ETag: \"u\"", "Cache-Control: max-age=60"};
    std::int64_t before = platform::CurrentTime();
    ASSERT_TRUE(cache.Store("http://x/undated", undated, &body.writer, true));
    after = platform::CurrentTime();
    Row undatedRow = RowOf(directory, "http://x/undated");
    ASSERT_TRUE(undatedRow["Date"].has_value());
    EXPECT_LE(before, std::stoll(*undatedRow["Date"]));
    EXPECT_GE(after, std::stoll(*undatedRow["Date"]));
    CacheEntry undatedEntry;
    ASSERT_TRUE(cache.Lookup("http://x/undated", undatedEntry));
    EXPECT_TRUE(IsFresh(undatedEntry, after));

    // Without max-age the insert takes the lifetime from Expires minus Date.
    const HeaderLines expiring = {"HTTP/1.1 200 OK", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                                  "Expires: Sun, 06 Nov 1994 09:49:37 GMT"};
    ASSERT_TRUE(cache.Store("http://x/expiring", expiring, &body.writer, true));
    Row expiringRow = RowOf(directory, "http://x/expiring");
    EXPECT_EQ("3600", expiringRow["MaxAge"]);
    EXPECT_EQ(std::nullopt, expiringRow["LastModified"]);
    EXPECT_EQ(std::nullopt, expiringRow["ETag"]);
}

// Follows one key through confirmations (304, last argument false) and replacements (200, last
// argument true). A confirmation keeps the body file and any lifetime it does not mention; a
// replacement carries nothing over.
TEST_F(CacheDatabase, StoringAgainUpdatesTheRowAndRefreshesItsDate) {
    CacheDirectory directory("update");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const char key[] = "http://x/update";
    Body first("first body");
    ASSERT_TRUE(cache.Store(key, kHeaders, &first.writer, true));
    // As if the row had been written long ago.
    Query(directory.Database(), "UPDATE HttpCache SET Date='1000'");

    // A 304 that carries only an ETag and a new max-age: the row follows it,
    // the body file stays.
    Body none("");
    std::int64_t before = platform::CurrentTime();
    ASSERT_TRUE(cache.Store(key, {"HTTP/1.1 304 Not Modified", "ETag: \"v2\"", "Cache-Control: max-age=120"},
                            &none.writer, false));
    Row row = RowOf(directory, key);
    // Validators are not merged: the 304 named no Last-Modified, so the stored one is cleared,
    // whereas a missing lifetime is kept further down.
    EXPECT_EQ(std::nullopt, row["LastModified"]);
    EXPECT_EQ("\"v2\"", row["ETag"]);
    EXPECT_EQ("120", row["MaxAge"]);
    ASSERT_TRUE(row["Date"].has_value());
    EXPECT_LE(before, std::stoll(*row["Date"])) << "the update did not refresh Date";
    EXPECT_EQ("first body", ReadFile(directory.BodyOf(key)));
    CacheEntry entry;
    ASSERT_TRUE(cache.Lookup(key, entry));
    // With Date still at 1000, an entry living 120 seconds would have expired long ago, so
    // freshness here depends on the refreshed Date.
    EXPECT_TRUE(IsFresh(entry, platform::CurrentTime())) << "a confirmed entry counts from the confirmation";

    // A 304 that carries no lifetime keeps the one stored; one that carries
    // Expires and Date takes their difference, as an insert does.
    ASSERT_TRUE(cache.Store(key, {"HTTP/1.1 304 Not Modified", "ETag: \"v2\""}, &none.writer, false));
    EXPECT_EQ("120", RowOf(directory, key)["MaxAge"]);
    ASSERT_TRUE(cache.Store(key,
                            {"HTTP/1.1 304 Not Modified", "ETag: \"v2\"", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                             "Expires: Sun, 06 Nov 1994 08:59:37 GMT"},
                            &none.writer, false));
    // 08:49:37 to 08:59:37 is ten minutes, so 600 replaces the 120 kept by the previous 304.
    EXPECT_EQ("600", RowOf(directory, key)["MaxAge"]);

    // A new answer takes its lifetime as an insert does, from Expires too;
    // its body goes into a new file and the old one is removed.
    const std::string firstFile = directory.BodyOf(key);
    Body third("third");
    ASSERT_TRUE(cache.Store(key,
                            {"HTTP/1.1 200 OK", "Cache-Control: public", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                             "Expires: Sun, 06 Nov 1994 09:49:37 GMT"},
                            &third.writer, true));
    row = RowOf(directory, key);
    EXPECT_EQ(std::nullopt, row["ETag"]);
    EXPECT_EQ("3600", row["MaxAge"]);
    // A new answer without any lifetime has none: it replaces the old one whole.
    Body fourth("fourth");
    ASSERT_TRUE(cache.Store(key, {"HTTP/1.1 200 OK", "ETag: \"v4\""}, &fourth.writer, true));
    // Contrast with the 304 without a lifetime above, which kept 120: here the earlier 3600 must
    // not survive.
    EXPECT_EQ(std::nullopt, RowOf(directory, key)["MaxAge"]);
    Body thirdAgain("third");
    ASSERT_TRUE(cache.Store(key,
                            {"HTTP/1.1 200 OK", "Cache-Control: public", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                             "Expires: Sun, 06 Nov 1994 09:49:37 GMT"},
                            &thirdAgain.writer, true));
    EXPECT_EQ("third", ReadFile(directory.BodyOf(key)));
    // firstFile was read before the first replacement. The row has since moved to other names, so
    // the old path has to be empty of any file.
    EXPECT_EQ(std::nullopt, ReadFile(firstFile)) << "the replaced body file stays";
    // Three replacements took place, so a body file left behind by any of them would raise this
    // count.
    EXPECT_EQ(2u, directory.Files().size()) << "more than the database and one body file";
    EXPECT_EQ(1u, Query(directory.Database(), "SELECT * FROM HttpCache").size());
}

TEST_F(CacheDatabase, TheRecordSaysWhetherAStaleAnswerMustBeConfirmed) {
    CacheDirectory directory("revalidate");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const char key[] = "http://x/revalidate";
    auto recorded = [this, key]() {
        CacheEntry entry;
        EXPECT_TRUE(cache.Lookup(key, entry));
        const std::string* text = entry.Find(MustRevalidateRecord);
        return text != nullptr ? *text : std::string("(none)");
    };
    Body body("body"), none("");
    ASSERT_TRUE(cache.Store(key, {"HTTP/1.1 200 OK", "ETag: \"a\"", "Cache-Control: max-age=60, Must-Revalidate"},
                            &body.writer, true));
    EXPECT_EQ("1", recorded());
    // A 304 without Cache-Control keeps it; one with Cache-Control replaces it.
    ASSERT_TRUE(cache.Store(key, {"HTTP/1.1 304 Not Modified", "ETag: \"a\""}, &none.writer, false));
    EXPECT_EQ("1", recorded());
    ASSERT_TRUE(cache.Store(key, {"HTTP/1.1 304 Not Modified", "ETag: \"a\"", "Cache-Control: max-age=60"},
                            &none.writer, false));
    EXPECT_EQ("0", recorded());
    ASSERT_TRUE(cache.Store(key, {"HTTP/1.1 200 OK", "ETag: \"b\"", "Cache-Control: max-age=60",
                                  "Cache-Control: must-revalidate"},
                            &body.writer, true));
    EXPECT_EQ("1", recorded());
    // A row another program switched to another body has no record for it.
    Query(directory.Database(), "UPDATE HttpCache SET Body='aHR0cDovL3gvcmV2YWxpZGF0ZQ=='");
    WriteFile(directory.File("aHR0cDovL3gvcmV2YWxpZGF0ZQ=="), "other");
    EXPECT_EQ("(none)", recorded());
}

// Refusal must leave no trace: neither a row nor a body file. The directives win over an ETag or a
// max-age in the same answer, and match without regard to case ("No-Store"). A Date alone gives
// neither a validator nor a lifetime, so there would be nothing to reuse the entry by.
TEST_F(CacheDatabase, WhatIsNotStored) {
    CacheDirectory directory("refused");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    Body body(kBody);
    struct Case {
        const char* key;
        HeaderLines headers;
    } cases[] = {
        {"http://x/no-cache", {"HTTP/1.1 200 OK", "ETag: \"a\"", "Cache-Control: no-cache"}},
        {"http://x/no-store", {"HTTP/1.1 200 OK", "ETag: \"a\"", "Cache-Control: max-age=60, No-Store"}},
        {"http://x/date-only", {"HTTP/1.1 200 OK", "Date: Sun, 06 Nov 1994 08:49:37 GMT"}},
        {"http://x/nothing", {}},
    };
    for (const Case& c : cases) EXPECT_FALSE(cache.Store(c.key, c.headers, &body.writer, true)) << c.key;
    EXPECT_FALSE(cache.Store("http://x/no-buffer", kHeaders, static_cast<const CurlStream::BufferWriter*>(nullptr), true));
    EXPECT_FALSE(cache.Store("", kHeaders, &body.writer, true));
    EXPECT_FALSE(cache.Store(nullptr, kHeaders, &body.writer, true));
    EXPECT_TRUE(Query(directory.Database(), "SELECT * FROM HttpCache").empty());
    // Open itself makes the database file, so that name is expected even though nothing was
    // stored.
    EXPECT_EQ(std::vector<std::string>{DatabaseFileName}, directory.Files());
}

TEST_F(CacheDatabase, ARowWithoutAUsableBodyIsNotFound) {
    CacheDirectory directory("bodyless");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    Body body(kBody);
    CountingSink sink;

    // Stored without a body: the row exists, no file; the entry is filled all the same.
    ASSERT_TRUE(cache.Store("http://x/new", kHeaders, &body.writer, false));
    EXPECT_FALSE(RowOf(directory, "http://x/new").empty());
    EXPECT_EQ(std::nullopt, ReadFile(directory.BodyOf("http://x/new")));
    CacheEntry entry;
    EXPECT_FALSE(cache.Lookup("http://x/new", entry));
    // Callers must go by Lookup's result: a filled entry does not mean that there is a body to
    // serve.
    EXPECT_FALSE(entry.IsEmpty());
    EXPECT_FALSE(cache.CopyCachedBody("http://x/new", &sink));

    // A body file deleted, then one emptied.
    ASSERT_TRUE(cache.Store("http://x/gone", kHeaders, &body.writer, true));
    ASSERT_TRUE(platform::RemoveFile(directory.BodyOf("http://x/gone").c_str()));
    EXPECT_FALSE(cache.Lookup("http://x/gone", entry));
    EXPECT_FALSE(cache.CopyCachedBody("http://x/gone", &sink));
    // An empty file is treated like a missing one, although the row is intact.
    WriteFile(directory.BodyOf("http://x/gone"), "");
    EXPECT_FALSE(cache.Lookup("http://x/gone", entry));
    EXPECT_FALSE(cache.CopyCachedBody("http://x/gone", &sink));

    // No row at all, an empty key.
    CacheEntry none;
    EXPECT_FALSE(cache.Lookup("http://x/never", none));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_FALSE(cache.CopyCachedBody("http://x/never", &sink));
    EXPECT_FALSE(cache.Lookup("", none));
    EXPECT_FALSE(cache.CopyCachedBody("", &sink));
    EXPECT_EQ(0, sink.writes) << "the sink received something";
}

TEST_F(CacheDatabase, TheBodyReachesTheSinkInBoundedPieces) {
    CacheDirectory directory("copy");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    // Two full pieces and 7 bytes over, so the copy takes three writes, the last one short.
    std::string large(2 * CacheBodyFile::kCopyPiece + 7, '\0');
    // i * 131 alone repeats every 256 bytes; adding i / 977 shifts the pattern along the body, so
    // pieces that were swapped or repeated would show up in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + i / 977);
    Body body(large);
    ASSERT_TRUE(cache.Store("http://x/large", kHeaders, &body.writer, true));

    CountingSink sink;
    ASSERT_TRUE(cache.CopyCachedBody("http://x/large", &sink));
    EXPECT_EQ(3, sink.writes);
    EXPECT_EQ(large, Contents(sink));
    CountingSink small;
    Body shortBody("short");
    ASSERT_TRUE(cache.Store("http://x/short", kHeaders, &shortBody.writer, true));
    ASSERT_TRUE(cache.CopyCachedBody("http://x/short", &small));
    EXPECT_EQ(1, small.writes);
    // The same key was copied successfully above, so the refusal comes from the null sink.
    EXPECT_FALSE(cache.CopyCachedBody("http://x/large", nullptr));

    // A sink that takes nothing (its file cannot be written) is no copy.
    RefusingSink refusing;
    EXPECT_FALSE(cache.CopyCachedBody("http://x/large", &refusing));
    // Nor is a body whose buffer cannot be allocated.
    CountingSink starved;
    platform::InjectFault(platform::FaultPoint::Allocation, 0, 1);
    EXPECT_FALSE(cache.CopyCachedBody("http://x/large", &starved));
    // The buffer has to be obtained before the first write, so a failed allocation leaves the sink
    // untouched instead of half filled.
    EXPECT_EQ(0, starved.writes);
}

TEST_F(CacheDatabase, ADatabaseOfAnEarlierRunIsUsedAsItIs) {
    CacheDirectory directory("earlier");
    // Made as an earlier version made it: the same table, times in 32 bits.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(directory.Database().c_str(), &db));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                          "CREATE TABLE HttpCache(key VARCHAR(256) UNIQUE, LastModified "
                                          "VARCHAR(256), ETag VARCHAR(256), MaxAge VARCHAR(256), Date "
                                          "VARCHAR(256), Body VARCHAR(256));"
                                          "INSERT INTO HttpCache VALUES('http://x/old', NULL, '\"e\"', "
                                          "'60, must-revalidate', '1700000000', 'aHR0cDovL3gvb2xk');",
                                          nullptr, nullptr, nullptr));
        // Closed before the cache opens the same file, so the test's own connection holds nothing
        // on it.
        sqlite3_close(db);
    }
    WriteFile(directory.BodyOf("http://x/old"), "old body");
    // Checks the name written by hand into the row above: it must be what EncodeFileName makes of
    // this key.
    ASSERT_EQ("aHR0cDovL3gvb2xk", EncodeFileName("http://x/old"));

    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    CacheEntry entry;
    ASSERT_TRUE(cache.Lookup("http://x/old", entry));
    EXPECT_EQ(nullptr, entry.Find(LastModifiedColumn));
    EXPECT_EQ("1700000000", *entry.Find(DateColumn));
    // The lifetime is read from the front of "60, must-revalidate". At 1700000059 the entry is 59
    // seconds old and fresh; at 60 seconds it is not, so the limit itself is excluded.
    EXPECT_TRUE(IsFresh(entry, 1700000059));
    EXPECT_FALSE(IsFresh(entry, 1700000060));
    CountingSink sink;
    ASSERT_TRUE(cache.CopyCachedBody("http://x/old", &sink));
    EXPECT_EQ("old body", Contents(sink));
    EXPECT_EQ(1u, Query(directory.Database(), "SELECT * FROM HttpCache").size()) << "the table was made anew";
}

TEST_F(CacheDatabase, AMissingDirectoryIsCreatedWithItsParents) {
    CacheDirectory parent("missing");
    // Two levels that the test does not make itself, so creating just the last one would not be
    // enough.
    const std::string missing = parent.File("not") + platform::PathSeparator() + "there";
    ASSERT_TRUE(cache.Open(missing.c_str()));
    EXPECT_TRUE(cache.IsEnabled());
    Body body(kBody);
    EXPECT_TRUE(cache.Store("http://x/a", kHeaders, &body.writer, true));
    CacheEntry entry;
    EXPECT_TRUE(cache.Lookup("http://x/a", entry));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(missing + platform::PathSeparator() +
                                                                DatabaseFileName)));
}

TEST_F(CacheDatabase, ADirectoryThatCannotBeHadLeavesTheCacheClosed) {
    CacheDirectory parent("refused");
    // A file where the directory should be, and one in the way of a parent.
    WriteFile(parent.File("file"), "not a directory");
    // The empty path, a path that is a file, and a path whose parent is a file.
    const std::string cases[] = {"", parent.File("file"),
                                 parent.File("file") + platform::PathSeparator() + "below"};
    for (const std::string& directory : cases) {
        EXPECT_FALSE(cache.Open(directory.c_str())) << "'" << directory << "'";
        EXPECT_FALSE(cache.IsEnabled()) << "'" << directory << "'";
    }
    // The first good directory is still taken.
    CacheDirectory good("good");
    // The same cache object went through the three failures. A failed Open must leave it fully
    // closed, since an open cache would ignore this directory and still return true.
    ASSERT_TRUE(cache.Open(good.path.c_str()));
    Body body(kBody);
    EXPECT_TRUE(cache.Store("http://x/a", kHeaders, &body.writer, true));
}

TEST_F(CacheDatabase, AFileThatIsNoDatabaseIsSetAsideForANewOne) {
    CacheDirectory directory("garbage");
    // These bytes lack SQLite's file header. SQLite reads a file lazily, so sqlite3_open alone
    // does not report this; the damage shows at the first real access.
    WriteFile(directory.Database(), std::string(4096, 'x'));
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    Body body(kBody);
    EXPECT_TRUE(cache.Store("http://x/a", kHeaders, &body.writer, true));
    CacheEntry entry;
    EXPECT_TRUE(cache.Lookup("http://x/a", entry));
    // The damaged file is kept as it was, under a name of its own.
    std::vector<std::string> aside;
    // The directory now also holds the new database and a body file, so the names are filtered;
    // rfind with position 0 tests for the prefix only.
    for (const std::string& name : directory.Files())
        if (name.rfind("httpCache-damaged-", 0) == 0) aside.push_back(name);
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(std::string(4096, 'x'), ReadFile(directory.File(aside[0]))) << "the file was changed";
}

}  // namespace
