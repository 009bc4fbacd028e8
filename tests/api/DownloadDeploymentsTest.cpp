// Downloads through the exports in the deployments hosts really have: a
// cache directory given relative to a working directory that changes, long
// signed URLs, URLs that differ only in letter case, cache files damaged or
// tampered with behind the library's back, destinations that are the
// cache's own files. Every row checks the bytes the host gets, the status it
// is told and how many requests reached the server: no wrong byte is served
// and no file is lost.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "cache/CacheDatabase.h"
#include "cache/CacheFileName.h"
#include "platform/Platform.h"
#include "support/Downloads.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::FetchCount;
using testsupport::ResourceUrl;
using testsupport::SetResource;

using Outcome = testsupport::DownloadOutcome;

Outcome Download(bool async, const std::string& url, const std::string& path) {
    return testsupport::RunDownload(async, url, path);
}

// The body file the cache's row for url names ("" while there is none).
std::string BodyFileOf(const std::string& directory, const std::string& url) {
    // The row is read through a separate read-only connection, which never creates a missing
    // database. If opening, preparing or stepping fails, name stays empty, and the caller has to
    // check for that.
    sqlite3* db = nullptr;
    std::string name;
    if (sqlite3_open_v2((directory + platform::PathSeparator() + DatabaseFileName).c_str(), &db,
                        SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT Body FROM HttpCache WHERE key=?", -1, &statement, nullptr) == SQLITE_OK) {
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not
            // depend on url's buffer.
            sqlite3_bind_text(statement, 1, url.c_str(), -1, SQLITE_TRANSIENT);
            // A NULL Body column gives a null pointer, which must not reach std::string. The text
            // belongs to the statement, so it is copied into name before the statement is
            // finalized.
            if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
                name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        // This has to come before sqlite3_close, which refuses to close a connection that still
        // has an unfinalized statement. Finalizing a null statement, as after a failed prepare,
        // does nothing.
        sqlite3_finalize(statement);
    }
    // It runs after a failed open too, because SQLite usually hands out a handle even then, and
    // that handle must be released.
    sqlite3_close(db);
    // An empty name is returned as it is. With the directory put in front, a missing row would
    // look like a usable path.
    return name.empty() ? name : directory + platform::PathSeparator() + name;
}

// The rows' hooks reach the fixture's directories and URLs.
class DownloadDeployments : public ::testing::Test {
public:
    void SetUp() override {
        token = testsupport::UniqueToken();
        // The path is made absolute while the working directory is still the original one.
        // Everything In() builds from it therefore keeps its meaning when a row changes the
        // working directory.
        base = fs::absolute(fs::u8path("zop-deploy-" + token)).u8string();
        fs::create_directories(fs::u8path(base));
        start = fs::current_path();
        zopHttpStartup();
    }
    void TearDown() override {
        // The working directory may lie inside base at this point, and Windows does not remove a
        // directory that is in use as one. Later tests also expect to start from the original
        // place.
        fs::current_path(start);
        // The cache has to be closed before its directory is removed, since files still open can
        // block the removal on Windows.
        zopHttpShutdown();
        std::error_code ignored;
        fs::remove_all(fs::u8path(base), ignored);
    }
    std::string In(const std::string& name) const { return base + platform::PathSeparator() + name; }

    std::string token, base;
    fs::path start;
    // The row's body, and a URL stored beside it whose answer must stay its own.
    std::string body, partner;

    void NoWrongByteIsServedAndNoFileLost(bool async);
};

// Each row gets its own resource, cache directory and destination, then three downloads of one
// URL: the first stores the answer, the second meets whatever the between hook did, and the third
// shows that the cache is whole again. The server's fetch count, taken as a baseline before the
// first, tells a cached answer from a fetched one.
void DownloadDeployments::NoWrongByteIsServedAndNoFileLost(bool async) {
    struct Deployment {
        const char* what;
        // Before the first download: opens the cache (relative or not) and
        // may store something of its own; gives the URL to download.
        std::function<std::string(DownloadDeployments&, const std::string& cache, const std::string& url)> before;
        // Between the first download (which stores the answer) and the second.
        std::function<void(DownloadDeployments&, const std::string& cache, const std::string& url)> between;
        // The expected request count is derived from this value as well, so a new row needs
        // nothing else to state its outcome.
        int secondStatus;  // 304: served from the cache with no request; 200: fetched again
    };
    auto open = [](DownloadDeployments&, const std::string& cache, const std::string& url) {
        fs::create_directories(fs::u8path(cache));
        EXPECT_EQ(1, zopHttpSetCachePath(cache.c_str()));
        return url;
    };
    auto nothing = [](DownloadDeployments&, const std::string&, const std::string&) {};
    std::vector<Deployment> deployments = {
        {"an ordinary cache", open, nothing, 304},
        {"a relative cache directory, then another working directory",
         [](DownloadDeployments& test, const std::string& cache, const std::string& url) {
             fs::create_directories(fs::u8path(cache));
             fs::current_path(fs::u8path(test.base));
             // Only the last component is passed, for example "cache1", which names the right
             // directory just while the working directory is base. The between hook then moves to
             // a sibling directory where that name leads nowhere, so a 304 needs a path that was
             // resolved when the cache was set.
             EXPECT_EQ(1, zopHttpSetCachePath(fs::u8path(cache).filename().u8string().c_str()));
             return url;
         },
         [](DownloadDeployments& test, const std::string&, const std::string&) {
             fs::create_directories(fs::u8path(test.In("elsewhere")));
             fs::current_path(fs::u8path(test.In("elsewhere")));
         },
         304},
        {"a cache directory that does not exist yet",
         [](DownloadDeployments&, const std::string& cache, const std::string& url) {
             // Neither the cache directory nor the two levels below it have been created, so
             // setting the path must succeed with three directories missing.
             std::string deeper = cache + platform::PathSeparator() + "a" + platform::PathSeparator() + "b";
             EXPECT_EQ(1, zopHttpSetCachePath(deeper.c_str()));
             return url;
         },
         nothing, 304},
        {"a signed URL of 400 bytes",
         [open](DownloadDeployments& test, const std::string& cache, const std::string& url) {
             // The padding grows 16 bytes at a time, so the finished URL has between 400 and 415
             // bytes.
             std::string longUrl = url + "?X-Signature=";
             while (longUrl.size() < 400) longUrl += "0123456789abcdef";
             return open(test, cache, longUrl);
         },
         nothing, 304},
        {"another URL whose old-style body name differs only in letter case",
         [open](DownloadDeployments& test, const std::string& cache, const std::string& url) {
             // This call is made to open the cache; the URL it returns is dropped because the row
             // builds its own two.
             open(test, cache, url);
             // The URLs' last bytes are each the last of a group of three:
             // 'A' and '[' give the base64 characters 'B' and 'b', so the old
             // names differ in that letter's case alone (one file on Windows).
             std::string query = "?k=";
             while ((url.size() + query.size() + 1) % 3 != 0) query += 'x';
             // With a URL of 40 bytes, "?k=" gives 40 + 3 + 1 = 44, so one 'x' is added and the
             // last byte becomes the 45th, ending a group of three. 'A' is 0x41, whose low six
             // bits are 1, base64 'B'; '[' is 0x5B, whose low six bits are 27, base64 'b'. The top
             // two bits are equal, so the character before does not change.
             test.partner = url + query + "[";
             // The server routes by path: the partner is stored while the
             // resource has a body of its own.
             const std::string name = url.substr(url.rfind('/') + 1);
             SetResource(name, "the partner's body", {"Cache-Control: max-age=3600", "ETag: \"p\""});
             EXPECT_EQ(200, Download(false, test.partner, test.In("partner.bin")).status);
             // The row's own body goes back before its first download. From here on the server no
             // longer has the partner's text, so the partner check at the end of the round can be
             // met from the cache alone.
             SetResource(name, test.body, {"Cache-Control: max-age=3600", "ETag: \"v1\""});
             return url + query + "A";
         },
         nothing, 304},
        {"the body file cut short",
         open,
         [](DownloadDeployments&, const std::string& cache, const std::string& url) {
             std::string body = BodyFileOf(cache, url);
             // A fatal assertion inside a hook returns from the hook, not from the test, so the
             // round still goes on to its second download.
             ASSERT_FALSE(body.empty());
             // These ten bytes are a true prefix of the row's body, which begins "the stored body
             // of". The file is thus shortened without any byte being altered, and the row in the
             // database still names it.
             ASSERT_TRUE(testsupport::WriteFileBytes(body, "the stored"));
         },
         200},
        {"the body file removed",
         open,
         [](DownloadDeployments&, const std::string& cache, const std::string& url) {
             ASSERT_TRUE(platform::RemoveFile(BodyFileOf(cache, url).c_str()));
         },
         200},
#if !defined(_WIN32)
        {"a FIFO planted under the body file's name",
         open,
         [](DownloadDeployments&, const std::string& cache, const std::string& url) {
             std::string body = BodyFileOf(cache, url);
             // The name must be free before mkfifo can take it. An ordinary blocking open of a
             // FIFO for reading waits until a writer appears, and none ever does here, so the
             // download must get past it without hanging.
             ASSERT_EQ(0, unlink(body.c_str()));
             ASSERT_EQ(0, mkfifo(body.c_str(), 0600));
         },
         200},
#endif
        {"the database overwritten with random bytes",
         open,
         [](DownloadDeployments&, const std::string& cache, const std::string&) {
             // The library is shut down so that the database is not open while it is overwritten;
             // starting up and setting the path again makes it meet the damaged file at opening,
             // which must still succeed.
             zopHttpShutdown();
             // The fixed seed gives the same 8192 bytes on every run, so a failure can be
             // repeated.
             std::mt19937 random(7);
             std::string garbage(8192, '\0');
             for (char& c : garbage) c = static_cast<char>(random());
             ASSERT_TRUE(testsupport::WriteFileBytes(cache + platform::PathSeparator() + DatabaseFileName, garbage));
             zopHttpStartup();
             EXPECT_EQ(1, zopHttpSetCachePath(cache.c_str()));
         },
         200},
    };

    int round = 0;
    for (const Deployment& deployment : deployments) {
        SCOPED_TRACE(deployment.what);
        const std::string name = token + "r" + std::to_string(round) + "x";
        const std::string cache = In("cache" + std::to_string(round));
        const std::string destination = In("out" + std::to_string(round) + ".bin");
        ++round;
        // The resource's name is part of the body, so bytes from another row's answer cannot
        // compare equal.
        body = "the stored body of " + name + std::string(3000, '.');
        // The partner check below depends on this being empty in rows that store no partner.
        partner.clear();
        SetResource(name, body, {"Cache-Control: max-age=3600", "ETag: \"v1\""});
        const std::string url = deployment.before(*this, cache, ResourceUrl(name));
        // The baseline is taken after the before hook, which may already have fetched under this
        // name: the partner's URL differs in its query alone and counts for the same resource.
        const int requests = FetchCount(name);

        Outcome first = Download(async, url, destination);
        EXPECT_EQ(1, first.success);
        EXPECT_EQ(200, first.status);
        EXPECT_EQ(body, first.file);
        deployment.between(*this, cache, url);
        // Different bytes replace the first download's result, so the next comparison cannot pass
        // on what was left there.
        ASSERT_TRUE(testsupport::WriteFileBytes(destination, "what the host had before"));

        Outcome second = Download(async, url, destination);
        EXPECT_EQ(1, second.success);
        EXPECT_EQ(deployment.secondStatus, second.status);
        EXPECT_EQ(body, second.file) << "the host was handed wrong bytes";
        // The first download costs one request. The second adds none when it is answered 304 from
        // the cache, giving 1, and one more when it is fetched again, giving 2.
        const int fetched = deployment.secondStatus == 304 ? 1 : 2;
        EXPECT_EQ(requests + fetched, FetchCount(name));
        // Whatever happened, the cache holds the right answer again.
        Outcome third = Download(async, url, destination);
        EXPECT_EQ(304, third.status);
        EXPECT_EQ(body, third.file);
        EXPECT_EQ(requests + fetched, FetchCount(name)) << "the answer was not stored again";
        if (!partner.empty()) {
            Outcome other = Download(async, partner, In("partner.bin"));
            EXPECT_EQ(304, other.status);
            EXPECT_EQ("the partner's body", other.file) << "the partner was served another URL's body";
        }
        // The row may have moved the working directory and has left its cache open; both are reset
        // so that the next row starts like the first.
        fs::current_path(start);
        zopHttpShutdown();
        zopHttpStartup();
    }
}

TEST_F(DownloadDeployments, NoWrongByteIsServedAndNoFileLostSynchronously) { NoWrongByteIsServedAndNoFileLost(false); }

TEST_F(DownloadDeployments, NoWrongByteIsServedAndNoFileLostAsynchronously) { NoWrongByteIsServedAndNoFileLost(true); }

TEST_F(DownloadDeployments, ADestinationAmongTheCachesFilesFailsBeforeAnythingIsWritten) {
    const std::string cache = In("cache");
    fs::create_directories(fs::u8path(cache));
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    const std::string name = token + "c";
    const std::string body = "the stored body" + std::string(2000, '.');
    SetResource(name, body, {"Cache-Control: max-age=3600", "ETag: \"v1\""});
    const std::string url = ResourceUrl(name);
    // This download stores the answer, so that a row and a body file exist for the destinations
    // below to point at.
    ASSERT_EQ(200, Download(false, url, In("first.bin")).status);
    const std::string sep(1, platform::PathSeparator());
    const std::string database = cache + sep + DatabaseFileName, bodyFile = BodyFileOf(cache, url);
    ASSERT_FALSE(bodyFile.empty());

    struct Destination {
        const char* what;
        std::string path;
    };
    std::vector<Destination> destinations = {
        {"the database", database},
        {"the database, spelt through its parent", cache + sep + ".." + sep + "cache" + sep + DatabaseFileName},
        {"the database's journal, not there yet", database + "-journal"},
        {"the body file", bodyFile},
        {"a new temporary name", cache + sep + TemporaryFileName()},
        {"a new file of any name there", cache + sep + "host-file.bin"},
    };
    // Some file systems refuse hard links, in which case that destination is left out. The link's
    // path says nothing about the cache; what it shares with the body file is the file itself.
    std::error_code linkError;
    fs::create_hard_link(fs::u8path(bodyFile), fs::u8path(In("hard-link.bin")), linkError);
    if (!linkError) destinations.push_back({"a hard link made elsewhere to the body file", In("hard-link.bin")});
#if defined(_WIN32)
    std::string upper = database;
    // Upper case starts after the cache directory's own path, so the change is confined to the
    // separator and the file name.
    for (std::size_t i = cache.size(); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    destinations.push_back({"the database in other letter case", upper});
#else
    // Here the path lies outside the cache directory and leads into it when followed: this link
    // stands for the body file itself, the next one for the whole directory.
    ASSERT_EQ(0, symlink(bodyFile.c_str(), In("symlink.bin").c_str()));
    destinations.push_back({"a symbolic link elsewhere to the body file", In("symlink.bin")});
    ASSERT_EQ(0, symlink(cache.c_str(), In("cache-link").c_str()));
    destinations.push_back({"the database through a link to the directory", In("cache-link") + sep + DatabaseFileName});
#endif

    // The bytes are kept to show afterwards that the refused downloads changed nothing in the
    // database, not even through a destination that reaches it by another spelling.
    const std::optional<std::string> databaseBefore = testsupport::ReadFileBytes(database);
    const int requests = FetchCount(name);
    for (bool async : {false, true}) {
        for (const Destination& destination : destinations) {
            SCOPED_TRACE(std::string(destination.what) + (async ? ", asynchronous" : ", synchronous"));
            // A destination that does not exist yet reads as an empty optional, so the comparison
            // after the download also fails if the file was created.
            const std::optional<std::string> before = testsupport::ReadFileBytes(destination.path);
            Outcome outcome = Download(async, url, destination.path);
            EXPECT_EQ(0, outcome.success);
            // 23 is libcurl's write error, the code a host sees for a destination that cannot be
            // written.
            EXPECT_EQ(23, outcome.error);
            EXPECT_EQ(before, testsupport::ReadFileBytes(destination.path)) << "the file was written";
        }
    }
    EXPECT_EQ(requests, FetchCount(name)) << "a request was sent for a destination that cannot be written";
    EXPECT_EQ(databaseBefore, testsupport::ReadFileBytes(database));
    // The cache still answers.
    Outcome fresh = Download(false, url, In("after.bin"));
    // A 304 with the full body shows that the row and its body file both came through the refused
    // attempts.
    EXPECT_EQ(304, fresh.status);
    EXPECT_EQ(body, fresh.file);
}

}  // namespace
