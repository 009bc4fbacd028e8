// Options of single transfers (zopCreateOptions and the "With" calls) as a
// host uses them: refusals, the copy at the call, each option's effect
// through every kind of transfer, the process-wide settings as defaults, the
// cache kept away from answers that are not a URL's plain answer, and a
// pooled handle that carries nothing of one transfer's options into the
// next. The gtest main thread is the start-up thread.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/base/RetryPolicy.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestOptions.h"
#include "support/TestServers.h"
#include "support/TransferKinds.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;

using testsupport::Options;

struct Outcome {
    int error = -100;
    int status = 0;
    std::string body;  // the body in memory, or the destination's bytes
};

using testsupport::Kind;
using testsupport::kKinds;
using testsupport::Name;
using testsupport::IsDownload;


void ZOPHTTP_CALL Deliver(ResponseHandle response, void* slot) { *static_cast<ResponseHandle*>(slot) = response; }

// One transfer of url through that kind of call; the options object is
// deleted right after the call when `deleteAtOnce` (the call copied it).
// destination: the download's file, kept afterwards (by default a new one,
// removed).
Outcome Transfer(Kind kind, const std::string& url, OptionsHandle options, const char* headers = nullptr,
            bool deleteAtOnce = false, const std::string& destination = "") {
    testsupport::TransferCall call;
    call.headers = headers;
    call.destination = destination.empty() ? "zop-options-" + testsupport::UniqueToken() + ".bin" : destination;
    if (deleteAtOnce) {
        call.afterCall = [](void* context) { zopDeleteOptions(static_cast<OptionsHandle>(context)); };
        call.context = options;
    }
    const std::string& path = call.destination;
    ResponseHandle response = testsupport::RunTransfer(kind, options, url, call);
    Outcome outcome;
    if (response == nullptr) return outcome;
    outcome.error = zopGetHttpError(response);
    outcome.status = zopGetHttpCode(response);
    if (IsDownload(kind)) {
        outcome.body = testsupport::ReadFileBytes(path).value_or("");
    } else if (const char* body = zopGetHttpBody(response)) {
        outcome.body.assign(body, zopGetHttpBodyLen(response));
    }
    zopFreeHttp(response);
    if (destination.empty()) std::remove(path.c_str());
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
        {ZOPOPT_PROXY_TYPE, 4, 0},                {ZOPOPT_PROXY_TYPE, ProxyTypeSocks5, 1},
        {ZOPOPT_VERIFY_PEER, -1, 0},              {ZOPOPT_HTTP_VERSION, 2, 0},
        {ZOPOPT_HTTP_VERSION, ZOPHTTP_HTTP_1_1, 1}, {ZOPOPT_PROXY, 1, 0},
        {ZOPOPT_RESUME, 2, 0},                    {ZOPOPT_RESUME, 1, 1},
        {ZOPOPT_RETRIES, -1, 0},                  {ZOPOPT_RETRIES, 101, 0},
        {ZOPOPT_RETRIES, 100, 1},                 {ZOPOPT_RETRY_CONNREFUSED, 2, 0},
        {ZOPOPT_RETRY_CONNREFUSED, 1, 1},         {ZOPOPT_RETRY_MAX_WAIT_MS, -1, 0},
        {ZOPOPT_RETRY_MAX_WAIT_MS, 2147483648LL, 0}, {ZOPOPT_RETRY_MAX_WAIT_MS, 0, 1},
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

void ZOPHTTP_CALL CountCall(ResponseHandle response, void* calls) {
    ++*static_cast<int*>(calls);
    zopFreeHttp(response);
}

// The refusals of the "With" calls are those of the calls without "With":
// each required argument null (and a length without bytes, an empty form
// URL) gives the zero value, never reaches the server and never calls back,
// with an options object or without. The same call with every argument
// given goes through, so the refusal is the argument's.
TEST_F(TransferOptions, TheWithCallsRefuseTheArgumentsTheirPlainCallsRefuse) {
    enum Missing { Nothing, Method, Url, EmptyUrl, DataForLength, Path, Form, Callback };
    struct Case {
        Kind kind;
        Missing missing;
        const char* what;
    } cases[] = {
        {Kind::SyncRequest, Method, "method null"},       {Kind::SyncRequest, Url, "url null"},
        {Kind::SyncRequest, DataForLength, "data null with a length"},
        {Kind::AsyncRequest, Method, "method null"},      {Kind::AsyncRequest, Url, "url null"},
        {Kind::AsyncRequest, DataForLength, "data null with a length"},
        {Kind::AsyncRequest, Callback, "callback null"},
        {Kind::SyncDownload, Url, "url null"},            {Kind::SyncDownload, Path, "localPath null"},
        {Kind::AsyncDownload, Url, "url null"},           {Kind::AsyncDownload, Path, "localPath null"},
        {Kind::AsyncDownload, Callback, "callback null"},
        {Kind::SyncForm, Url, "url null"},                {Kind::SyncForm, EmptyUrl, "url empty"},
        {Kind::SyncForm, Form, "form null"},
        {Kind::AsyncForm, Url, "url null"},               {Kind::AsyncForm, EmptyUrl, "url empty"},
        {Kind::AsyncForm, Form, "form null"},             {Kind::AsyncForm, Callback, "callback null"},
    };
    const std::string token = testsupport::UniqueToken();
    const std::string refusedUrl = testsupport::HttpUrl("/echo/" + token + "refused");
    const std::string path = "zop-options-" + token + ".bin";
    int calls = 0;
    Options options;
    options.Number(ZOPOPT_MAX_REDIRECTS, 5);
    // Runs one call of the kind with the argument left out (Nothing: all
    // given); true when it was accepted.
    auto call = [&](Kind kind, Missing missing, OptionsHandle with, const std::string& url) {
        const char* target = missing == Url ? nullptr : missing == EmptyUrl ? "" : url.c_str();
        const char* method = missing == Method ? nullptr : "GET";
        const std::uint32_t length = missing == DataForLength ? 5 : 0;
        const char* destination = missing == Path ? nullptr : path.c_str();
        CompletionCallback callback = missing == Callback ? nullptr : &CountCall;
        FormHandle form = nullptr;
        if (kind == Kind::SyncForm || kind == Kind::AsyncForm) {
            form = zopCreateForm();
            zopFormAddValue(form, "field", "value");
        }
        FormHandle given = missing == Form ? nullptr : form;
        bool accepted = false;
        ResponseHandle response = nullptr;
        switch (kind) {
            case Kind::SyncRequest:
                response = zopSyncRequestWith(with, method, target, nullptr, nullptr, length);
                break;
            case Kind::AsyncRequest:
                accepted = zopAsyncRequestWith(with, method, target, nullptr, nullptr, length, callback, &calls) != 0;
                break;
            case Kind::SyncDownload: response = zopSyncDownloadWith(with, target, nullptr, destination); break;
            case Kind::AsyncDownload:
                accepted = zopAsyncDownloadWith(with, target, nullptr, destination, callback, &calls) != 0;
                break;
            case Kind::SyncForm: response = zopSyncPostFormWith(with, target, nullptr, given); break;
            case Kind::AsyncForm:
                // Handed over when accepted; a refused form stays the host's.
                accepted = zopAsyncPostFormWith(with, target, nullptr, given, callback, &calls, 1) != 0;
                if (accepted) form = nullptr;
                break;
        }
        if (response != nullptr) {
            accepted = true;
            ++calls;  // counted as the asynchronous ones are
            zopFreeHttp(response);
        }
        if (form != nullptr) zopDeleteForm(form);
        return accepted;
    };
    for (const Case& c : cases) {
        for (OptionsHandle with : {options.handle, static_cast<OptionsHandle>(nullptr)}) {
            EXPECT_FALSE(call(c.kind, c.missing, with, refusedUrl))
                << Name(c.kind) << ", " << c.what << (with ? "" : ", no options") << ": accepted";
        }
    }
    // Every call with all its arguments; queued after the refused calls, so
    // a refused request that was queued all the same is sent and delivered
    // before these (requests in queue order; downloads are counted too).
    for (Kind kind : kKinds)
        EXPECT_TRUE(call(kind, Nothing, options.handle, testsupport::HttpUrl("/echo/" + token + "ok" + Name(kind))))
            << Name(kind) << " with every argument: refused";
    EXPECT_TRUE(testsupport::PumpUntil([&] { return calls == 6; })) << calls << " calls back";
    testsupport::PumpFor(100ms);
    EXPECT_EQ(6, calls) << "a refused call called back";
    for (Kind kind : kKinds) EXPECT_EQ(1, testsupport::FetchCount(token + "ok" + Name(kind))) << Name(kind);
    EXPECT_EQ(0, testsupport::FetchCount(token + "refused")) << "a refused call reached the server";
    std::remove(path.c_str());
}

// Redirects through every kind of call: not followed (the 3xx is the
// result), a limit that stops the chain (error 47; a limit of 0 at the
// first redirect), a limit that lets it through, and the options object
// deleted right after the call.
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
        Outcome first = Transfer(kind, url, zero.handle);
        EXPECT_EQ(302, first.status);
        EXPECT_EQ(47, first.error);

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

// ---- cookies (zopHttpSetCookies, zopHttpFlushCookies)

bool SendsCookie(Kind kind, const std::string& cookie) {
    const std::string token = testsupport::UniqueToken();
    Outcome echoed = Transfer(kind, testsupport::HttpUrl("/echo/" + token), nullptr);
    EXPECT_EQ(200, echoed.status);
    return echoed.body.find("\r\nCookie: ") != std::string::npos && echoed.body.find(cookie) != std::string::npos;
}

bool SendsAnyCookie(Kind kind) { return SendsCookie(kind, "Cookie: "); }

// Off by default (a cookie set is neither stored nor sent), on in memory
// (what one answer sets the next request sends, through every kind of
// call), and off again: the same pooled handles send nothing.
TEST_F(TransferOptions, CookiesOnlyWhileTheJarIsOn) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        const std::string value = testsupport::UniqueToken();
        EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/set-cookie/zop/" + value), nullptr).status);
        EXPECT_FALSE(SendsAnyCookie(kind)) << "cookies before they were turned on";
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_MEMORY, nullptr));
        EXPECT_FALSE(SendsAnyCookie(kind)) << "a cookie from before the jar";
        EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/set-cookie/zop/" + value), nullptr).status);
        EXPECT_TRUE(SendsCookie(kind, "zop=" + value));
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr));
        EXPECT_FALSE(SendsAnyCookie(kind)) << "sent after off";
        EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/set-cookie/zop/" + value), nullptr).status);
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_MEMORY, nullptr));
        EXPECT_FALSE(SendsAnyCookie(kind)) << "stored while off, or kept across off";
        ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr));
    }
}

TEST_F(TransferOptions, CookieSettingsRefused) {
    struct Case {
        int32_t mode;
        const char* path;
    } refused[] = {{-1, nullptr}, {3, nullptr}, {ZOPHTTP_COOKIES_FILE, nullptr}, {ZOPHTTP_COOKIES_FILE, ""},
                   {ZOPHTTP_COOKIES_MEMORY, "jar.txt"}, {ZOPHTTP_COOKIES_OFF, "jar.txt"}};
    for (const Case& c : refused) EXPECT_EQ(0, zopHttpSetCookies(c.mode, c.path)) << c.mode;
    EXPECT_EQ(0, zopHttpFlushCookies()) << "flushed while off";
    ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_MEMORY, nullptr));
    EXPECT_EQ(1, zopHttpFlushCookies()) << "a jar in memory has nothing to write";
    zopHttpShutdown();
    EXPECT_EQ(0, zopHttpSetCookies(ZOPHTTP_COOKIES_MEMORY, nullptr)) << "before start-up";
    EXPECT_EQ(0, zopHttpFlushCookies());
    zopHttpStartup();
    EXPECT_FALSE(SendsAnyCookie(Kind::SyncRequest)) << "shutdown did not put the default back";
}

// A jar file: written when asked (owner-only where the platform has such
// permissions) and at shutdown, loaded at the next start-up's
// zopHttpSetCookies; the next start-up sends nothing before that.
TEST_F(TransferOptions, CookiesAcrossAShutdownInAJarFile) {
    const std::string jar = "zop-cookies-" + testsupport::UniqueToken() + ".txt";
    const std::string first = testsupport::UniqueToken(), second = testsupport::UniqueToken();
    ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str())) << "a jar file not there yet";
    EXPECT_EQ(200, Transfer(Kind::SyncRequest, testsupport::HttpUrl("/set-cookie/one/" + first), nullptr).status);
    ASSERT_EQ(1, zopHttpFlushCookies());
    const std::string flushed = testsupport::ReadFileBytes(jar).value_or("");
    EXPECT_EQ(0u, flushed.find("# Netscape HTTP Cookie File")) << flushed;
    EXPECT_NE(std::string::npos, flushed.find(first)) << flushed;
#if !defined(_WIN32)
    const auto permissions = std::filesystem::status(jar).permissions();
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              permissions & std::filesystem::perms::all);
#endif
    EXPECT_EQ(200, Transfer(Kind::AsyncDownload, testsupport::HttpUrl("/set-cookie/two/" + second), nullptr).status);
    zopHttpShutdown();
    const std::string written = testsupport::ReadFileBytes(jar).value_or("");
    EXPECT_NE(std::string::npos, written.find(second)) << "not written at shutdown:\n" << written;
    zopHttpStartup();
    EXPECT_FALSE(SendsAnyCookie(Kind::SyncRequest)) << "on before it was asked for";
    ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str()));
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        EXPECT_TRUE(SendsCookie(kind, "one=" + first));
        EXPECT_TRUE(SendsCookie(kind, "two=" + second));
    }
    ASSERT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr));
    std::remove(jar.c_str());
}

// ---- decompression (ZOPOPT_DECOMPRESS)

const std::string kPlainText = [] {
    std::string text;
    for (int i = 0; i < 8; ++i) text += "a text nginx compresses when asked\n";
    return text;
}();

bool IsGzip(const std::string& bytes) { return bytes.size() > 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b'; }

// nginx compresses for a request that accepts gzip: decoded with the
// option, through requests and downloads; the host's own Accept-Encoding
// line without it gets the compressed bytes, as before.
TEST_F(TransferOptions, DecompressHandsOverTheDecodedBody) {
    const std::string url = testsupport::NginxUrl("/gzip/text.txt");
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        Options decoding;
        decoding.Number(ZOPOPT_DECOMPRESS, 1);
        Outcome decoded = Transfer(kind, url, decoding.handle);
        EXPECT_EQ(200, decoded.status);
        EXPECT_EQ(kPlainText, decoded.body);
        Options decodingOwnLine;
        decodingOwnLine.Number(ZOPOPT_DECOMPRESS, 1);
        EXPECT_EQ(kPlainText, Transfer(kind, url, decodingOwnLine.handle, "Accept-Encoding: gzip").body);
        EXPECT_TRUE(IsGzip(Transfer(kind, url, nullptr, "Accept-Encoding: gzip").body)) << "the host's own line";
        Options off;
        off.Number(ZOPOPT_DECOMPRESS, 0);
        EXPECT_TRUE(IsGzip(Transfer(kind, url, off.handle, "Accept-Encoding: gzip").body));
        EXPECT_EQ(kPlainText, Transfer(kind, url, nullptr).body) << "nothing asked, nothing encoded";
    }
    Options bad;
    EXPECT_EQ(0, zopOptionsSetNumber(bad.handle, ZOPOPT_DECOMPRESS, 2));
    EXPECT_EQ(0, zopOptionsSetText(bad.handle, ZOPOPT_DECOMPRESS, "1"));
    EXPECT_EQ(1, zopOptionsUnset(bad.handle, ZOPOPT_DECOMPRESS));
}

// A decoding transfer leaves nothing on its pooled handle: the next plain
// request with its own Accept-Encoding line gets the compressed bytes back.
TEST_F(TransferOptions, DecompressIsPutBackOnTheHandle) {
    const std::string url = testsupport::NginxUrl("/gzip/text.txt");
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload}) {
        SCOPED_TRACE(Name(kind));
        Options decoding;
        decoding.Number(ZOPOPT_DECOMPRESS, 1);
        EXPECT_EQ(kPlainText, Transfer(kind, url, decoding.handle).body);
        EXPECT_TRUE(IsGzip(Transfer(kind, url, nullptr, "Accept-Encoding: gzip").body)) << "still decoding";
        const std::string token = testsupport::UniqueToken();
        Outcome echoed = Transfer(kind, testsupport::HttpUrl("/echo/" + token), nullptr);
        EXPECT_EQ(std::string::npos, echoed.body.find("Accept-Encoding")) << echoed.body;
    }
}

// The cache keeps decoded bodies apart: stored decoded and served to
// decoding downloads only; never to a plain download nor to one with its
// own Accept-Encoding line; a row stored as received (or without the
// record, as earlier versions left it) is revalidated for a decoding
// download, never served. The resource is encoded whatever the request
// asks (a stored .gz with its Content-Encoding line), fresh for an hour.
TEST_F(TransferOptions, DecodedBodiesInTheCache) {
    const std::string cache = "zop-decoded-cache-" + testsupport::UniqueToken();
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    const std::string name = "gz-" + testsupport::UniqueToken();
    const std::string decodedText = [] {
        std::string text;
        for (int i = 0; i < 4; ++i) text += "decoded text, the same every time\n";
        return text;
    }();
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x28\x49\xad\x28\xd1\x51\x28\xc9"
        "\x48\x55\x28\x4e\xcc\x4d\x55\x48\x2d\x4b\x2d\xaa\x54\x28\xc9\xcc\x4d\xe5\x4a\xa1\x8b\x0a\x00\xfe\x0f\x29"
        "\x1e\x88\x00\x00\x00",
        57);
    testsupport::SetResource(name, gzipped,
                             {"Content-Encoding: gzip", "ETag: \"v1\"", "Cache-Control: max-age=3600"});
    const std::string url = testsupport::ResourceUrl(name);
    Options decoding;
    decoding.Number(ZOPOPT_DECOMPRESS, 1);
    struct Step {
        const char* what;
        bool decodes;
        const char* headers;
        int status;
        bool decodedBody;
        int fetches;  // the server's count of requests for the resource after the step
        bool conditional;  // the last request carried the stored validator
    } steps[] = {
        {"plain, stored as received", false, nullptr, 200, false, 1, false},
        {"plain, served", false, nullptr, 304, false, 1, false},
        {"decoding: the row as received is revalidated, then fetched", true, nullptr, 200, true, 3, false},
        {"decoding, served the decoded row", true, nullptr, 304, true, 3, false},
        {"own Accept-Encoding: not the decoded row", false, "Accept-Encoding: gzip", 200, false, 4, false},
        {"decoding, stored decoded again", true, nullptr, 200, true, 6, false},
        {"plain: not the decoded row", false, nullptr, 200, false, 7, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Outcome outcome = Transfer(Kind::SyncDownload, url, step.decodes ? decoding.handle : nullptr, step.headers);
        EXPECT_EQ(step.status, outcome.status);
        EXPECT_EQ(step.decodedBody ? decodedText : gzipped, outcome.body);
        EXPECT_EQ(step.fetches, testsupport::FetchCount("/resource/" + name));
    }
    // A row without the record: rows of earlier versions.
    zopHttpShutdown();
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((cache + "/httpCache.db").c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE ZopEntry SET Decoded=NULL", nullptr, nullptr, nullptr));
    sqlite3_close(db);
    zopHttpStartup();
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    EXPECT_EQ(304, Transfer(Kind::SyncDownload, url, nullptr).status) << "a plain download is served as before";
    Outcome revalidated = Transfer(Kind::AsyncDownload, url, decoding.handle);
    EXPECT_EQ(200, revalidated.status);
    EXPECT_EQ(decodedText, revalidated.body);
    EXPECT_EQ(9, testsupport::FetchCount("/resource/" + name)) << "revalidated (a 304), then fetched";
    Outcome served = Transfer(Kind::AsyncDownload, url, decoding.handle);
    EXPECT_EQ(304, served.status);
    EXPECT_EQ(decodedText, served.body);
    EXPECT_EQ(9, testsupport::FetchCount("/resource/" + name));
    zopHttpShutdown();
    zopHttpStartup();
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
}

// ---------------------------------------------------------------- retries

// The body the test server's /flaky route answers once it stops failing.
std::string FlakyBody() {
    std::string body = "flaky";
    for (int i = 0; body.size() < 64; ++i) body.push_back(static_cast<char>(i % 251));
    return body;
}

std::string FlakyUrl(const std::string& name, int failures, const std::string& how, const std::string& query = "") {
    return testsupport::HttpUrl("/flaky/" + name + "/" + std::to_string(failures) + "/" + how +
                                (query.empty() ? "" : "?" + query));
}

// Back-offs of a millisecond (the testing hook), unless a test asks for
// others; the default again afterwards.
class TransferRetries : public TransferOptions {
protected:
    void SetUp() override {
        TransferOptions::SetUp();
        Http::Base::RetryPolicy::SetFirstDelayForTesting(1);
    }
    void TearDown() override {
        Http::Base::RetryPolicy::SetFirstDelayForTesting(0);
        TransferOptions::TearDown();
    }
};

// Every retried status through every kind of call: the answer after the
// failures is the result (a download's destination written again from its
// start, without the failures' bodies), the server counts one request per
// attempt; too few retries end with the last failure; statuses that are
// not transient, and transfers without the option, are sent once.
TEST_F(TransferRetries, TransientStatusesAreTriedAgainInEveryKindOfTransfer) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        for (int status : {408, 429, 500, 502, 503, 504}) {
            SCOPED_TRACE(status);
            const std::string name = testsupport::UniqueToken();
            Options options;
            options.Number(ZOPOPT_RETRIES, 3);
            Outcome outcome = Transfer(kind, FlakyUrl(name, 2, std::to_string(status)), options.handle);
            EXPECT_EQ(0, outcome.error);
            EXPECT_EQ(200, outcome.status);
            EXPECT_EQ(FlakyBody(), outcome.body);
            EXPECT_EQ(3, testsupport::FetchCount(name));
        }
        const std::string fewer = testsupport::UniqueToken();
        Options one;
        one.Number(ZOPOPT_RETRIES, 1);
        Outcome last = Transfer(kind, FlakyUrl(fewer, 5, "503"), one.handle);
        EXPECT_EQ(503, last.status);
        EXPECT_EQ("503 flaky\n", last.body);
        EXPECT_EQ(2, testsupport::FetchCount(fewer));
        for (int status : {404, 501}) {
            const std::string once = testsupport::UniqueToken();
            EXPECT_EQ(status, Transfer(kind, FlakyUrl(once, 5, std::to_string(status)), one.handle).status);
            EXPECT_EQ(1, testsupport::FetchCount(once)) << status << " is no transient failure";
        }
        const std::string unset = testsupport::UniqueToken();
        EXPECT_EQ(503, Transfer(kind, FlakyUrl(unset, 5, "503"), nullptr).status);
        EXPECT_EQ(1, testsupport::FetchCount(unset)) << "no retries unless asked for";
    }
}

// A request body is sent again whole by each attempt.
TEST_F(TransferRetries, EachAttemptSendsTheWholeBody) {
    const std::string payload = "the body of every attempt";
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "zopAsyncRequestWith" : "zopSyncRequestWith");
        const std::string name = testsupport::UniqueToken();
        const std::string url = FlakyUrl(name, 2, "503");
        Options options;
        options.Number(ZOPOPT_RETRIES, 2);
        ResponseHandle response = nullptr;
        if (async) {
            ASSERT_NE(0u, zopAsyncRequestWith(options.handle, "POST", url.c_str(), nullptr, payload.data(),
                                              static_cast<uint32_t>(payload.size()), &Deliver, &response));
            ASSERT_TRUE(testsupport::PumpUntil([&] { return response != nullptr; }));
        } else {
            response = zopSyncRequestWith(options.handle, "POST", url.c_str(), nullptr, payload.data(),
                                          static_cast<uint32_t>(payload.size()));
        }
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(200, zopGetHttpCode(response));
        zopFreeHttp(response);
        EXPECT_EQ(3, testsupport::FetchCount(name));
        const std::string last = testsupport::FetchLog(name);
        EXPECT_EQ(payload, last.substr(last.find("\r\n\r\n") + 4));
    }
}

// With back-offs of ten minutes, the retries still come at once when the
// server's Retry-After asks for none, or when the cap (ZOPOPT_RETRY_MAX_WAIT_MS)
// is below both the Retry-After and the back-off: a wait not honoured or not
// capped would hold the transfer far beyond the test's limits.
TEST_F(TransferRetries, RetryAfterIsHonouredUpToTheCap) {
    Http::Base::RetryPolicy::SetFirstDelayForTesting(10 * 60 * 1000);
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::AsyncDownload, Kind::AsyncForm}) {
        SCOPED_TRACE(Name(kind));
        struct Case {
            const char* query;
            int64_t capMs;  // -1: not set
        } cases[] = {{"retry-after=0", -1}, {"retry-after=3600", 5}, {"", 5}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.query);
            const std::string name = testsupport::UniqueToken();
            Options options;
            options.Number(ZOPOPT_RETRIES, 2);
            if (c.capMs >= 0) options.Number(ZOPOPT_RETRY_MAX_WAIT_MS, c.capMs);
            EXPECT_EQ(200, Transfer(kind, FlakyUrl(name, 2, "429", c.query), options.handle).status);
            EXPECT_EQ(3, testsupport::FetchCount(name));
        }
    }
}

// A time-out (28) is tried again; so is a download cut part way, which with
// ZOPOPT_RESUME asks for the rest, tied by If-Range to the version the cut
// answer named, and appends it. With ZOPOPT_RESUME an error answer's body
// never reaches the destination, so no retry resumes after one.
TEST_F(TransferRetries, TimeOutsAreTriedAgainAndAResumingDownloadAsksForTheRest) {
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload, Kind::AsyncDownload,
                      Kind::SyncForm}) {
        SCOPED_TRACE(Name(kind));
        const std::string name = testsupport::UniqueToken();
        Options options;
        options.Number(ZOPOPT_RETRIES, 1).Number(ZOPOPT_TOTAL_TIMEOUT_MS, 500);
        EXPECT_EQ(200, Transfer(kind, FlakyUrl(name, 1, "stall"), options.handle).status);
        EXPECT_EQ(2, testsupport::FetchCount(name));
    }
    for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        const std::string name = testsupport::UniqueToken();
        const std::string destination = "zop-options-" + name + ".bin";
        Options options;
        options.Number(ZOPOPT_RETRIES, 1).Number(ZOPOPT_IDLE_TIMEOUT_MS, 300).Number(ZOPOPT_RESUME, 1);
        Outcome outcome = Transfer(kind, FlakyUrl(name, 1, "half"), options.handle, nullptr, false, destination);
        EXPECT_EQ(206, outcome.status);
        EXPECT_EQ(FlakyBody(), testsupport::ReadFileBytes(destination).value_or(""));
        EXPECT_EQ(2, testsupport::FetchCount(name));
        const std::string asked = testsupport::FetchLog(name);
        EXPECT_NE(std::string::npos, asked.find("\r\nRange: bytes=32-\r\n")) << asked;
        EXPECT_NE(std::string::npos, asked.find("\r\nIf-Range: \"flaky\"\r\n")) << asked;
        std::remove(destination.c_str());

        const std::string afterError = testsupport::UniqueToken();
        Options resuming;
        resuming.Number(ZOPOPT_RETRIES, 1).Number(ZOPOPT_RESUME, 1);
        EXPECT_EQ(200, Transfer(kind, FlakyUrl(afterError, 1, "503"), resuming.handle, "If-Range: \"flaky\"", false,
                                destination)
                           .status);
        EXPECT_EQ(FlakyBody(), testsupport::ReadFileBytes(destination).value_or(""));
        std::remove(destination.c_str());
        const std::string once = testsupport::UniqueToken();
        Options resumeOnly;
        resumeOnly.Number(ZOPOPT_RESUME, 1);
        EXPECT_EQ(503, Transfer(kind, FlakyUrl(once, 1, "503"), resumeOnly.handle, nullptr, false, destination).status);
        EXPECT_FALSE(testsupport::ReadFileBytes(destination).has_value()) << "an error answer's body was written";
        std::remove(destination.c_str());
    }
}

// An attempt's outcome as the policy sees it.
class FinishedAttempt : public Http::Base::HttpResponse {
public:
    FinishedAttempt(int error, long status) {
        if (error < 0)
            MarkNotCompleted();
        else
            StoreResult(static_cast<CURLcode>(error));
        SetStatusCode(status);
    }
};

// Which outcomes are tried again, and the back-off: from the first delay,
// doubling, capped, for as many retries as asked.
TEST_F(TransferRetries, TheOutcomesTriedAgainAndTheBackOff) {
    struct Case {
        int error;
        long status;
        bool connectionRefused;
        bool transient;
    } cases[] = {
        {28, 0, false, true},  {6, 0, false, true},    {5, 0, false, true},    {7, 0, false, false},
        {7, 0, true, true},    {52, 0, true, false},   {56, 0, true, false},   {-1, 0, true, false},
        {0, 408, false, true}, {0, 429, false, true},  {0, 500, false, true},  {0, 502, false, true},
        {0, 503, false, true}, {0, 504, false, true},  {0, 200, false, false}, {0, 404, false, false},
        {0, 501, false, false}, {0, 505, false, false}, {0, 304, false, false},
    };
    for (const Case& c : cases) {
        Http::Base::TransferOptions options;
        options.SetNumber(ZOPOPT_RETRIES, 1);
        options.SetNumber(ZOPOPT_RETRY_CONNREFUSED, c.connectionRefused ? 1 : 0);
        FinishedAttempt attempt(c.error, c.status);
        EXPECT_EQ(c.transient, Http::Base::RetryPolicy(options).IsTransient(attempt))
            << "error " << c.error << ", status " << c.status << ", connection refused " << c.connectionRefused;
    }
    Http::Base::RetryPolicy::SetFirstDelayForTesting(0);
    Http::Base::TransferOptions options;
    options.SetNumber(ZOPOPT_RETRIES, 4);
    options.SetNumber(ZOPOPT_RETRY_MAX_WAIT_MS, 3000);
    Http::Base::RetryPolicy policy(options);
    FinishedAttempt timedOut(28, 0);
    std::vector<std::uint32_t> waits;
    std::uint32_t wait = 0;
    while (policy.NextAttempt(timedOut, &wait)) waits.push_back(wait);
    EXPECT_EQ((std::vector<std::uint32_t>{1000, 2000, 3000, 3000}), waits);
    EXPECT_FALSE(Http::Base::RetryPolicy(Http::Base::TransferOptions()).NextAttempt(timedOut, &wait))
        << "no retries unless asked for";
}

// A cancellation during a back-off of ten minutes ends it at once: no
// callback, no further attempt, and (one at a time) the request queued
// behind the cancelled one runs.
TEST_F(TransferRetries, ACancellationEndsABackOffAtOnce) {
    Http::Base::RetryPolicy::SetFirstDelayForTesting(10 * 60 * 1000);
    Options options;
    options.Number(ZOPOPT_RETRIES, 3);
    const std::string request = testsupport::UniqueToken();
    ResponseHandle cancelled = nullptr;
    RequestId id = zopAsyncRequestWith(options.handle, "GET", FlakyUrl(request, 5, "503").c_str(), nullptr, nullptr,
                                       0, &Deliver, &cancelled);
    ASSERT_NE(0u, id);
    ResponseHandle behind = nullptr;
    ASSERT_NE(0u, zopAsyncRequestWith(nullptr, "GET", testsupport::HttpUrl("/status/200").c_str(), nullptr, nullptr,
                                      0, &Deliver, &behind));
    ASSERT_TRUE(testsupport::PumpUntil([&] { return testsupport::FetchCount(request) == 1; }));
    zopAsyncCancel(id);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return behind != nullptr; }));
    EXPECT_EQ(200, zopGetHttpCode(behind));
    zopFreeHttp(behind);

    const std::string download = testsupport::UniqueToken();
    const std::string path = "zop-options-" + download + ".bin";
    ResponseHandle never = nullptr;
    DownloadId downloadId =
        zopAsyncDownloadWith(options.handle, FlakyUrl(download, 5, "503").c_str(), nullptr, path.c_str(), &Deliver,
                             &never);
    ASSERT_NE(0u, downloadId);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return testsupport::FetchCount(download) == 1; }));
    zopAsyncCancelDownload(downloadId);
    testsupport::PumpFor(200ms);
    EXPECT_EQ(nullptr, cancelled);
    EXPECT_EQ(nullptr, never);
    EXPECT_EQ(1, testsupport::FetchCount(request));
    EXPECT_EQ(1, testsupport::FetchCount(download));
    std::remove(path.c_str());
}

// Shutdown during back-offs of ten minutes ends them all at once: the
// asynchronous work is dropped without callbacks, a synchronous call returns
// its last answer, and nothing is sent again.
TEST_F(TransferRetries, ShutdownEndsEveryBackOffAtOnce) {
    Http::Base::RetryPolicy::SetFirstDelayForTesting(10 * 60 * 1000);
    Options options;
    options.Number(ZOPOPT_RETRIES, 3);
    const std::string request = testsupport::UniqueToken();
    const std::string download = testsupport::UniqueToken();
    const std::string synchronous = testsupport::UniqueToken();
    const std::string path = "zop-options-" + download + ".bin";
    ResponseHandle delivered = nullptr;
    ASSERT_NE(0u, zopAsyncRequestWith(options.handle, "GET", FlakyUrl(request, 5, "503").c_str(), nullptr, nullptr,
                                      0, &Deliver, &delivered));
    ASSERT_NE(0u, zopAsyncDownloadWith(options.handle, FlakyUrl(download, 5, "503").c_str(), nullptr, path.c_str(),
                                       &Deliver, &delivered));
    int syncStatus = 0;
    std::thread caller([&] {
        ResponseHandle response =
            zopSyncRequestWith(options.handle, "GET", FlakyUrl(synchronous, 5, "503").c_str(), nullptr, nullptr, 0);
        syncStatus = zopGetHttpCode(response);
        zopFreeHttp(response);
    });
    ASSERT_TRUE(testsupport::PumpUntil([&] {
        return testsupport::FetchCount(request) == 1 && testsupport::FetchCount(download) == 1 &&
               testsupport::FetchCount(synchronous) == 1;
    }));
    zopHttpShutdown();
    caller.join();
    EXPECT_EQ(503, syncStatus);
    EXPECT_EQ(nullptr, delivered);
    EXPECT_EQ(1, testsupport::FetchCount(request));
    EXPECT_EQ(1, testsupport::FetchCount(download));
    EXPECT_EQ(1, testsupport::FetchCount(synchronous));
    std::remove(path.c_str());
}

// ---------------------------------------------------------------- resume

std::string SmallBin() {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

std::string PatternBytes(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i % 251));
    return bytes;
}

// What a resumed download does with each answer, against nginx (which
// honours Range and If-Range) and the test server (which ignores them, or
// answers a part of its own): the destination's bytes afterwards, the status
// and the error; and what the request asked for.
TEST_F(TransferOptions, AResumedDownloadAppendsOnlyTheRestOfTheSameVersion) {
    const std::string smallBin = testsupport::NginxUrl("/small.bin");
    ResponseHandle probe = zopSyncRequest("HEAD", smallBin.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(nullptr, probe);
    ASSERT_NE(nullptr, zopGetHttpHeader(probe, "ETag"));
    const std::string etag = zopGetHttpHeader(probe, "ETag");
    zopFreeHttp(probe);
    const std::string whole = SmallBin();
    const std::string otherPart = "0123456789";
    const std::string ifRange = "If-Range: " + etag;
    struct Case {
        const char* what;
        std::string url;
        std::string before;  // the destination's bytes before
        std::string headers;
        int status, error;
        std::string after;
    } cases[] = {
        {"206 from the destination's end: appended", smallBin, whole.substr(0, 40), ifRange, 206, 0, whole},
        {"If-Range not matching: 200 replaces", smallBin, "bytes of another version", "If-Range: \"other\"", 200, 0,
         whole},
        {"416 for a complete file: left, success", smallBin, whole, ifRange, 416, 0, whole},
        {"416 for a longer file: left, failure", smallBin, whole + whole, ifRange, 416, 33, whole + whole},
        {"the range ignored: 200 replaces", testsupport::HttpUrl("/bytes/50"), "partial", "If-Range: \"x\"", 200, 0,
         PatternBytes(50)},
        {"206 from elsewhere: untouched, failure",
         testsupport::RawUrl("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/20\r\nContent-Length: "
                             "5\r\nConnection: close\r\n\r\nabcde"),
         otherPart, "If-Range: \"x\"", 206, 33, otherPart},
        {"another answer: untouched", testsupport::HttpUrl("/status/404"), otherPart, "If-Range: \"x\"", 404, 0,
         otherPart},
        {"206 of another version than the If-Range one: untouched, failure",
         testsupport::RawUrl("HTTP/1.1 206 Partial Content\r\nETag: \"y\"\r\nContent-Range: bytes 10-12/13\r\n"
                             "Content-Length: 3\r\nConnection: close\r\n\r\nabc"),
         otherPart, "If-Range: \"x\"", 206, 33, otherPart},
        {"206 running past its Content-Range: cut back, failure",
         testsupport::RawUrl("HTTP/1.1 206 Partial Content\r\nETag: \"x\"\r\nContent-Range: bytes 10-12/13\r\n"
                             "Content-Length: 3000\r\nConnection: close\r\n\r\n" +
                             std::string(3000, 'z')),
         otherPart, "If-Range: \"x\"", 206, 33, otherPart},
        {"206 ending before its Content-Range: what arrived kept, failure",
         testsupport::RawUrl("HTTP/1.1 206 Partial Content\r\nETag: \"x\"\r\nContent-Range: bytes 10-12/13\r\n"
                             "Content-Length: 2\r\nConnection: close\r\n\r\nab"),
         otherPart, "If-Range: \"x\"", 206, 18, otherPart + "ab"},
        {"206 of the If-Range version and its length: appended",
         testsupport::RawUrl("HTTP/1.1 206 Partial Content\r\nETag: \"x\"\r\nContent-Range: bytes 10-12/13\r\n"
                             "Content-Length: 3\r\nConnection: close\r\n\r\nabc"),
         otherPart, "If-Range: \"x\"", 206, 0, otherPart + "abc"},
    };
    for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string destination = "zop-options-resume-" + testsupport::UniqueToken() + ".bin";
            ASSERT_TRUE(testsupport::WriteFileBytes(destination, c.before));
            Options options;
            options.Number(ZOPOPT_RESUME, 1);
            Outcome outcome = Transfer(kind, c.url, options.handle, c.headers.c_str(), false, destination);
            EXPECT_EQ(c.status, outcome.status);
            EXPECT_EQ(c.error, outcome.error);
            EXPECT_EQ(c.after, testsupport::ReadFileBytes(destination).value_or("(none)"));
            std::remove(destination.c_str());
        }
        // What is asked: the rest from the destination's length, with the
        // host's validator; without any validator nothing is resumed.
        const std::string token = testsupport::UniqueToken();
        const std::string destination = "zop-options-resume-" + token + ".bin";
        ASSERT_TRUE(testsupport::WriteFileBytes(destination, "partial"));
        Options options;
        options.Number(ZOPOPT_RESUME, 1);
        Transfer(kind, testsupport::HttpUrl("/bytes/50?" + token), options.handle, "If-Range: \"x\"", false,
                 destination);
        const std::string asked = testsupport::FetchLog(token);
        EXPECT_NE(std::string::npos, asked.find("\r\nRange: bytes=7-\r\n")) << asked;
        ASSERT_TRUE(testsupport::WriteFileBytes(destination, "partial"));
        const std::string unvalidated = testsupport::UniqueToken();
        EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/bytes/50?" + unvalidated), options.handle, nullptr,
                                false, destination)
                           .status);
        EXPECT_EQ(std::string::npos, testsupport::FetchLog(unvalidated).find("Range:")) << "a part without a validator";
        EXPECT_EQ(PatternBytes(50), testsupport::ReadFileBytes(destination).value_or(""));
        std::remove(destination.c_str());
    }
}

// With the cache open, the validator comes from the answer it stored: a
// resumed download sends it as If-Range and appends the rest; the resumed
// answer (a part) is neither served from the cache nor stored in it.
// What the cache stored for the URL says nothing of the bytes the
// destination holds (another version, another program's file): a resumed
// download never takes its validator from there, and without one of its
// own asks for the whole body.
TEST_F(TransferOptions, AResumedDownloadNeverTakesItsValidatorFromTheCache) {
    const std::string cache = "zop-options-cache-" + testsupport::UniqueToken();
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    const std::string name = testsupport::UniqueToken();
    const std::string version2 = std::string(500, 'b') + std::string(500, 'B');
    testsupport::SetResource(name, version2, {"Cache-Control: max-age=3600", "ETag: \"v2\""});
    const std::string url = testsupport::ResourceUrl(name);
    EXPECT_EQ(200, Transfer(Kind::SyncDownload, url, nullptr).status) << "stored";
    for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        const std::string destination = "zop-options-resume-" + testsupport::UniqueToken() + ".bin";
        // Version 1's first 500 bytes.
        ASSERT_TRUE(testsupport::WriteFileBytes(destination, std::string(500, 'a')));
        Options options;
        options.Number(ZOPOPT_RESUME, 1);
        const int before = testsupport::FetchCount(name);
        Outcome outcome = Transfer(kind, url, options.handle, nullptr, false, destination);
        EXPECT_EQ(200, outcome.status);
        EXPECT_EQ(0, outcome.error);
        EXPECT_TRUE(version2 == testsupport::ReadFileBytes(destination).value_or("")) << "a file of neither version";
        EXPECT_EQ(before + 1, testsupport::FetchCount(name));
        const std::string asked = testsupport::FetchLog(name);
        EXPECT_EQ(std::string::npos, asked.find("\r\nRange:")) << asked;
        EXPECT_EQ(std::string::npos, asked.find("\r\nIf-Range:")) << asked;
        std::remove(destination.c_str());
    }
    // The stored whole answer is still what the cache serves.
    Outcome served = Transfer(Kind::SyncDownload, url, nullptr);
    EXPECT_EQ(version2, served.body);
    zopHttpShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
}

}  // namespace
