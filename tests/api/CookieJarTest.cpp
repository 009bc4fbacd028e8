// The cookie jar's file and limits as a host meets them: only cookie lines
// of a jar file are taken (never one libcurl would run as a command), the
// jar keeps at most kMostCookiesPerDomain cookies of a domain and
// kMostCookies in all, the oldest going first, while answers add cookies
// and when a large file is loaded, and a write of the jar never goes
// through a link planted beside it. The jar is read back through its file
// (zopHttpFlushCookies), which lists the cookies oldest first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

namespace fs = std::filesystem;
// The limits docs/api.md states.
constexpr std::size_t kMostCookiesPerDomain = 180;
constexpr std::size_t kMostCookies = 3000;

class CookieJar : public ::testing::Test {
protected:
    void SetUp() override {
        zopHttpStartup();
        directory = fs::path("zop-jar-" + testsupport::UniqueToken());
        fs::create_directory(directory);
        jar = (directory / "cookies.txt").string();
    }
    void TearDown() override {
        zopHttpShutdown();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
    fs::path directory;
    std::string jar;
};

struct JarCookie {
    std::string domain;
    std::string name;
    std::string value;
};

// The cookies of a jar file, in its order: its Netscape lines, with or
// without "#HttpOnly_".
std::vector<JarCookie> CookiesIn(const std::string& path) {
    std::vector<JarCookie> cookies;
    const std::string text = testsupport::ReadFileBytes(path).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("#HttpOnly_", 0) == 0) line.erase(0, 10);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        EXPECT_EQ(7u, fields.size()) << line;
        if (fields.size() == 7) cookies.push_back({fields[0], fields[5], fields[6]});
    }
    return cookies;
}

std::vector<std::string> NamesIn(const std::vector<JarCookie>& cookies) {
    std::vector<std::string> names;
    for (const JarCookie& cookie : cookies) names.push_back(cookie.name);
    return names;
}

// The jar written now, read back.
std::vector<JarCookie> Flushed(const std::string& path) {
    EXPECT_EQ(1, zopHttpFlushCookies());
    return CookiesIn(path);
}

int Get(const std::string& url) {
    ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
    const int status = zopGetHttpCode(response);
    zopFreeHttp(response);
    return status;
}

// The request's own bytes as the server received them.
std::string EchoedRequest() {
    ResponseHandle response = zopSyncGet(testsupport::HttpUrl("/echo/" + testsupport::UniqueToken()).c_str(), nullptr);
    std::string echoed(zopGetHttpBody(response) != nullptr ? zopGetHttpBody(response) : "", zopGetHttpBodyLen(response));
    zopFreeHttp(response);
    return echoed;
}

// A Netscape line for the test server's host, far from expiring (0: a
// session cookie).
std::string Line(const std::string& domain, const std::string& name, const std::string& value,
                 long long expires = 4102444800LL) {
    return domain + "\tFALSE\t/\tFALSE\t" + std::to_string(expires) + "\t" + name + "\t" + value + "\n";
}

// ---- the lines of a jar file

// A damaged or foreign jar file: between its cookies stand lines that
// libcurl runs as commands when handed them one by one (ALL forgets every
// cookie read before it, SESS the session ones), and lines that are no
// cookie. Only the cookies are taken: a session one, one that expires, an
// HttpOnly one and a Set-Cookie line, all sent and written back; not a
// Set-Cookie line without a domain (libcurl would send that cookie to every
// host named by an address, and never write it back).
TEST_F(CookieJar, OnlyCookieLinesOfAFileAreTaken) {
    const char* const between[] = {"ALL", "all", "SESS", "FLUSH", "RELOAD", "not a cookie",
                                   "Set-Cookie:", "127.0.0.1\tFALSE\t/\tFALSE\tsoon\tbad\texpiry"};
    for (const char* line : between) {
        SCOPED_TRACE(line);
        const std::string file = "# Netscape HTTP Cookie File\n\n" + Line("127.0.0.1", "session", "one", 0) +
                                 "# a comment\n" + Line("127.0.0.1", "lasting", "two") + line + "\r\n" +
                                 "#HttpOnly_" + Line("127.0.0.1", "hidden", "three") +
                                 "Set-Cookie: header=four; Domain=127.0.0.1; Path=/\n" +
                                 "Set-Cookie: nowhere=five; Path=/\n";
        ASSERT_TRUE(testsupport::WriteFileBytes(jar, file));
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str()));
        const std::string echoed = EchoedRequest();
        for (const char* cookie : {"session=one", "lasting=two", "hidden=three", "header=four"})
            EXPECT_NE(std::string::npos, echoed.find(cookie)) << cookie << " not sent:\n" << echoed;
        EXPECT_EQ(std::string::npos, echoed.find("nowhere=")) << "a cookie of no domain was sent";
        const std::vector<std::string> names = NamesIn(Flushed(jar));
        EXPECT_EQ((std::vector<std::string>{"session", "lasting", "hidden", "header"}), names);
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr));
    }
}

// ---- the limits

std::vector<std::string> AnswerNames(const std::string& prefix, int first, int count) {
    std::vector<std::string> names;
    for (int i = first; i < first + count; ++i) names.push_back(prefix + "-" + std::to_string(i));
    return names;
}

// A cookie first, then answers of 50 Set-Cookie lines each (libcurl takes
// at most 50 from one answer) for the same host: the jar keeps the newest
// kMostCookiesPerDomain, in the order they came, through a jar in memory
// as through one with a file, and the next load of that file keeps them.
// libcurl sends at most 150 cookies, the first it finds, oldest first: the
// first cookie while it is in the jar, then the oldest ones kept.
TEST_F(CookieJar, ManyAnswersLeaveTheNewestWithinTheDomainLimit) {
    const std::string first =
        testsupport::RawUrl("HTTP/1.1 200 OK\r\nSet-Cookie: first=1; Path=/\r\nContent-Length: 0\r\n\r\n");
    constexpr int kAnswers = 20, kPerAnswer = 50;
    static_assert(kAnswers * kPerAnswer > 2 * kMostCookiesPerDomain, "answers enough to pass the limit");
    std::vector<std::string> all;
    for (int answer = 0; answer < kAnswers; ++answer) {
        const std::vector<std::string> names = AnswerNames("a" + std::to_string(answer), 0, kPerAnswer);
        all.insert(all.end(), names.begin(), names.end());
    }
    const std::vector<std::string> newest(all.end() - kMostCookiesPerDomain, all.end());
    for (int32_t mode : {ZOPHTTP_COOKIES_MEMORY, ZOPHTTP_COOKIES_FILE}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(1, zopHttpSetCookies(mode, mode == ZOPHTTP_COOKIES_FILE ? jar.c_str() : nullptr));
        ASSERT_EQ(200, Get(first));
        EXPECT_NE(std::string::npos, EchoedRequest().find("first=1"));
        for (int answer = 0; answer < kAnswers; ++answer)
            ASSERT_EQ(200, Get(testsupport::HttpUrl("/set-cookies/a" + std::to_string(answer) + "/50")));
        const std::string echoed = EchoedRequest();
        EXPECT_NE(std::string::npos, echoed.find(newest.front() + "=20")) << "the oldest cookie kept is not sent";
        EXPECT_EQ(std::string::npos, echoed.find("first=1")) << "the oldest cookie is still sent";
        if (mode == ZOPHTTP_COOKIES_FILE) {
            EXPECT_EQ(newest, NamesIn(Flushed(jar)));
            ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str()));
            EXPECT_EQ(newest, NamesIn(Flushed(jar))) << "after a load of the file";
        }
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr));
    }
}

// A jar near the limit of all cookies, loaded from a file of many domains,
// then answers that add more: the oldest go first, whichever domain they
// are of, and the file lists the rest oldest first (the loaded ones in
// their order, then the new ones).
TEST_F(CookieJar, TheOldestGoFirstAcrossLoadedAndNewCookies) {
    constexpr int kDomains = 20, kLoaded = static_cast<int>(kMostCookies) - 50;
    std::string file;
    std::vector<std::string> expected;
    for (int i = 0; i < kLoaded; ++i) {
        file += Line("d" + std::to_string(i % kDomains) + ".example", "c" + std::to_string(i), "v");
        expected.push_back("c" + std::to_string(i));
    }
    ASSERT_TRUE(testsupport::WriteFileBytes(jar, file));
    ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str()));
    EXPECT_EQ(expected, NamesIn(Flushed(jar))) << "the file as loaded";
    for (int answer = 0; answer < 3; ++answer) {
        ASSERT_EQ(200, Get(testsupport::HttpUrl("/set-cookies/n" + std::to_string(answer) + "/50")));
        const std::vector<std::string> names = AnswerNames("n" + std::to_string(answer), 0, 50);
        expected.insert(expected.end(), names.begin(), names.end());
    }
    expected.erase(expected.begin(), expected.end() - kMostCookies);
    EXPECT_EQ("c100", expected.front());
    EXPECT_EQ(expected, NamesIn(Flushed(jar)));
}

// Large jar files load within the limits, quickly (libcurl alone compares
// each new cookie with every one of its domain's hash: a file of 100,000
// cookies of one domain took minutes): the newest of each domain and of
// all are kept, later lines counting as newer; a later line of the same
// cookie replaces it, an expired one removes it.
TEST_F(CookieJar, LargeJarFilesLoadWithinTheLimits) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> kept;
    };
    std::vector<Case> cases;
    {
        Case many{"100,000 cookies of 50 domains", "", {}};
        for (int i = 0; i < 100000; ++i)
            many.file += Line("d" + std::to_string(i % 50) + ".example", "c" + std::to_string(i), "v");
        for (int i = 100000 - static_cast<int>(kMostCookies); i < 100000; ++i)
            many.kept.push_back("c" + std::to_string(i));
        cases.push_back(std::move(many));
    }
    {
        Case one{"100,000 cookies of one domain, then a few of another", "", {}};
        for (int i = 0; i < 100000; ++i) one.file += Line("big.example", "b" + std::to_string(i), "v");
        for (int i = 0; i < 10; ++i) one.file += Line("small.example", "s" + std::to_string(i), "v");
        for (int i = 100000 - static_cast<int>(kMostCookiesPerDomain); i < 100000; ++i)
            one.kept.push_back("b" + std::to_string(i));
        for (int i = 0; i < 10; ++i) one.kept.push_back("s" + std::to_string(i));
        cases.push_back(std::move(one));
    }
    {
        Case again{"a cookie set again, one removed", "", {}};
        again.file = Line("d.example", "first", "old") + Line("d.example", "gone", "1") +
                     Line("d.example", "last", "1") + Line("d.example", "first", "new") +
                     Line("d.example", "gone", "2", 1);
        again.kept = {"last", "first"};
        cases.push_back(std::move(again));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testsupport::WriteFileBytes(jar, c.file));
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str()));
        const std::vector<JarCookie> cookies = Flushed(jar);
        EXPECT_EQ(c.kept, NamesIn(cookies));
        for (const JarCookie& cookie : cookies) {
            if (cookie.name == "first") {
                EXPECT_EQ("new", cookie.value);
            }
        }
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr));
    }
}

// ---- writing the file

enum class LinkKind { Symbolic, Hard };

const char* Name(LinkKind kind) { return kind == LinkKind::Symbolic ? "a symbolic link" : "a hard link"; }

bool Plant(LinkKind kind, const fs::path& target, const fs::path& at) {
    std::error_code error;
    if (kind == LinkKind::Symbolic)
        fs::create_symlink(target.filename(), at, error);
    else
        fs::create_hard_link(target, at, error);
    return !error;
}

// Someone who can write beside the jar plants links to a file of theirs
// choosing while the jar is written again and again: at the name the jar's
// new file had (before the write, and again whenever it is free), and in
// place of every new file that shows up in the folder. The link's target
// is never written nor truncated; once nobody plants, the jar is written
// as a file of its own again (the owner's alone on Linux).
TEST_F(CookieJar, AWriteNeverGoesThroughALinkBesideTheJar) {
    const fs::path target = directory / "precious.txt";
    const std::string precious = "not the jar's\n";
    const fs::path planted = jar + ".zop-new";
    ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str()));
    ASSERT_EQ(200, Get(testsupport::HttpUrl("/set-cookie/kept/" + testsupport::UniqueToken())));
    ASSERT_EQ(1, zopHttpFlushCookies());
    for (LinkKind kind : {LinkKind::Symbolic, LinkKind::Hard}) {
        SCOPED_TRACE(Name(kind));
        ASSERT_TRUE(testsupport::WriteFileBytes(target.string(), precious));
        if (!Plant(kind, target, planted)) {
            // Symbolic links need a privilege on Windows that Wine may not give.
            std::printf("%s cannot be made here: not tried\n", Name(kind));
            continue;
        }
        std::atomic<bool> stop{false};
        std::thread planter([&] {
            std::error_code error;
            while (!stop.load()) {
                Plant(kind, target, planted);
                for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
                     entry.increment(error)) {
                    const fs::path path = entry->path();
                    if (path.filename() == target.filename() || path == fs::path(jar) ||
                        fs::is_symlink(entry->symlink_status(error)) || fs::equivalent(path, target, error))
                        continue;
                    if (fs::remove(path, error)) Plant(kind, target, path);
                }
            }
        });
        for (int write = 0; write < 300; ++write) zopHttpFlushCookies();
        stop = true;
        planter.join();
        EXPECT_EQ(precious, testsupport::ReadFileBytes(target.string()).value_or("")) << "the link was followed";
        // Nobody plants now: the links go, and the jar is written whole.
        std::error_code error;
        for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error))
            if (entry->path().filename() != target.filename()) fs::remove(entry->path(), error);
        ASSERT_EQ(1, zopHttpFlushCookies());
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(jar)));
        EXPECT_FALSE(fs::equivalent(jar, target));
        EXPECT_EQ((std::vector<std::string>{"kept"}), NamesIn(CookiesIn(jar)));
#if !defined(_WIN32)
        EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(jar).permissions() & fs::perms::all);
#endif
        EXPECT_EQ(precious, testsupport::ReadFileBytes(target.string()).value_or(""));
    }
}

}  // namespace
