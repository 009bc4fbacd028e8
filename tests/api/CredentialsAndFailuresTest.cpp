// Credentials sent up front or after a challenge (ZOPOPT_AUTH), the hosts
// they go to after a redirect (ZOPOPT_LOCATION_TRUSTED), a User-Agent of the
// transfer's own (ZOPOPT_USER_AGENT), answers of 400 or more as failures
// (ZOPOPT_FAIL_ON_ERROR), the system's proxy (ProxyTypeSystem) and the
// header's named numbers, as a host sees them: what the servers received
// (the test server's log), statuses, errors and destinations. The gtest
// main thread is the start-up thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestOptions.h"
#include "support/TestServers.h"
#include "support/TransferKinds.h"
#include "transport/SystemProxy.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::IsDownload;
using testsupport::Kind;
using testsupport::kKinds;
using testsupport::Name;

using testsupport::Options;

struct Outcome {
    int error = -100;
    int status = 0;
    std::string body;         // the body in memory, or the destination's bytes ("(none)" for no file)
    std::string contentType;  // the answer's Content-Type line, kept with a failure
};

// One transfer through that kind of call. Requests are GETs, or POSTs of
// `body` when it is given; forms post one text part. A download writes
// `destination` (by default a new file, removed afterwards).
Outcome Transfer(Kind kind, const std::string& url, OptionsHandle options, const char* headers = nullptr,
                 const std::string* body = nullptr, const std::string& destination = "") {
    testsupport::TransferCall call;
    call.headers = headers;
    call.destination = destination.empty() ? "zop-auth-" + testsupport::UniqueToken() + ".bin" : destination;
    if (body != nullptr) {
        call.method = "POST";
        call.data = body->data();
        call.length = static_cast<uint32_t>(body->size());
    }
    const std::string& path = call.destination;
    ResponseHandle response = testsupport::RunTransfer(kind, options, url, call);
    Outcome outcome;
    if (response == nullptr) return outcome;
    outcome.error = zopGetHttpError(response);
    outcome.status = zopGetHttpCode(response);
    if (const char* type = zopGetHttpHeader(response, "Content-Type")) outcome.contentType = type;
    if (IsDownload(kind)) {
        outcome.body = testsupport::ReadFileBytes(path).value_or("(none)");
    } else if (const char* bytes = zopGetHttpBody(response)) {
        outcome.body.assign(bytes, zopGetHttpBodyLen(response));
    }
    zopFreeHttp(response);
    if (destination.empty()) std::remove(path.c_str());
    return outcome;
}

// The value of a request line the test server recorded, or "(none)".
std::string SentLine(const std::string& request, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = request.find(key);
    if (at == std::string::npos) return "(none)";
    const std::size_t start = at + key.size();
    return request.substr(start, request.find("\r\n", start) - start);
}

// The win32 build's libcurl answers Digest and NTLM through the system's
// SSPI packages, which Wine lacks (its NTLM needs Samba's ntlm_auth, error
// 94; its Digest answers no challenge): those cases run natively only.
#if defined(_WIN32)
constexpr bool kSspiDigestAndNtlm = false;
#else
constexpr bool kSspiDigestAndNtlm = true;
#endif

class Credentials : public ::testing::Test {
protected:
    void SetUp() override { zopHttpStartup(); }
    void TearDown() override { zopHttpShutdown(); }
};

TEST_F(Credentials, MethodValuesAndTheNewOptionsAreCheckedBySetters) {
    Options options;
    struct Case {
        int32_t option;
        int64_t value;
        int32_t expected;
    } cases[] = {
        {ZOPOPT_AUTH, ZOPHTTP_AUTH_BASIC, 1},
        {ZOPOPT_AUTH, ZOPHTTP_AUTH_DIGEST, 1},
        {ZOPOPT_AUTH, ZOPHTTP_AUTH_ANY, 1},
        {ZOPOPT_AUTH, ZOPHTTP_AUTH_BASIC | ZOPHTTP_AUTH_DIGEST, 1},
        {ZOPOPT_AUTH, 0, 0},
        {ZOPOPT_AUTH, -1, 0},
        {ZOPOPT_AUTH, 16, 0},
        {ZOPOPT_AUTH, ZOPHTTP_AUTH_ANY | 32, 0},
        {ZOPOPT_LOCATION_TRUSTED, 1, 1},
        {ZOPOPT_LOCATION_TRUSTED, 2, 0},
        {ZOPOPT_FAIL_ON_ERROR, 0, 1},
        {ZOPOPT_FAIL_ON_ERROR, -1, 0},
        {ZOPOPT_PROXY_TYPE, ProxyTypeSystem, 1},
        {ZOPOPT_PROXY_TYPE, 4, 0},
        {ZOPOPT_USER_AGENT, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, zopOptionsSetNumber(options.handle, c.option, c.value)) << c.option << " = " << c.value;
    EXPECT_EQ(1, zopOptionsSetText(options.handle, ZOPOPT_USER_AGENT, "agent/1"));
    EXPECT_EQ(1, zopOptionsSetText(options.handle, ZOPOPT_USER_AGENT, nullptr));
    EXPECT_EQ(0, zopOptionsSetText(options.handle, ZOPOPT_AUTH, "basic")) << "a number option as text";
    for (int32_t option : {ZOPOPT_AUTH, ZOPOPT_LOCATION_TRUSTED, ZOPOPT_USER_AGENT, ZOPOPT_FAIL_ON_ERROR})
        EXPECT_EQ(1, zopOptionsUnset(options.handle, option)) << option;
}

// What the first request carries with each method, against a server that
// asks for nothing (/echo): Basic (the default) sends the credentials at
// once; NTLM starts its handshake; several methods, Digest alone and
// Negotiate wait for a challenge, so the password never goes unasked. The
// pooled handles are used one after another, so a method picked by one
// transfer would show in the next. (A POST that negotiates sends a probe
// first: the body case below.)
TEST_F(Credentials, WhatTheFirstRequestCarriesWithEachMethod) {
    struct Case {
        const char* what;
        int64_t methods;  // 0: ZOPOPT_AUTH unset
        const char* prefix;  // the Authorization line's start, or "(none)"
    } cases[] = {
        {"the default", 0, "Basic YW5uOnMzY3JldA=="},
        {"Basic", ZOPHTTP_AUTH_BASIC, "Basic YW5uOnMzY3JldA=="},
        {"any", ZOPHTTP_AUTH_ANY, "(none)"},
        {"Basic or Digest", ZOPHTTP_AUTH_BASIC | ZOPHTTP_AUTH_DIGEST, "(none)"},
        {"Digest", ZOPHTTP_AUTH_DIGEST, "(none)"},
        {"NTLM", ZOPHTTP_AUTH_NTLM, "NTLM TlRMTVNTUAAB"},
        {"Negotiate", ZOPHTTP_AUTH_NEGOTIATE, "(none)"},
    };
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.methods == ZOPHTTP_AUTH_NTLM && !kSspiDigestAndNtlm) continue;
            Options options;
            options.Credentials("ann", "s3cret");
            if (c.methods != 0) options.Number(ZOPOPT_AUTH, c.methods);
            const std::string token = testsupport::UniqueToken();
            EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/echo/" + token), options.handle).status);
            EXPECT_EQ(1, testsupport::FetchCount(token));
            const std::string sent = SentLine(testsupport::FetchLog(token), "Authorization");
            EXPECT_EQ(0u, sent.find(c.prefix)) << sent;
        }
    }
}

// Basic up front: one round trip, and a POST body sent once. Asked first
// ("any"): the server's challenge, then the credentials, the body twice.
// Digest answers its challenge; wrong credentials get the server's 401.
TEST_F(Credentials, BasicGoesWithTheFirstRequestAndTheBodyOnce) {
    const std::string body(1 << 20, 'b');
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest}) {
        SCOPED_TRACE(Name(kind));
        const std::string once = testsupport::UniqueToken();
        Options basic;
        basic.Credentials("ann", "s3cret");
        Outcome welcomed = Transfer(kind, testsupport::HttpUrl("/basic-auth/ann/s3cret/" + once), basic.handle,
                                    nullptr, &body);
        EXPECT_EQ(200, welcomed.status);
        EXPECT_EQ("welcome ann\n", welcomed.body);
        EXPECT_EQ(1, testsupport::FetchCount(once)) << "one round trip";
        const std::string request = testsupport::FetchLog(once);
        EXPECT_EQ("Basic YW5uOnMzY3JldA==", SentLine(request, "Authorization"));
        EXPECT_EQ(body.size(), request.size() - request.find("\r\n\r\n") - 4) << "the body once, whole";

        const std::string asked = testsupport::UniqueToken();
        Options any;
        any.Credentials("ann", "s3cret").Number(ZOPOPT_AUTH, ZOPHTTP_AUTH_ANY);
        EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/basic-auth/ann/s3cret/" + asked), any.handle, nullptr,
                                &body)
                           .status);
        EXPECT_EQ(2, testsupport::FetchCount(asked)) << "asked first, then answered";

        for (int64_t methods : {int64_t{ZOPHTTP_AUTH_DIGEST}, int64_t{ZOPHTTP_AUTH_ANY}}) {
            SCOPED_TRACE(methods);
            if (!kSspiDigestAndNtlm) break;
            const std::string digest = testsupport::UniqueToken();
            Options options;
            options.Credentials("ann", "s3cret").Number(ZOPOPT_AUTH, methods);
            Outcome answered = Transfer(kind, testsupport::HttpUrl("/digest-auth/ann/s3cret/" + digest),
                                        options.handle, nullptr, &body);
            EXPECT_EQ(200, answered.status);
            EXPECT_EQ("welcome ann\n", answered.body);
            const std::string request = testsupport::FetchLog(digest);
            EXPECT_EQ(0u, SentLine(request, "Authorization").find("Digest username=\"ann\"")) << request.substr(0, 400);
            EXPECT_EQ(std::string::npos, request.find("Basic ")) << "the password in the clear";
            Options wrong;
            wrong.Credentials("ann", "guess").Number(ZOPOPT_AUTH, methods);
            EXPECT_EQ(401, Transfer(kind, testsupport::HttpUrl("/digest-auth/ann/s3cret/" + digest), wrong.handle)
                               .status);
        }
        Options basicOnly;
        basicOnly.Credentials("ann", "s3cret");
        EXPECT_EQ(401, Transfer(kind, testsupport::HttpUrl("/digest-auth/ann/s3cret/" + testsupport::UniqueToken()),
                                basicOnly.handle)
                           .status)
            << "Basic alone answers no Digest challenge";
    }
}

// After a redirect to another host (127.0.0.1 to localhost, same server),
// neither the credentials nor the host's own Authorization line go along,
// unless ZOPOPT_LOCATION_TRUSTED says so; a redirect on the same host keeps
// the credentials.
TEST_F(Credentials, CredentialsReachAnotherHostOnlyWhenTrusted) {
    const std::string port = testsupport::Env("ZOP_TEST_HTTP").substr(testsupport::Env("ZOP_TEST_HTTP").rfind(':') + 1);
    struct Setting {
        const char* what;
        bool options;        // ZOPOPT_USER and ZOPOPT_PASSWORD, else the host's Authorization line
        bool trusted;
        bool otherHost;
        bool expectSent;
    } settings[] = {
        {"credentials, another host", true, false, true, false},
        {"the host's line, another host", false, false, true, false},
        {"credentials, another host, trusted", true, true, true, true},
        {"the host's line, another host, trusted", false, true, true, true},
        {"credentials, the same host", true, false, false, true},
    };
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload, Kind::AsyncForm}) {
        SCOPED_TRACE(Name(kind));
        for (const Setting& s : settings) {
            SCOPED_TRACE(s.what);
            const std::string token = testsupport::UniqueToken();
            const std::string target = s.otherHost ? "http://localhost:" + port + "/echo/" + token
                                                   : testsupport::HttpUrl("/echo/" + token);
            const std::string url = testsupport::RawUrl("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
                                                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            Options options;
            if (s.options) options.Credentials("ann", "s3cret");
            if (s.trusted) options.Number(ZOPOPT_LOCATION_TRUSTED, 1);
            const char* line = s.options ? nullptr : "Authorization: Basic YW5uOnMzY3JldA==";
            EXPECT_EQ(200, Transfer(kind, url, options.handle, line).status);
            const std::string sent = SentLine(testsupport::FetchLog(token), "Authorization");
            EXPECT_EQ(s.expectSent ? "Basic YW5uOnMzY3JldA==" : "(none)", sent);
        }
    }
}

// ZOPOPT_USER_AGENT: sent by every kind of call, the host's own line wins,
// "" sends none; without it the library sends none.
TEST_F(Credentials, AUserAgentOfTheTransfersOwn) {
    struct Case {
        const char* what;
        const char* agent;    // null: unset
        const char* headers;
        const char* expected;
    } cases[] = {
        {"none by default", nullptr, nullptr, "(none)"},
        {"the option", "zop-test/1.0", nullptr, "zop-test/1.0"},
        {"the host's line wins", "zop-test/1.0", "User-Agent: mine", "mine"},
        {"empty: none", "", nullptr, "(none)"},
    };
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Options options;
            if (c.agent != nullptr) options.Text(ZOPOPT_USER_AGENT, c.agent);
            const std::string token = testsupport::UniqueToken();
            EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/echo/" + token), options.handle, c.headers).status);
            EXPECT_EQ(c.expected, SentLine(testsupport::FetchLog(token), "User-Agent"));
        }
    }
    // The pooled handles keep nothing of it.
    const std::string token = testsupport::UniqueToken();
    EXPECT_EQ(200, Transfer(Kind::SyncRequest, testsupport::HttpUrl("/echo/" + token), nullptr).status);
    EXPECT_EQ("(none)", SentLine(testsupport::FetchLog(token), "User-Agent"));
}

// An answer that varies on User-Agent is served from the cache only to a
// download that sends the same one, whether the option or a line sent it.
TEST_F(Credentials, AUserAgentCountsForAnAnswerThatVariesOnIt) {
    const std::string cache = "zop-auth-cache-" + testsupport::UniqueToken();
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    const std::string name = "agent-" + testsupport::UniqueToken();
    testsupport::SetResource(name, "for one agent", {"Cache-Control: max-age=3600", "Vary: User-Agent"});
    const std::string url = testsupport::ResourceUrl(name);
    Options first, second;
    first.Text(ZOPOPT_USER_AGENT, "first/1");
    second.Text(ZOPOPT_USER_AGENT, "second/1");
    EXPECT_EQ(200, Transfer(Kind::SyncDownload, url, first.handle).status);
    EXPECT_EQ(304, Transfer(Kind::SyncDownload, url, first.handle).status) << "the same agent: from the cache";
    EXPECT_EQ(304, Transfer(Kind::SyncDownload, url, nullptr, "User-Agent: first/1").status) << "the same value";
    EXPECT_EQ(200, Transfer(Kind::SyncDownload, url, second.handle).status) << "another agent got the first's answer";
    EXPECT_EQ(200, Transfer(Kind::SyncDownload, url, nullptr).status) << "no agent got an agent's answer";
    zopHttpShutdown();
    zopHttpStartup();
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
}

// ---------------------------------------------------------------- ZOPOPT_FAIL_ON_ERROR

class FailOnError : public Credentials {};

// An answer of 400 or more fails with 22 in every kind of call, its status
// and header lines kept, its body not kept: a request's body is empty, a
// download's destination is left as it was or not made. Below 400 nothing
// changes; without the option the answer is a completed transfer as before.
TEST_F(FailOnError, AnErrorStatusFailsAndLeavesTheDestinationAsItWas) {
    struct Case {
        const char* what;
        std::string path;
        bool fail;
        int status, error;
        bool bodyKept;
    } cases[] = {
        {"404", "/status/404", true, 404, 22, false},
        {"500", "/status/500", true, 500, 22, false},
        {"399", "/status/399", true, 399, 0, true},
        {"200", "/bytes/20", true, 200, 0, true},
        {"404 without the option", "/status/404", false, 404, 0, true},
    };
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Options options;
            options.Number(ZOPOPT_FAIL_ON_ERROR, c.fail ? 1 : 0);
            const std::string destination = "zop-fail-" + testsupport::UniqueToken() + ".bin";
            for (bool existing : {false, true}) {
                if (!IsDownload(kind) && existing) continue;
                SCOPED_TRACE(existing ? "an existing destination" : "no destination yet");
                if (existing) {
                    ASSERT_TRUE(testsupport::WriteFileBytes(destination, "the old version"));
                }
                Outcome outcome = Transfer(kind, testsupport::HttpUrl(c.path), options.handle, nullptr, nullptr,
                                           destination);
                EXPECT_EQ(c.status, outcome.status);
                EXPECT_EQ(c.error, outcome.error);
                EXPECT_FALSE(outcome.contentType.empty()) << "the header lines were lost";
                const std::string left = existing ? "the old version" : IsDownload(kind) ? "(none)" : "";
                if (c.bodyKept)
                    EXPECT_NE(left, outcome.body);
                else
                    EXPECT_EQ(left, outcome.body);
                std::remove(destination.c_str());
            }
        }
    }
}

// The body of an error answer is not read: a large one ends the transfer
// at its head (the server's body never reaches the host's body function).
TEST_F(FailOnError, TheBodyOfAnErrorIsNeverHandedOver) {
    std::size_t received = 0;
    auto take = [](void* userData, const char*, uint32_t length) -> uint32_t {
        *static_cast<std::size_t*>(userData) += length;
        return length;
    };
    ZopBodyCallback function = take;
    Options options;
    options.Number(ZOPOPT_FAIL_ON_ERROR, 1);
    ASSERT_EQ(1, zopOptionsSetFunction(options.handle, ZOPOPT_BODY_FUNCTION, reinterpret_cast<ZopFunction>(function),
                                       &received));
    const std::string big = "HTTP/1.1 503 Busy\r\nContent-Length: 30000\r\nConnection: close\r\n\r\n" +
                            std::string(30000, 'e');
    ResponseHandle response = zopSyncRequestWith(options.handle, "GET", testsupport::RawUrl(big).c_str(), nullptr,
                                                 nullptr, 0);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(ZOPHTTP_E_HTTP_RETURNED_ERROR, zopGetHttpError(response));
    EXPECT_EQ(503, zopGetHttpCode(response));
    EXPECT_EQ(0u, received);
    EXPECT_NE(std::string::npos, std::string(zopGetHttpErrorText(response)).find("503"));
    zopFreeHttp(response);
}

// Credentials answering a challenge are no failure: the 401 that asks is
// passed, the 401 that refuses fails. A resumed download told by a 416
// that its file is complete succeeds; any other 416 fails as before. A
// retried status is tried again.
TEST_F(FailOnError, ChallengesCompleteFilesAndRetriesAreNoFailures) {
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        const std::string url = testsupport::HttpUrl("/basic-auth/ann/s3cret/" + testsupport::UniqueToken());
        Options right;
        right.Credentials("ann", "s3cret").Number(ZOPOPT_AUTH, ZOPHTTP_AUTH_ANY).Number(ZOPOPT_FAIL_ON_ERROR, 1);
        Outcome answered = Transfer(kind, url, right.handle);
        EXPECT_EQ(200, answered.status);
        EXPECT_EQ(0, answered.error);
        Options wrong;
        wrong.Credentials("ann", "guess").Number(ZOPOPT_AUTH, ZOPHTTP_AUTH_ANY).Number(ZOPOPT_FAIL_ON_ERROR, 1);
        Outcome refused = Transfer(kind, url, wrong.handle);
        EXPECT_EQ(401, refused.status);
        EXPECT_EQ(22, refused.error);

        const std::string flaky = testsupport::UniqueToken();
        Options retried;
        retried.Number(ZOPOPT_FAIL_ON_ERROR, 1).Number(ZOPOPT_RETRIES, 2).Number(ZOPOPT_RETRY_MAX_WAIT_MS, 10);
        Outcome recovered = Transfer(kind, testsupport::HttpUrl("/flaky/" + flaky + "/1/503?retry-after=0"),
                                     retried.handle);
        EXPECT_EQ(200, recovered.status);
        EXPECT_EQ(0, recovered.error);
        EXPECT_EQ(2, testsupport::FetchCount(flaky));
    }
    const std::string smallBin = testsupport::NginxUrl("/small.bin");
    ResponseHandle probe = zopSyncRequest("GET", smallBin.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(nullptr, probe);
    ASSERT_NE(nullptr, zopGetHttpHeader(probe, "ETag"));
    const std::string ifRange = std::string("If-Range: ") + zopGetHttpHeader(probe, "ETag");
    const std::string whole(zopGetHttpBody(probe), zopGetHttpBodyLen(probe));
    zopFreeHttp(probe);
    for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        for (const std::string& before : {whole, whole + whole}) {
            const std::string destination = "zop-fail-resume-" + testsupport::UniqueToken() + ".bin";
            ASSERT_TRUE(testsupport::WriteFileBytes(destination, before));
            Options options;
            options.Number(ZOPOPT_RESUME, 1).Number(ZOPOPT_FAIL_ON_ERROR, 1);
            Outcome outcome = Transfer(kind, smallBin, options.handle, ifRange.c_str(), nullptr, destination);
            EXPECT_EQ(416, outcome.status);
            EXPECT_EQ(before == whole ? 0 : 33, outcome.error) << before.size() << " bytes before";
            EXPECT_EQ(before, outcome.body);
            std::remove(destination.c_str());
        }
    }
}

// The cache as without the option: a 200 is stored and served; an error
// answer to a revalidation fails and leaves both the destination and the
// stored answer, which a later download is still given.
TEST_F(FailOnError, TheCacheKeepsItsRules) {
    const std::string cache = "zop-fail-cache-" + testsupport::UniqueToken();
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    const std::string token = testsupport::UniqueToken();
    const std::string url = testsupport::HttpUrl("/drip/10/0?t=" + token);
    Options options;
    options.Number(ZOPOPT_FAIL_ON_ERROR, 1);
    for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        Outcome outcome = Transfer(kind, url, options.handle);
        EXPECT_EQ(0, outcome.error);
        EXPECT_EQ(10u, outcome.body.size());
    }
    EXPECT_EQ(1, testsupport::FetchCount(token)) << "the second came from the cache";
    zopHttpShutdown();
    zopHttpStartup();
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
}

// ---------------------------------------------------------------- redirects and progress

class RedirectLimit : public Credentials {};

// A limit of 0 with redirects followed: the first redirect fails with 47
// (its 302 kept); no redirect, no failure. Without following, a 3xx is the
// answer.
TEST_F(RedirectLimit, ZeroFailsTheFirstRedirect) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        Options zero;
        zero.Number(ZOPOPT_MAX_REDIRECTS, 0);
        Outcome redirected = Transfer(kind, testsupport::HttpUrl("/redirect/1"), zero.handle);
        EXPECT_EQ(ZOPHTTP_E_TOO_MANY_REDIRECTS, redirected.error);
        EXPECT_EQ(302, redirected.status);
        EXPECT_EQ(200, Transfer(kind, testsupport::HttpUrl("/redirect/0"), zero.handle).status);
        Options unfollowed;
        unfollowed.Number(ZOPOPT_MAX_REDIRECTS, 0).Number(ZOPOPT_FOLLOW_REDIRECTS, 0);
        Outcome answer = Transfer(kind, testsupport::HttpUrl("/redirect/1"), unfollowed.handle);
        EXPECT_EQ(0, answer.error);
        EXPECT_EQ(302, answer.status);
    }
}

// A download answered from the cache gets one progress call, the end call,
// with the length it copied, also on a pooled handle whose last transfer
// moved another length.
TEST_F(RedirectLimit, ACacheHitReportsTheLengthItCopied) {
    const std::string cache = "zop-progress-cache-" + testsupport::UniqueToken();
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    struct Calls {
        std::vector<int64_t> down, total;
    };
    auto record = [](void* userData, int64_t downNow, int64_t downTotal, int64_t, int64_t) -> int32_t {
        static_cast<Calls*>(userData)->down.push_back(downNow);
        static_cast<Calls*>(userData)->total.push_back(downTotal);
        return 0;
    };
    ZopProgressCallback function = record;
    const std::string url = testsupport::HttpUrl("/drip/10/0?t=" + testsupport::UniqueToken());
    for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        EXPECT_EQ(0, Transfer(kind, url, nullptr).error);
        // Another length on the same pooled handle.
        EXPECT_EQ(0, Transfer(kind, testsupport::HttpUrl("/bytes/777"), nullptr).error);
        Calls calls;
        Options options;
        ASSERT_EQ(1, zopOptionsSetFunction(options.handle, ZOPOPT_PROGRESS_FUNCTION,
                                           reinterpret_cast<ZopFunction>(function), &calls));
        EXPECT_EQ(304, Transfer(kind, url, options.handle).status);
        ASSERT_EQ(1u, calls.down.size());
        EXPECT_EQ(10, calls.down[0]);
        EXPECT_EQ(10, calls.total[0]);
    }
    zopHttpShutdown();
    zopHttpStartup();
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
}

// ---------------------------------------------------------------- the system's proxy

// The lists as Windows writes them: the proxy for a scheme, the bypass rules.
TEST(SystemProxyLists, ProxyForEachSchemeAndTheBypassRules) {
    struct ProxyCase {
        const char* list;
        const char* scheme;
        const char* expected;
    } proxies[] = {
        {"proxy:8080", "http", "http://proxy:8080"},
        {"proxy:8080", "https", "http://proxy:8080"},
        {"http=web:80;https=secure:443", "https", "http://secure:443"},
        {"http=web:80;https=secure:443", "http", "http://web:80"},
        {"http=web:80", "https", ""},
        {"HTTPS=secure:1 http=web:2", "https", "http://secure:1"},
        {"ftp=f:21;socks=s:1080", "https", "socks4://s:1080"},
        {"https=secure:3;socks=s:1080", "https", "http://secure:3"},
        {"http=http://web:80", "http", "http://web:80"},
        {"socks5://s:1080", "http", "socks5://s:1080"},
        {"", "http", ""},
        {" ; ", "http", ""},
    };
    for (const ProxyCase& c : proxies)
        EXPECT_EQ(c.expected, Transport::ProxyForScheme(c.list, c.scheme)) << c.list << " for " << c.scheme;
    struct BypassCase {
        const char* list;
        const char* scheme;
        const char* host;
        long port;
        bool bypassed;
    } bypasses[] = {
        {"<local>", "http", "intranet", 80, true},
        {"<local>", "http", "intranet.corp", 80, false},
        {"<local>", "http", "127.0.0.1", 80, false},
        {"*.corp.test", "http", "www.corp.test", 80, true},
        {"*.corp.test", "http", "corp.test", 80, false},
        {"*.CORP.test", "https", "Www.Corp.Test", 443, true},
        {"10.*", "http", "10.1.2.3", 80, true},
        {"10.*", "http", "110.1.2.3", 80, false},
        {"a.test;b.test", "http", "b.test", 80, true},
        {"a.test, b.test", "http", "b.test", 80, true},
        {"a.test b.test", "http", "c.test", 80, false},
        {"https://secure.test", "https", "secure.test", 443, true},
        {"https://secure.test", "http", "secure.test", 80, false},
        {"local.test:8080", "http", "local.test", 8080, true},
        {"local.test:8080", "http", "local.test", 80, false},
        {"local.test:*", "http", "local.test", 81, true},
        {"*", "http", "anything.test", 80, true},
        {"127.0.0.1", "http", "127.0.0.1", 5000, true},
        {"[::1]", "http", "[::1]", 80, true},
        {"", "http", "x.test", 80, false},
    };
    for (const BypassCase& c : bypasses)
        EXPECT_EQ(c.bypassed, Transport::BypassesProxy(c.list, c.scheme, c.host, c.port))
            << c.list << " for " << c.scheme << "://" << c.host << ":" << c.port;
}

// The system's proxy settings for the test: written into the current
// user's WinHTTP configuration (the registry value Wine's and Windows'
// WinHttpGetIEProxyConfigForCurrentUser read), or the environment
// variables libcurl reads on Linux; put back at the end.
class SystemProxySettings {
public:
    SystemProxySettings(const std::string& proxy, const std::string& bypass) {
#if defined(_WIN32)
        // DefaultConnectionSettings: version 0x46, a counter, the flags
        // (2: a proxy is set), then the proxy list, the bypass list and the
        // configuration script's URL, each a 32-bit length and its bytes.
        std::string blob;
        auto word = [&blob](uint32_t value) {
            for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xff);
        };
        word(0x46);
        word(1);
        word(proxy.empty() ? 1 : 3);
        word(static_cast<uint32_t>(proxy.size()));
        blob += proxy;
        word(static_cast<uint32_t>(bypass.size()));
        blob += bypass;
        word(0);
        blob += std::string(32, '\0');
        HKEY key = nullptr;
        EXPECT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_CURRENT_USER,
                                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                                  nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr));
        DWORD size = 0;
        if (RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            saved.resize(size);
            RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&saved[0]), &size);
            hadValue = true;
        }
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                                                reinterpret_cast<const BYTE*>(blob.data()),
                                                static_cast<DWORD>(blob.size())));
        RegCloseKey(key);
#else
        setenv("http_proxy", proxy.c_str(), 1);
        setenv("https_proxy", proxy.c_str(), 1);
        setenv("no_proxy", bypass.c_str(), 1);
#endif
    }
    ~SystemProxySettings() {
#if defined(_WIN32)
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER,
                          L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                          KEY_WRITE, &key) == ERROR_SUCCESS) {
            if (hadValue)
                RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(saved.data()), static_cast<DWORD>(saved.size()));
            else
                RegDeleteValueW(key, L"DefaultConnectionSettings");
            RegCloseKey(key);
        }
#else
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        unsetenv("no_proxy");
#endif
    }

private:
#if defined(_WIN32)
    std::string saved;
    bool hadValue = false;
#endif
};

class SystemProxy : public Credentials {};

bool WentThroughTinyproxy(const Outcome& outcome) { return outcome.body.find("Via: 1.1 tinyproxy") != std::string::npos; }

// The user's proxy (tinyproxy), with a bypass list naming one host: the
// process-wide ProxyTypeSystem and the transfer's ZOPOPT_PROXY_TYPE take
// it, with the proxy's credentials; a bypassed host goes direct; the
// default (no proxy) and a transfer's own ZOPOPT_PROXY "" are not changed
// by it on Windows. On Linux the default follows the environment anyway.
TEST_F(SystemProxy, TheUsersProxyAndBypassList) {
    const std::string proxy = testsupport::Env("ZOP_TEST_HTTP_PROXY");
    const std::string httpPort =
        testsupport::Env("ZOP_TEST_HTTP").substr(testsupport::Env("ZOP_TEST_HTTP").rfind(':') + 1);
    SystemProxySettings settings(proxy, "localhost");
    const std::string token = testsupport::UniqueToken();
    const std::string proxied = testsupport::HttpUrl("/echo/" + token);
    const std::string bypassed = "http://localhost:" + httpPort + "/echo/" + token;
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload, Kind::AsyncForm}) {
        SCOPED_TRACE(Name(kind));
        ProxySettings system{};
        system.proxyType = ProxyTypeSystem;
        zopHttpSetProxy(&system);
        EXPECT_TRUE(WentThroughTinyproxy(Transfer(kind, proxied, nullptr))) << "process-wide";
        EXPECT_FALSE(WentThroughTinyproxy(Transfer(kind, bypassed, nullptr))) << "a bypassed host";
        Options direct;
        direct.Text(ZOPOPT_PROXY, "");
        EXPECT_FALSE(WentThroughTinyproxy(Transfer(kind, proxied, direct.handle))) << "the transfer's own: none";
        ProxySettings none{};
        zopHttpSetProxy(&none);
        Options own;
        own.Number(ZOPOPT_PROXY_TYPE, ProxyTypeSystem);
        EXPECT_TRUE(WentThroughTinyproxy(Transfer(kind, proxied, own.handle))) << "the transfer's option";
#if defined(_WIN32)
        EXPECT_FALSE(WentThroughTinyproxy(Transfer(kind, proxied, nullptr))) << "the default changed";
#endif
    }
    // The proxy's credentials go to the system's proxy.
    SystemProxySettings guarded(testsupport::Env("ZOP_TEST_HTTP_PROXY_AUTH"), "");
    Options withoutCredentials, withCredentials;
    withoutCredentials.Number(ZOPOPT_PROXY_TYPE, ProxyTypeSystem);
    withCredentials.Number(ZOPOPT_PROXY_TYPE, ProxyTypeSystem)
        .Text(ZOPOPT_PROXY_CREDENTIALS, testsupport::Env("ZOP_TEST_PROXY_CRED"));
    EXPECT_EQ(407, Transfer(Kind::SyncRequest, proxied, withoutCredentials.handle).status);
    EXPECT_TRUE(WentThroughTinyproxy(Transfer(Kind::SyncRequest, proxied, withCredentials.handle)));
}

// With no proxy in the user's settings the system's proxy is none: a
// process-wide proxy is not used by a transfer that asks for the system's.
TEST_F(SystemProxy, NoProxyInTheSettingsIsNone) {
    SystemProxySettings settings("", "");
    ProxySettings dead{};
    dead.proxyType = ProxyTypeHttp;
    std::snprintf(dead.proxy, sizeof dead.proxy, "%s", testsupport::DeadUrl("").c_str());
    zopHttpSetProxy(&dead);
    Options system;
    system.Number(ZOPOPT_PROXY_TYPE, ProxyTypeSystem);
    Outcome outcome = Transfer(Kind::SyncRequest, testsupport::HttpUrl("/echo/" + testsupport::UniqueToken()),
                               system.handle);
    EXPECT_EQ(200, outcome.status);
    EXPECT_FALSE(WentThroughTinyproxy(outcome));
    EXPECT_EQ(7, Transfer(Kind::SyncRequest, testsupport::HttpUrl("/echo/x"), nullptr).error) << "the dead proxy";
    ProxySettings none{};
    zopHttpSetProxy(&none);
}

// ---------------------------------------------------------------- named numbers

TEST(NamedNumbers, TheHeadersNumbersAreTheOnesTheLibraryUses) {
    EXPECT_EQ(45006, ZOPHTTP_COMPLETION_MESSAGE);
    EXPECT_EQ(45007, ZOPHTTP_PROGRESS_MESSAGE);
    EXPECT_EQ(0x0012, ZOPHTTP_QUIT_MESSAGE);
    EXPECT_EQ(ZOPHTTP_E_COULDNT_CONNECT,
              Transfer(Kind::SyncRequest, testsupport::DeadUrl("/"), nullptr).error);
    EXPECT_EQ(ZOPHTTP_E_UNSUPPORTED_PROTOCOL, Transfer(Kind::SyncRequest, "gopher://127.0.0.1/", nullptr).error);
#if !defined(_WIN32)
    // The quit message as a Linux pump loop sees it.
    zopPostQuitMessage(3);
    ZopMessage message{};
    ASSERT_EQ(1, zopPeekMessage(&message, 1));
    EXPECT_EQ(static_cast<uint32_t>(ZOPHTTP_QUIT_MESSAGE), message.message);
    EXPECT_EQ(3u, message.wParam);
#endif
}

}  // namespace
