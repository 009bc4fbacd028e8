// What the cache serves is what was stored for the key asked, whatever
// happened to the directory meanwhile: rows and body files tampered with or
// damaged, names that meet ignoring letter case, long URLs, a working
// directory that changes, another connection holding the database's lock.
#include "cache/CacheDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/CacheFileName.h"
#include "cache/CacheTestSupport.h"
#include "platform/Platform.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace cachetest;
using Http::Base::HeaderLines;

const HeaderLines kFresh = {"HTTP/1.1 200 OK", "ETag: \"e\"", "Cache-Control: max-age=3600"};

// The body the cache serves for key, or nothing.
std::optional<std::string> Served(CacheDatabase& cache, const std::string& key) {
    CacheEntry entry;
    if (!cache.Lookup(key.c_str(), entry)) return std::nullopt;
    CurlStream::BufferWriter sink;
    if (!cache.CopyCachedBody(key.c_str(), &sink)) return std::nullopt;
    return Contents(sink);
}

void Store(CacheDatabase& cache, const std::string& key, const std::string& bytes) {
    Body body(bytes);
    ASSERT_TRUE(cache.Store(key.c_str(), kFresh, &body.writer, true)) << key;
}

// Runs statements on the database with a connection of the test's own.
void Execute(const CacheDirectory& directory, const std::string& sql) { RunStatements(directory.Database(), sql); }

// The SQL text of a string literal.
std::string Literal(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

class CacheIntegrity : public CacheFixture {
protected:
    void TearDown() override {
        CacheDatabase::SetBusyTimeoutForTesting(0);
        CacheFixture::TearDown();
    }
};

TEST_F(CacheIntegrity, ARowOrBodyTamperedWithIsNotServed) {
    CacheDirectory directory("tampered");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const std::string key = "http://x/tampered", other = "http://x/other";
    const std::string bytes = "the body stored for this key";
    struct Case {
        const char* what;
        std::function<void()> tamper;
        bool served;
    } cases[] = {
        {"nothing changed", [] {}, true},
        {"the row names another key's body file",
         [&] {
             Execute(directory, "UPDATE HttpCache SET Body=(SELECT Body FROM HttpCache WHERE key=" +
                                    Literal(other) + ") WHERE key=" + Literal(key));
         },
         false},
        {"the row names a file outside the directory",
         [&] { Execute(directory, "UPDATE HttpCache SET Body='../escape' WHERE key=" + Literal(key)); }, false},
        {"the row names no file at all",
         [&] { Execute(directory, "UPDATE HttpCache SET Body=NULL WHERE key=" + Literal(key)); }, false},
        {"the body file cut short", [&] { WriteFile(directory.BodyOf(key), bytes.substr(0, 10)); }, false},
        {"the body file grown", [&] { WriteFile(directory.BodyOf(key), bytes + " and more"); }, false},
        {"the body file emptied", [&] { WriteFile(directory.BodyOf(key), ""); }, false},
        {"the body file replaced by a directory",
         [&] {
             std::filesystem::remove(std::filesystem::u8path(directory.BodyOf(key)));
             std::filesystem::create_directory(std::filesystem::u8path(directory.BodyOf(key)));
         },
         false},
        // A row some other program wrote for its own body keeps no length:
        // any body it names is served as it is.
        {"the length record removed, the body rewritten at another length",
         [&] {
             Execute(directory, "DELETE FROM ZopEntry WHERE key=" + Literal(key));
             WriteFile(directory.BodyOf(key), "rewritten by another program");
         },
         true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(std::filesystem::u8path(directory.BodyOf(key)));
        Store(cache, key, bytes);
        Store(cache, other, "another key's body");
        c.tamper();
        std::optional<std::string> served = Served(cache, key);
        EXPECT_EQ(c.served, served.has_value()) << c.what;
        if (served) {
            EXPECT_EQ(ReadFile(directory.BodyOf(key)), served) << c.what;
        }
        EXPECT_EQ("another key's body", Served(cache, other)) << c.what;
    }
}

#if !defined(_WIN32)
TEST_F(CacheIntegrity, AFifoOrLinkUnderABodysNameCountsAsAbsentWithoutBlocking) {
    CacheDirectory directory("planted");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const std::string key = "http://x/planted";
    WriteFile(directory.File("elsewhere"), "a file elsewhere");
    for (const char* kind : {"fifo", "symlink"}) {
        Store(cache, key, "stored body");
        const std::string body = directory.BodyOf(key);
        ASSERT_EQ(0, unlink(body.c_str()));
        if (std::string(kind) == "fifo")
            ASSERT_EQ(0, mkfifo(body.c_str(), 0600));
        else
            // An absolute target: a link's relative target is read from the
            // link's own directory.
            ASSERT_EQ(0, symlink(std::filesystem::absolute(directory.File("elsewhere")).c_str(), body.c_str()));
        // Opening a FIFO for reading blocks until a writer comes: a lookup
        // that did would never return.
        EXPECT_EQ(std::nullopt, Served(cache, key)) << kind;
        ASSERT_EQ(0, unlink(body.c_str()));
    }
}
#endif

TEST_F(CacheIntegrity, RandomDamageToTheDatabaseNeverServesAnotherKeysBody) {
    CacheDirectory directory("damage");
    constexpr int kKeys = 60, kRounds = 40;
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    for (int i = 0; i < kKeys; ++i)
        Store(cache, "http://x/damage/" + std::to_string(i), "body of key " + std::to_string(i));
    cache.Close();
    const std::optional<std::string> intact = ReadFile(directory.Database());
    ASSERT_TRUE(intact.has_value());

    std::mt19937 random(20261224);
    int served = 0, setAside = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Random bytes over a few places of the file, the header now and then.
        std::string file = *intact;
        for (int hit = 0; hit < 4; ++hit) {
            std::size_t at = round % 5 == 0 && hit == 0 ? random() % 100 : random() % file.size();
            for (std::size_t i = at; i < at + 16 && i < file.size(); ++i) file[i] = static_cast<char>(random());
        }
        WriteFile(directory.Database(), file);

        ASSERT_TRUE(cache.Open(directory.path.c_str())) << "round " << round << ": no cache after damage";
        for (int i = 0; i < kKeys; ++i) {
            std::optional<std::string> body = Served(cache, "http://x/damage/" + std::to_string(i));
            if (!body) continue;
            ++served;
            ASSERT_EQ("body of key " + std::to_string(i), *body) << "round " << round;
        }
        // A store still works, whatever the damage was.
        Store(cache, "http://x/after", "after " + std::to_string(round));
        EXPECT_EQ("after " + std::to_string(round), Served(cache, "http://x/after")) << "round " << round;
        cache.Close();
    }
    for (const std::string& name : directory.Files())
        if (name.rfind("httpCache-damaged-", 0) == 0) ++setAside;
    RecordProperty("served", served);
    RecordProperty("setAside", setAside);
    EXPECT_GT(served, 0);
    EXPECT_GT(setAside, 0) << "no round damaged the database enough to set it aside";
}

TEST_F(CacheIntegrity, KeysWhoseOldNamesMeetIgnoringCaseKeepTheirOwnBodies) {
    CacheDirectory directory("case");
    // Two keys whose EncodeFileName names differ only in letter case: the
    // last byte of a group of three gives one character of its own, and
    // bytes 0x41 ('A') and 0x5B ('[') give 'B' and 'b'.
    const std::string a = "http://x/?q=abA", b = "http://x/?q=ab[";
    ASSERT_NE(EncodeFileName(a), EncodeFileName(b));
    ASSERT_EQ(EncodeFileName(a).substr(0, 19), EncodeFileName(b).substr(0, 19));
    ASSERT_EQ('B', EncodeFileName(a)[19]);
    ASSERT_EQ('b', EncodeFileName(b)[19]);

    // a's row as an earlier version wrote it, under its old name.
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    cache.Close();
    Execute(directory, "INSERT INTO HttpCache VALUES(" + Literal(a) + ", NULL, '\"e\"', '3600', '" +
                           std::to_string(platform::CurrentTime()) + "', " + Literal(EncodeFileName(a)) + ")");
    WriteFile(directory.File(EncodeFileName(a)), "body of a");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    Store(cache, b, "body of b");
    EXPECT_EQ("body of a", Served(cache, a));
    EXPECT_EQ("body of b", Served(cache, b));
    // a stored anew gets a name of the own form, and its old file goes.
    Store(cache, a, "new body of a");
    EXPECT_EQ("new body of a", Served(cache, a));
    EXPECT_EQ("body of b", Served(cache, b));
    EXPECT_TRUE(IsOwnBodyFileName(*RowOf(directory, a)["Body"]));
}

TEST_F(CacheIntegrity, LongUrlsAreCached) {
    CacheDirectory directory("long");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    for (std::size_t length : {189u, 190u, 300u, 2000u, 8000u}) {
        std::string key = "http://x/signed?";
        while (key.size() < length) key += "X-Amz-Signature=0123456789abcdef&";
        key.resize(length);
        Store(cache, key, "body of a URL of " + std::to_string(length) + " bytes");
        EXPECT_EQ("body of a URL of " + std::to_string(length) + " bytes", Served(cache, key)) << length;
    }
}

TEST_F(CacheIntegrity, ARelativeDirectoryStaysWhereItWasWhenTheWorkingDirectoryChanges) {
    CacheDirectory directory("relative");
    CacheDirectory elsewhere("elsewhere");
    const std::filesystem::path start = std::filesystem::current_path();
    ASSERT_TRUE(cache.Open(directory.path.c_str()));  // relative to the working directory
    Store(cache, "http://x/rel", "version one");
    std::filesystem::current_path(std::filesystem::u8path(elsewhere.path));
    // Were the body paths joined to the relative text, the new body would
    // land in elsewhere/ and the row in directory/ would name it.
    Store(cache, "http://x/rel", "version two");
    std::optional<std::string> served = Served(cache, "http://x/rel");
    std::filesystem::current_path(start);
    EXPECT_EQ("version two", served);
    EXPECT_EQ("version two", ReadFile(directory.BodyOf("http://x/rel")));
    EXPECT_TRUE(elsewhere.Files().empty());
}

TEST_F(CacheIntegrity, AnotherConnectionsLockIsWaitedFor) {
    CacheDirectory directory("busy");
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const std::string key = "http://x/busy";
    Store(cache, key, "version one");
    const std::string firstFile = directory.BodyOf(key);

    // Holds the write lock for `milliseconds` from another connection.
    auto holdLock = [&directory](int milliseconds) {
        return std::thread([&directory, milliseconds] {
            sqlite3* db = nullptr;
            sqlite3_open(directory.Database().c_str(), &db);
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
    };
    // Held for a while: the store waits and succeeds.
    std::thread holder = holdLock(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Store(cache, key, "version two");
    holder.join();
    EXPECT_EQ("version two", Served(cache, key));

    // Held past the busy timeout: the store fails, and the row, its body and
    // the directory are as they were.
    cache.Close();
    CacheDatabase::SetBusyTimeoutForTesting(100);
    ASSERT_TRUE(cache.Open(directory.path.c_str()));
    const std::vector<std::string> before = directory.Files();
    holder = holdLock(600);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Body three("version three");
    EXPECT_FALSE(cache.Store(key.c_str(), kFresh, &three.writer, true));
    holder.join();
    EXPECT_EQ("version two", Served(cache, key));
    EXPECT_EQ(before, directory.Files()) << "the failed store left a file behind";
}

#if !defined(_WIN32)
TEST_F(CacheIntegrity, ProcessesOpeningANewDirectoryAtOnceAllGetTheTable) {
    constexpr int kRounds = 60, kProcesses = 3;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        CacheDirectory directory("race-" + std::to_string(round));
        cache.Close();
        int start[2];
        ASSERT_EQ(0, pipe(start));
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t child = fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                close(start[1]);
                char byte;
                if (read(start[0], &byte, 1) != 0) _exit(3);  // all start when the pipe closes
                CacheDatabase& own = CacheDatabase::Instance();
                if (!own.Open(directory.path.c_str())) _exit(1);
                Body body("from " + std::to_string(p));
                _exit(own.Store(("http://x/race/" + std::to_string(p)).c_str(), kFresh, &body.writer, true) ? 0 : 2);
            }
            children.push_back(child);
        }
        close(start[0]);
        close(start[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    EXPECT_EQ(0, failures) << "processes that found no cache, or could not store";
}
#endif

}  // namespace
