// Options of single transfers (zopCreateOptions and the "With" calls) as a
// host uses them: refusals, the copy at the call, each option's effect
// through every kind of transfer, the process-wide settings as defaults, the
// cache kept away from answers that are not a URL's plain answer, and a
// pooled handle that carries nothing of one transfer's options into the
// next. The gtest main thread is the start-up thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;

// Owns an options object for one test.
struct Options {
    OptionsHandle handle = zopCreateOptions();
    ~Options() { zopDeleteOptions(handle); }
    Options& Number(int32_t option, int64_t value) {
        EXPECT_EQ(1, zopOptionsSetNumber(handle, option, value)) << "option " << option << " = " << value;
        return *this;
    }
    Options& Text(int32_t option, const std::string& value) {
        EXPECT_EQ(1, zopOptionsSetText(handle, option, value.c_str())) << "option " << option;
        return *this;
    }
};

struct Outcome {
    int error = -100;
    int status = 0;
    std::string body;  // the body in memory, or the destination's bytes
};

enum class Kind { SyncRequest, AsyncRequest, SyncDownload, AsyncDownload, SyncForm, AsyncForm };
const Kind kKinds[] = {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload,
                       Kind::AsyncDownload, Kind::SyncForm,     Kind::AsyncForm};

const char* Name(Kind kind) {
    switch (kind) {
        case Kind::SyncRequest: return "zopSyncRequestWith";
        case Kind::AsyncRequest: return "zopAsyncRequestWith";
        case Kind::SyncDownload: return "zopSyncDownloadWith";
        case Kind::AsyncDownload: return "zopAsyncDownloadWith";
        case Kind::SyncForm: return "zopSyncPostFormWith";
        case Kind::AsyncForm: return "zopAsyncPostFormWith";
    }
    return "?";
}

bool IsDownload(Kind kind) { return kind == Kind::SyncDownload || kind == Kind::AsyncDownload; }

void ZOPHTTP_CALL Deliver(ResponseHandle response, void* slot) { *static_cast<ResponseHandle*>(slot) = response; }

// One transfer of url through that kind of call; the options object is
// deleted right after the call when `deleteAtOnce` (the call copied it).
Outcome Transfer(Kind kind, const std::string& url, OptionsHandle options, const char* headers = nullptr,
            bool deleteAtOnce = false) {
    const std::string path = "zop-options-" + testsupport::UniqueToken() + ".bin";
    FormHandle form = nullptr;
    if (kind == Kind::SyncForm || kind == Kind::AsyncForm) {
        form = zopCreateForm();
        zopFormAddValue(form, "field", "value");
    }
    ResponseHandle response = nullptr;
    bool started = true;
    switch (kind) {
        case Kind::SyncRequest: response = zopSyncRequestWith(options, "GET", url.c_str(), headers, nullptr, 0); break;
        case Kind::AsyncRequest:
            started = zopAsyncRequestWith(options, "GET", url.c_str(), headers, nullptr, 0, &Deliver, &response) != 0;
            break;
        case Kind::SyncDownload: response = zopSyncDownloadWith(options, url.c_str(), headers, path.c_str()); break;
        case Kind::AsyncDownload:
            started = zopAsyncDownloadWith(options, url.c_str(), headers, path.c_str(), &Deliver, &response) != 0;
            break;
        case Kind::SyncForm: response = zopSyncPostFormWith(options, url.c_str(), headers, form); break;
        case Kind::AsyncForm:
            // The request takes the form over.
            started = zopAsyncPostFormWith(options, url.c_str(), headers, form, &Deliver, &response, 1) != 0;
            form = nullptr;
            break;
    }
    if (deleteAtOnce) zopDeleteOptions(options);
    Outcome outcome;
    EXPECT_TRUE(started) << Name(kind) << " refused";
    if (started && response == nullptr) {
        EXPECT_TRUE(testsupport::PumpUntil([&] { return response != nullptr; }, 60s));
    }
    if (form != nullptr) zopDeleteForm(form);
    if (response == nullptr) return outcome;
    outcome.error = zopGetHttpError(response);
    outcome.status = zopGetHttpCode(response);
    if (IsDownload(kind)) {
        outcome.body = testsupport::ReadFileBytes(path).value_or("");
    } else if (const char* body = zopGetHttpBody(response)) {
        outcome.body.assign(body, zopGetHttpBodyLen(response));
    }
    zopFreeHttp(response);
    std::remove(path.c_str());
    return outcome;
}

class TransferOptions : public ::testing::Test {
protected:
    void SetUp() override { zopHttpStartup(); }
    void TearDown() override { zopHttpShutdown(); }
};

TEST_F(TransferOptions, BadIdentifiersKindsAndValuesAreRefused) {
    Options options;
    struct NumberCase {
        int32_t option;
        int64_t value;
        int32_t expected;
    } numbers[] = {
        {ZOPOPT_CONNECT_TIMEOUT_MS, 0, 1},        {ZOPOPT_CONNECT_TIMEOUT_MS, 2147483647, 1},
        {ZOPOPT_CONNECT_TIMEOUT_MS, 2147483648LL, 0}, {ZOPOPT_TOTAL_TIMEOUT_MS, -1, 0},
        {ZOPOPT_IDLE_TIMEOUT_MS, 1000, 1},        {ZOPOPT_FOLLOW_REDIRECTS, 2, 0},
        {ZOPOPT_FOLLOW_REDIRECTS, 0, 1},          {ZOPOPT_MAX_REDIRECTS, -1, 0},
        {ZOPOPT_MAX_REDIRECTS, 1001, 0},          {ZOPOPT_MAX_REDIRECTS, 1000, 1},
        {ZOPOPT_PROXY_TYPE, 3, 0},                {ZOPOPT_PROXY_TYPE, ProxyTypeSocks5, 1},
        {ZOPOPT_VERIFY_PEER, -1, 0},              {ZOPOPT_HTTP_VERSION, 2, 0},
        {ZOPOPT_HTTP_VERSION, ZOPHTTP_HTTP_1_1, 1}, {ZOPOPT_PROXY, 1, 0},
        {0, 1, 0},                                {9999, 1, 0},
    };
    for (const NumberCase& c : numbers)
        EXPECT_EQ(c.expected, zopOptionsSetNumber(options.handle, c.option, c.value)) << c.option << " = " << c.value;
    EXPECT_EQ(1, zopOptionsSetText(options.handle, ZOPOPT_USER, "me"));
    EXPECT_EQ(1, zopOptionsSetText(options.handle, ZOPOPT_USER, nullptr)) << "null unsets";
    EXPECT_EQ(0, zopOptionsSetText(options.handle, ZOPOPT_MAX_REDIRECTS, "3")) << "a number option as text";
    EXPECT_EQ(0, zopOptionsSetText(options.handle, 9999, "x"));
    EXPECT_EQ(1, zopOptionsUnset(options.handle, ZOPOPT_MAX_REDIRECTS));
    EXPECT_EQ(1, zopOptionsUnset(options.handle, ZOPOPT_CA_BUNDLE));
    EXPECT_EQ(0, zopOptionsUnset(options.handle, 9999));
    EXPECT_EQ(0, zopOptionsSetNumber(nullptr, ZOPOPT_MAX_REDIRECTS, 1));
    EXPECT_EQ(0, zopOptionsSetText(nullptr, ZOPOPT_USER, "x"));
    EXPECT_EQ(0, zopOptionsUnset(nullptr, ZOPOPT_USER));
    zopDeleteOptions(nullptr);
    // A null object is no options: the call behaves as the one without "With".
    EXPECT_EQ(200, Transfer(Kind::SyncRequest, testsupport::HttpUrl("/redirect/2"), nullptr).status);
}

// Redirects through every kind of call: not followed (the 3xx is the
// result), a limit that stops the chain (error 47), a limit that lets it
// through, and the options object deleted right after the call.
TEST_F(TransferOptions, RedirectsFollowedOnlyAsAskedInEveryKindOfTransfer) {
    const std::string url = testsupport::HttpUrl("/redirect/2");
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        Options off;
        off.Number(ZOPOPT_FOLLOW_REDIRECTS, 0);
        Outcome unfollowed = Transfer(kind, url, off.handle);
        EXPECT_EQ(0, unfollowed.error);
        EXPECT_EQ(302, unfollowed.status);

        Options one;
        one.Number(ZOPOPT_MAX_REDIRECTS, 1);
        EXPECT_EQ(47, Transfer(kind, url, one.handle).error);

        Options zero;
        zero.Number(ZOPOPT_MAX_REDIRECTS, 0);
        EXPECT_EQ(302, Transfer(kind, url, zero.handle).status);

        OptionsHandle copied = zopCreateOptions();
        zopOptionsSetNumber(copied, ZOPOPT_FOLLOW_REDIRECTS, 0);
        EXPECT_EQ(302, Transfer(kind, url, copied, nullptr, true).status) << "the call did not copy the options";

        Options enough;
        enough.Number(ZOPOPT_MAX_REDIRECTS, 2);
        Outcome followed = Transfer(kind, url, enough.handle);
        EXPECT_EQ(200, followed.status);
        EXPECT_EQ("done", followed.body);
    }
}

// A time limit set on the options wins over the process-wide one, both
// ways: shorter (the transfer times out) and 0 (no limit, it completes).
TEST_F(TransferOptions, TimeLimitsWinOverTheProcessWideOnes) {
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncDownload, Kind::AsyncForm}) {
        SCOPED_TRACE(Name(kind));
        zopHttpSetTimeouts(0, 300, 0);
        Options none;
        none.Number(ZOPOPT_TOTAL_TIMEOUT_MS, 0);
        EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/slow/800"), none.handle).status);
        EXPECT_EQ(28, Transfer(kind, testsupport::HttpUrl("/slow/800"), nullptr).error) << "the process-wide limit";
        zopHttpSetTimeouts(0, 0, 0);
        Options shorter;
        shorter.Number(ZOPOPT_TOTAL_TIMEOUT_MS, 300);
        EXPECT_EQ(28, Transfer(kind, testsupport::HttpUrl("/slow/2000"), shorter.handle).error);
        Options idle;
        idle.Number(ZOPOPT_IDLE_TIMEOUT_MS, 500);
        EXPECT_EQ(28, Transfer(kind, testsupport::HttpUrl("/hostile/stall-after-head"), idle.handle).error);
    }
}

// A proxy of the transfer's own replaces the process-wide one; "" means
// none at all, even with a (dead) process-wide proxy set.
TEST_F(TransferOptions, AProxyOfTheTransfersOwnOrNone) {
    ProxySettings dead{};
    dead.proxyType = ProxyTypeHttp;
    std::snprintf(dead.proxy, sizeof dead.proxy, "%s", testsupport::DeadUrl("").c_str());
    zopHttpSetProxy(&dead);
    const std::string token = testsupport::UniqueToken();
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload}) {
        SCOPED_TRACE(Name(kind));
        EXPECT_EQ(7, Transfer(kind, testsupport::HttpUrl("/echo/" + token), nullptr).error) << "the dead process-wide proxy";
        Options direct;
        direct.Text(ZOPOPT_PROXY, "");
        Outcome answered = Transfer(kind, testsupport::HttpUrl("/echo/" + token), direct.handle);
        EXPECT_EQ(200, answered.status);
        EXPECT_EQ(std::string::npos, answered.body.find("Via:")) << "went through a proxy";
        Options proxied;
        proxied.Text(ZOPOPT_PROXY, "http://" + testsupport::Env("ZOP_TEST_HTTP_PROXY"));
        Outcome through = Transfer(kind, testsupport::HttpUrl("/echo/" + token), proxied.handle);
        EXPECT_EQ(200, through.status);
        EXPECT_NE(std::string::npos, through.body.find("tinyproxy")) << "did not go through the proxy:\n"
                                                                     << through.body;
    }
    ProxySettings none{};
    zopHttpSetProxy(&none);
}

// A CA file of the transfer's own, and certificate checks turned off.
TEST_F(TransferOptions, TrustOfTheTransfersOwn) {
    const std::string url = testsupport::HttpsUrl("/bytes/10");
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        zopHttpSetCaBundle(testsupport::OtherCertPath().c_str());
        Options own;
        own.Text(ZOPOPT_CA_BUNDLE, testsupport::CertPath());
        EXPECT_EQ(200, Transfer(kind, url, own.handle).status) << "the transfer's own CA file";
#if !defined(_WIN32)
        // Wine's Schannel does not refuse (see docs/api.md): refusals are
        // shown natively.
        EXPECT_EQ(60, Transfer(kind, url, nullptr).error) << "the process-wide CA file";
        zopHttpSetCaBundle(nullptr);
        Options other;
        other.Text(ZOPOPT_CA_BUNDLE, testsupport::OtherCertPath());
        EXPECT_EQ(60, Transfer(kind, url, other.handle).error);
        Options unchecked;
        unchecked.Text(ZOPOPT_CA_BUNDLE, testsupport::OtherCertPath()).Number(ZOPOPT_VERIFY_PEER, 0);
        EXPECT_EQ(200, Transfer(kind, url, unchecked.handle).status) << "verification off";
#endif
        zopHttpSetCaBundle(nullptr);
    }
}

// Credentials answer the server's challenge; through every kind of call.
TEST_F(TransferOptions, CredentialsAnswerTheServersChallenge) {
    const std::string url = testsupport::HttpUrl("/basic-auth/ann/s3cret/" + testsupport::UniqueToken());
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        EXPECT_EQ(401, Transfer(kind, url, nullptr).status);
        Options right;
        right.Text(ZOPOPT_USER, "ann").Text(ZOPOPT_PASSWORD, "s3cret");
        Outcome welcomed = Transfer(kind, url, right.handle);
        EXPECT_EQ(200, welcomed.status);
        EXPECT_EQ("welcome ann\n", welcomed.body);
        Options wrong;
        wrong.Text(ZOPOPT_USER, "ann").Text(ZOPOPT_PASSWORD, "guess");
        EXPECT_EQ(401, Transfer(kind, url, wrong.handle).status);
    }
}

// An answer for credentials (the options' or the host's own Authorization
// line), or fetched without checking the certificate or without following
// redirects, is never stored, so never served to a plain request; and such
// a download is never answered from the cache either.
TEST_F(TransferOptions, AnswersThatAreNotTheURLsPlainAnswerStayOutOfTheCache) {
    const std::string cache = "zop-options-cache-" + testsupport::UniqueToken();
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    struct Case {
        const char* what;
        std::function<void(Options&)> set;
        const char* headers;
    } cases[] = {
        {"credentials", [](Options& o) { o.Text(ZOPOPT_USER, "ann").Text(ZOPOPT_PASSWORD, "s3cret"); }, nullptr},
        {"the host's Authorization line", [](Options&) {}, "Authorization: Basic YW5uOnMzY3JldA=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string token = testsupport::UniqueToken();
        const std::string url = testsupport::HttpUrl("/basic-auth/ann/s3cret/" + token);
        for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
            Options options;
            c.set(options);
            EXPECT_EQ(200, Transfer(kind, url, options.handle, c.headers).status) << Name(kind);
        }
        // A stored answer would come as 304 without asking the server.
        EXPECT_EQ(401, Transfer(Kind::SyncDownload, url, nullptr).status) << "served from the cache without credentials";
    }
    // Stored by a plain download, a fresh answer is not given to one that
    // does not follow redirects: it asks the server.
    const std::string token = testsupport::UniqueToken();
    const std::string url = testsupport::HttpUrl("/drip/10/0?t=" + token);
    EXPECT_EQ(200, Transfer(Kind::SyncDownload, url, nullptr).status);
    EXPECT_EQ(304, Transfer(Kind::SyncDownload, url, nullptr).status) << "the plain answer is stored";
    Options unfollowed;
    unfollowed.Number(ZOPOPT_FOLLOW_REDIRECTS, 0);
    EXPECT_EQ(200, Transfer(Kind::SyncDownload, url, unfollowed.handle).status);
    EXPECT_EQ(2, testsupport::FetchCount(token));
    zopHttpShutdown();
    zopHttpStartup();
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
}

// HTTP/1.1 only, against a server that offers HTTP/2.
TEST_F(TransferOptions, HttpVersionOfTheTransfer) {
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    const std::string url = testsupport::NginxH2Url("/protocol");
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        EXPECT_EQ("HTTP/2.0", Transfer(kind, url, nullptr).body);
        Options old;
        old.Number(ZOPOPT_HTTP_VERSION, ZOPHTTP_HTTP_1_1);
        EXPECT_EQ("HTTP/1.1", Transfer(kind, url, old.handle).body);
        Options two;
        two.Number(ZOPOPT_HTTP_VERSION, ZOPHTTP_HTTP_2);
        EXPECT_EQ("HTTP/2.0", Transfer(kind, url, two.handle).body);
    }
    zopHttpSetCaBundle(nullptr);
}

// Every option set on one transfer, then plain ones on the same pooled
// handles (one thread, one at a time): none of it is left behind.
TEST_F(TransferOptions, NothingOfATransfersOptionsReachesTheNextOnTheSameHandle) {
    ProxySettings none{};
    zopHttpSetProxy(&none);
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload}) {
        SCOPED_TRACE(Name(kind));
        Options all;
        all.Number(ZOPOPT_FOLLOW_REDIRECTS, 0)
            .Number(ZOPOPT_TOTAL_TIMEOUT_MS, 5000)
            .Number(ZOPOPT_CONNECT_TIMEOUT_MS, 5000)
            .Number(ZOPOPT_VERIFY_PEER, 0)
            .Number(ZOPOPT_HTTP_VERSION, ZOPHTTP_HTTP_1_1)
            .Text(ZOPOPT_USER, "ann")
            .Text(ZOPOPT_PASSWORD, "s3cret")
            .Text(ZOPOPT_PROXY, "http://" + testsupport::Env("ZOP_TEST_HTTP_PROXY"));
        // A progress function: libcurl's progress function is put back too.
        int reports = 0;
        auto count = [](void* userData, int64_t, int64_t, int64_t, int64_t) -> int32_t {
            ++*static_cast<int*>(userData);
            return 0;
        };
        ZopProgressCallback progress = count;
        EXPECT_EQ(1, zopOptionsSetFunction(all.handle, ZOPOPT_PROGRESS_FUNCTION, reinterpret_cast<ZopFunction>(progress),
                                           &reports));
        EXPECT_EQ(302, Transfer(kind, testsupport::HttpUrl("/redirect/1"), all.handle).status);
        EXPECT_GT(reports, 0);
        const int reportsOfItsOwn = reports;
        const std::string token = testsupport::UniqueToken();
        Outcome plain = Transfer(kind, testsupport::HttpUrl("/redirect/1?" + token), nullptr);
        EXPECT_EQ(200, plain.status) << "redirects still off";
        Outcome echoed = Transfer(kind, testsupport::HttpUrl("/echo/" + token), nullptr);
        EXPECT_EQ(std::string::npos, echoed.body.find("Via:")) << "still through the proxy";
        EXPECT_EQ(401, Transfer(kind, testsupport::HttpUrl("/basic-auth/ann/s3cret/" + token), nullptr).status)
            << "the credentials stayed";
#if !defined(_WIN32)
        zopHttpSetCaBundle(testsupport::OtherCertPath().c_str());
        EXPECT_EQ(60, Transfer(kind, testsupport::HttpsUrl("/bytes/1"), nullptr).error) << "certificate checks stayed off";
        zopHttpSetCaBundle(nullptr);
#endif
        EXPECT_EQ(reportsOfItsOwn, reports) << "the progress function reached a later transfer";
    }
}

}  // namespace
