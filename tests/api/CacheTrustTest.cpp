// An answer from the cache goes only to a download it was sent for: the
// same cookies (the host's own Cookie lines and the jar's, as they went
// out), no credentials in the URL (whose password would also be kept in
// the database in clear), the default trust (an answer accepted under a CA
// bundle of the download's own is no answer for a download without it, nor
// the other way round). Each row is a few downloads of one fresh resource
// (max-age=3600), synchronous and asynchronous; each download checks its
// status and error and how many requests reached the server by then. The
// rows run once more with the host's trace on: the download's own watch of
// the Cookie lines that went out shares libcurl's one debug function with
// it, and both see every request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache/CacheFileName.h"
#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/DirectoryTest.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

namespace fs = std::filesystem;

struct Got {
    int success = 0, status = 0, error = 0;
    std::string file;
};

void ZOPHTTP_CALL Deliver(ResponseHandle response, void* slot) { *static_cast<ResponseHandle*>(slot) = response; }

// The host's trace: counts the requests it saw go out.
void ZOPHTTP_CALL CountRequests(void* userData, int32_t kind, const char*, uint32_t) {
    if (kind == ZOPHTTP_DEBUG_HEADER_OUT) ++*static_cast<int*>(userData);
}

Got Download(bool async, OptionsHandle options, const std::string& url, const char* lines, const std::string& path) {
    ResponseHandle response = nullptr;
    if (!async) {
        response = zopSyncDownloadWith(options, url.c_str(), lines, path.c_str());
    } else {
        EXPECT_NE(0u, zopAsyncDownloadWith(options, url.c_str(), lines, path.c_str(), Deliver, &response));
        EXPECT_TRUE(testsupport::PumpUntil([&response] { return response != nullptr; }));
    }
    Got got;
    if (response == nullptr) return got;
    got.success = zopIsSuccess(response);
    got.status = zopGetHttpCode(response);
    got.error = zopGetHttpError(response);
    got.file = testsupport::ReadFileBytes(path).value_or("(none)");
    zopFreeHttp(response);
    return got;
}

class CacheTrust : public testsupport::DirectoryTest {
public:
    CacheTrust() : DirectoryTest("zop-trust-") {}
    void TearDown() override {
        zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr);
        DirectoryTest::TearDown();
    }

    struct Step {
        const char* what;
        const char* lines;  // the host's lines, or null
        int status;         // 304 with no new request: from the cache
        int requests;       // requests of the resource that reached the server so far
        std::function<void(CacheTrust&)> before = nullptr;
        int error = 0;
    };
    struct Row {
        const char* what;
        std::vector<std::string> resourceLines;
        std::vector<Step> steps;
        // The URL the downloads use (default: the resource's plain URL).
        std::function<std::string(const std::string& plain)> url = nullptr;
    };
    void Check(bool async, bool traced = false);

    std::string cache, name;
    OptionsHandle options = nullptr;
    int tracedRequests = 0;
};

const std::vector<std::string> kFresh = {"Cache-Control: max-age=3600", "ETag: \"v1\""};

void CacheTrust::Check(bool async, bool traced) {
    auto jar = [](int mode) { return [mode](CacheTrust&) { ASSERT_EQ(1, zopHttpSetCookies(mode, nullptr)); }; };
    const testsupport::DecidingBundle bundle = testsupport::BundleThatDecides();
    auto ownTrust = [&bundle](CacheTrust& test) {
        ASSERT_EQ(1, zopOptionsSetText(test.options, ZOPOPT_CA_BUNDLE, bundle.path.c_str()));
    };
    auto defaultTrust = [](CacheTrust& test) { ASSERT_EQ(1, zopOptionsUnset(test.options, ZOPOPT_CA_BUNDLE)); };
    const int withBundle = bundle.withBundle == 0 ? 200 : 0;
    const int withDefault = bundle.withDefaultStore == 0 ? 200 : 0;
    std::vector<std::string> signsIn = kFresh;
    signsIn.push_back("Set-Cookie: session=alice; Path=/");
    const std::vector<Row> rows = {
        {"the host's own Cookie lines",
         kFresh,
         {{"alice", "Cookie: session=alice", 200, 1},
          {"alice again", "Cookie: session=alice", 304, 1},
          {"the same cookies in another order", "Cookie: b=2\r\nCookie: session=alice; a=1", 200, 2},
          {"bob", "Cookie: session=bob", 200, 3},
          {"bob again", "Cookie: session=bob", 304, 3},
          {"alice is no longer stored", "Cookie: session=alice", 200, 4},
          {"no cookies", nullptr, 200, 5},
          {"no cookies again", nullptr, 304, 5},
          {"cookies again", "Cookie: session=alice", 200, 6}}},
        {"the jar's cookies, then a log-out",
         signsIn,
         {{"signing in: sent without cookies, the answer sets one", nullptr, 200, 1, jar(ZOPHTTP_COOKIES_MEMORY)},
          {"the jar's cookie now goes out", nullptr, 200, 2},
          {"the same cookie", nullptr, 304, 2},
          {"the host adds one of its own", "Cookie: theme=dark", 200, 3},
          {"log-out: the jar off", nullptr, 200, 4, jar(ZOPHTTP_COOKIES_OFF)},
          {"still signed out", nullptr, 304, 4},
          {"signed in again, an empty jar", nullptr, 304, 4, jar(ZOPHTTP_COOKIES_MEMORY)}}},
        {"credentials in the URL",
         kFresh,
         {{"with credentials", nullptr, 200, 1}, {"with credentials again", nullptr, 200, 2}},
         [](const std::string& plain) {
             const std::string scheme = "http://";
             return scheme + "user:s3cr3t-pass@" + plain.substr(scheme.size());
         }},
        {"a CA bundle of the download's own, then the default trust",
         kFresh,
         {{"its own trust", nullptr, withBundle, withBundle == 200 ? 1 : 0, ownTrust, bundle.withBundle},
          {"the default trust", nullptr, withDefault, 1, defaultTrust, bundle.withDefaultStore},
          {"its own trust again", nullptr, withBundle, withBundle == 200 ? 2 : 1, ownTrust, bundle.withBundle},
          // The default trust uses the cache as ever (under Wine, whose
          // default store accepts the server, its first answer was stored).
          {"the default trust again", nullptr, withDefault == 200 ? 304 : 0, withDefault == 200 ? 1 : 2,
           defaultTrust, bundle.withDefaultStore}},
         [](const std::string&) { return std::string(); }},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each pass of the rows has resources and caches of its own.
        const std::string pass = std::string(async ? "a" : "s") + (traced ? "t" : "");
        name = token + pass + "r" + std::to_string(index) + "x";
        cache = base + platform::PathSeparator() + "cache" + pass + std::to_string(index);
        const std::string destination = base + platform::PathSeparator() + "out" + pass + std::to_string(index) + ".bin";
        ++index;
        fs::create_directories(fs::u8path(cache));
        ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
        testsupport::SetResource(name, "body", row.resourceLines);
        std::string url = testsupport::ResourceUrl(name);
        if (row.url) url = row.url(url);
        // The CA bundle row goes to the HTTPS server.
        if (url.empty()) url = testsupport::HttpsUrl("/resource/" + name);
        options = zopCreateOptions();
        ASSERT_NE(nullptr, options);
        tracedRequests = 0;
        if (traced) {
            ASSERT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_DEBUG_FUNCTION,
                                               reinterpret_cast<ZopFunction>(&CountRequests), &tracedRequests));
        }
        for (const Step& step : row.steps) {
            SCOPED_TRACE(step.what);
            if (step.before) step.before(*this);
            ASSERT_TRUE(testsupport::WriteFileBytes(destination, "before"));
            Got got = Download(async, options, url, step.lines, destination);
            EXPECT_EQ(step.status, got.status);
            EXPECT_EQ(step.error, got.error);
            EXPECT_EQ(step.status != 0 ? "body" : "before", got.file);
            EXPECT_EQ(step.requests, testsupport::FetchCount(name));
            if (traced) {
                EXPECT_EQ(step.requests, tracedRequests);
            }
        }
        zopDeleteOptions(options);
        options = nullptr;
        zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr);
        zopHttpShutdown();
        // No password of a URL is kept in the database.
        const std::string database = testsupport::ReadFileBytes(cache + platform::PathSeparator() +
                                                                DatabaseFileName).value_or("");
        EXPECT_EQ(std::string::npos, database.find("s3cr3t-pass"));
        zopHttpStartup();
    }
}

TEST_F(CacheTrust, ThroughSynchronousDownloads) { Check(false); }

TEST_F(CacheTrust, ThroughAsynchronousDownloads) { Check(true); }

// The Cookie lines that really went out decide, with or without the host's
// trace on the same debug function: a permanent redirect leads to where the
// jar holds a cookie the look-up did not foresee (its path is the target's),
// so the answer is not stored under the redirecting URL.
TEST_F(CacheTrust, TheCookiesThatWentOutThroughARedirectDecide) {
    int pass = 0;
    for (bool async : {false, true}) {
        for (bool traced : {false, true}) {
            SCOPED_TRACE(std::string(async ? "asynchronous" : "synchronous") + (traced ? ", traced" : ""));
            const std::string own = token + "m" + std::to_string(pass++) + "x";
            cache = base + platform::PathSeparator() + "cache-" + own;
            fs::create_directories(fs::u8path(cache));
            ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
            ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_MEMORY, nullptr));
            std::vector<std::string> lines = kFresh;
            lines.push_back("Set-Cookie: k=v; Path=/resource/" + own);
            testsupport::SetResource(own, "body", lines);
            ResponseHandle plain = zopSyncGet(testsupport::ResourceUrl(own).c_str(), nullptr);
            ASSERT_EQ(200, zopGetHttpCode(plain));
            zopFreeHttp(plain);
            options = zopCreateOptions();
            tracedRequests = 0;
            if (traced) {
                ASSERT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_DEBUG_FUNCTION,
                                                   reinterpret_cast<ZopFunction>(&CountRequests), &tracedRequests));
            }
            const std::string url = testsupport::HttpUrl("/moved/301/resource/" + own);
            const std::string destination = base + platform::PathSeparator() + own + ".bin";
            for (int attempt = 1; attempt <= 2; ++attempt) {
                SCOPED_TRACE(attempt);
                Got got = Download(async, options, url, nullptr, destination);
                EXPECT_EQ(200, got.status);
                EXPECT_EQ("body", got.file);
                // Both hops of each download reach the server (their
                // targets hold the name): the first answer was not stored.
                EXPECT_EQ(1 + 2 * attempt, testsupport::FetchCount(own));
                if (traced) {
                    EXPECT_EQ(2 * attempt, tracedRequests);
                }
            }
            zopDeleteOptions(options);
            options = nullptr;
            zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr);
            zopHttpShutdown();
            zopHttpStartup();
        }
    }
}

TEST_F(CacheTrust, ThroughDownloadsWithTheHostsTrace) {
    Check(false, true);
    Check(true, true);
}

}  // namespace
