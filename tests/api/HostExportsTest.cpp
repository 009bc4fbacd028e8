// The exports hosts need beyond the transfers: why a transfer failed, time
// limits, trust, any method, every header line, the version.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/base/TransferOptions.h"
#include "http/data/DataResponse.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "transport/HandlePool.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FetchLog;
using testsupport::HttpUrl;

// Lets a unique_ptr own a response, so it is freed also when an ASSERT leaves the test early. A
// null response is not passed here, as unique_ptr skips its deleter for null.
struct Freer {
    void operator()(zopHttpResponse* response) const { zopFreeHttp(response); }
};
using Response = std::unique_ptr<zopHttpResponse, Freer>;

// https:// to a server that speaks no TLS on that port.
std::string TlsTo(const char* envName) {
    return "https://127.0.0.1:" + std::to_string(testsupport::Address(envName).port) + "/";
}

// A "SOCKS5 proxy" that never answers: the test server reads the proxy
// greeting as the start of a request line that never ends, so a transfer
// through it stays in its connect phase until a limit ends it.
std::string StalledProxy() { return "socks5://" + testsupport::Env("ZOP_TEST_HTTP"); }

class HostExports : public ::testing::Test {
protected:
    // Time limits and the CA bundle are set for the library and not for one request, so they would
    // carry over into the next test. This runs after a failed assertion too.
    void TearDown() override {
        zopHttpSetTimeouts(0, 0, 0);
        zopHttpSetCaBundle(nullptr);
    }
};

TEST_F(HostExports, FailuresCarryTheirCodeAndAReason) {
    struct Case {
        const char* what;
        std::string url;
        int32_t code;
    } cases[] = {
        {"a name that does not resolve", "http://zop-no-such-host.invalid/", 6},
        {"a refused port", testsupport::DeadUrl("/"), 7},
        {"a cut connection", HttpUrl("/cut"), 18},
        {"an unsupported scheme", "gopherx://127.0.0.1/", 1},
        {"a redirect loop past the limit", HttpUrl("/redirect/1000"), 47},
        // TLS handshakes that fail: nginx answers the ClientHello with a
        // plain 400; microsocks, which expects a SOCKS greeting, refuses it
        // with two bytes and closes.
        {"a TLS handshake answered in plain HTTP", TlsTo("ZOP_TEST_NGINX"), 35},
        {"a TLS handshake the server ends", TlsTo("ZOP_TEST_SOCKS5"), 35},
    };
    for (const Case& c : cases) {
        Response response(zopSyncGet(c.url.c_str(), nullptr));
        ASSERT_NE(nullptr, response) << c.what;
        EXPECT_EQ(c.code, zopGetHttpError(response.get())) << c.what;
        const char* text = zopGetHttpErrorText(response.get());
        ASSERT_NE(nullptr, text) << c.what;
        EXPECT_STRNE("", text) << c.what << ": no reason given";
        EXPECT_STRNE("the transfer did not complete", text) << c.what;
        EXPECT_EQ(0, zopIsSuccess(response.get())) << c.what;
    }
    Response fine(zopSyncGet(HttpUrl("/status/404").c_str(), nullptr));
    EXPECT_EQ(0, zopGetHttpError(fine.get()));
    EXPECT_STREQ("", zopGetHttpErrorText(fine.get()));
    EXPECT_EQ(-1, zopGetHttpError(nullptr));
    EXPECT_EQ(nullptr, zopGetHttpErrorText(nullptr));
}

TEST_F(HostExports, TimeLimitsEndStalledTransfers) {
    // Each limit is the only one set, and the server would take far longer
    // to finish: error 28 with the answer unfinished shows that the limit
    // ended the transfer; the time taken shows that it did not end early.
    struct Case {
        const char* what;
        uint32_t totalMs, idleMs;
        std::string path;
        std::chrono::milliseconds limit;
        int status;              // what arrived before the limit
        std::uint32_t fullBody;  // the body the server would finish with
    } cases[] = {
        // No byte at all for 20 s, then "slow".
        {"total", 1000, 0, "/slow/20000", 1000ms, 0, 4},
        // The head arrives, then one body byte every 10 s.
        {"idle", 0, 2000, "/drip/10/10000", 2000ms, 200, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(1, zopHttpSetTimeouts(0, c.totalMs, c.idleMs));
        auto start = std::chrono::steady_clock::now();
        Response response(zopSyncGet(HttpUrl(c.path).c_str(), nullptr));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(28, zopGetHttpError(response.get())) << c.what;
        EXPECT_EQ(c.status, zopGetHttpCode(response.get())) << c.what;
        EXPECT_LT(zopGetHttpBodyLen(response.get()), c.fullBody) << c.what << ": the server finished first";
        EXPECT_GE(took, c.limit * 9 / 10) << c.what << ": ended before its limit";
    }
    // A connect limit of 0 is the default, not "none": connecting still works.
    zopHttpSetTimeouts(0, 0, 0);
    Response response(zopSyncGet(HttpUrl("/status/200").c_str(), nullptr));
    EXPECT_EQ(200, zopGetHttpCode(response.get()));
}

// The connect limit of a transfer prepared as the library prepares it,
// read from libcurl without waiting for it: the transfer goes through the
// stalled proxy on a multi handle of the test's own, and once libcurl's
// 200 ms happy-eyeballs timer has passed its next timer is the connect
// limit's, counted from the start of the transfer. The first case takes a
// pooled handle whose last transfer had a limit of its own.
TEST_F(HostExports, TheConnectLimitIsFifteenSecondsUnlessOneIsSet) {
    struct Case {
        const char* what;
        uint32_t processConnectMs;
        int64_t optionConnectMs;  // -1: not set
        long limitMs;
    } cases[] = {
        {"nothing set", 0, -1, 15000},
        {"zopHttpSetTimeouts' limit", 2500, -1, 2500},
        {"the option over zopHttpSetTimeouts' limit", 2500, 1500, 1500},
        {"the option's 0 (the default, not zopHttpSetTimeouts' limit)", 2500, 0, 15000},
        // libcurl takes a long, 32 bits on Windows: a longer limit is cut to
        // 2^31 - 1 ms on both builds, not wrapped to a negative value
        // libcurl refuses (which left the default of 15 s in force).
        {"a limit of 35 days", 3000000000u, -1, 2147483647L},
    };
    struct Stalled {
        Http::Data::DataResponse response;
        CURLM* multi = nullptr;
    };
    Transport::ClearHandles();
    {
        zopHttpSetTimeouts(4000, 0, 0);
        Http::Data::DataResponse earlier;
        earlier.SetUrl(HttpUrl("/status/200").c_str());
        ASSERT_TRUE(earlier.Prepare());
        ASSERT_TRUE(earlier.Perform());
        earlier.Finish();
        ASSERT_EQ(1u, Transport::IdleHandleCountForTesting());
    }
    std::vector<std::unique_ptr<Stalled>> stalled;
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        zopHttpSetTimeouts(c.processConnectMs, 0, 0);
        Http::Base::TransferOptions options;
        ASSERT_TRUE(options.SetText(ZOPOPT_PROXY, StalledProxy().c_str()));
        if (c.optionConnectMs >= 0) {
            ASSERT_TRUE(options.SetNumber(ZOPOPT_CONNECT_TIMEOUT_MS, c.optionConnectMs));
        }
        stalled.push_back(std::make_unique<Stalled>());
        Stalled& one = *stalled.back();
        one.response.SetOptions(options);
        one.response.SetUrl("http://127.0.0.1:9/never-sent");
        ASSERT_TRUE(one.response.Prepare()) << c.what;
        one.multi = curl_multi_init();
        ASSERT_NE(nullptr, one.multi);
        curl_multi_add_handle(one.multi, one.response.GetEasyHandle());
    }
    // Driven for 300 ms, a pass every 10 ms.
    while (std::chrono::steady_clock::now() - start < 300ms) {
        for (auto& one : stalled) {
            int running = 0;
            curl_multi_perform(one->multi, &running);
            curl_multi_poll(one->multi, nullptr, 0, 10 / static_cast<int>(stalled.size()), nullptr);
        }
    }
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        const Case& c = cases[i];
        Stalled& one = *stalled[i];
        int running = 0;
        curl_multi_perform(one.multi, &running);
        long remainingMs = -1;
        curl_multi_timeout(one.multi, &remainingMs);
        const long elapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(1, running) << c.what << ": the transfer left its connect phase";
        // libcurl began the transfer after `start`: it has seen at most
        // elapsedMs of its limit go by.
        EXPECT_LE(remainingMs, c.limitMs) << c.what;
        EXPECT_GE(remainingMs, c.limitMs - elapsedMs - 2) << c.what << " (" << elapsedMs << " ms gone)";
        curl_multi_remove_handle(one.multi, one.response.GetEasyHandle());
        curl_multi_cleanup(one.multi);
        one.response.MarkNotCompleted();
        one.response.Finish();
    }
}

// Until the request goes out (here: a proxy that never answers) only the
// connect limit counts, the idle limit does not; once it is out, the
// connect limit no longer applies to the wait for the answer.
TEST_F(HostExports, TheConnectLimitAppliesUntilTheRequestGoesOut) {
    ASSERT_EQ(1, zopHttpSetTimeouts(2500, 0, 1000));
    OptionsHandle options = zopCreateOptions();
    ASSERT_EQ(1, zopOptionsSetText(options, ZOPOPT_PROXY, StalledProxy().c_str()));
    Response stalled(zopSyncRequestWith(options, "GET", HttpUrl("/never-sent").c_str(), nullptr, nullptr, 0));
    zopDeleteOptions(options);
    EXPECT_EQ(28, zopGetHttpError(stalled.get()));
    const std::string text = zopGetHttpErrorText(stalled.get());
    EXPECT_EQ(std::string::npos, text.find("idle")) << "the idle limit ended a transfer still connecting: " << text;
    EXPECT_NE(std::string::npos, text.find("Connection timed out")) << text;

    // The answer takes longer than the connect limit: it still arrives.
    ASSERT_EQ(1, zopHttpSetTimeouts(500, 0, 0));
    Response slow(zopSyncGet(HttpUrl("/slow/1000").c_str(), nullptr));
    EXPECT_EQ(0, zopGetHttpError(slow.get())) << zopGetHttpErrorText(slow.get());
    EXPECT_EQ(200, zopGetHttpCode(slow.get()));
}

TEST_F(HostExports, ACaBundleDecidesWhichServersAreTrusted) {
    const std::string url = testsupport::HttpsUrl("/status/200");
    // The server's own certificate as the bundle: trusted.
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    // The bundle in force when a transfer starts decides its trust, so the order of the settings
    // and transfers in this test matters. The same address is accepted here and refused further
    // down, after the bundle has changed.
    Response trusted(zopSyncGet(url.c_str(), nullptr));
    EXPECT_EQ(0, zopGetHttpError(trusted.get())) << zopGetHttpErrorText(trusted.get());
    EXPECT_EQ(200, zopGetHttpCode(trusted.get()));
    // The same server by its IP address, which the certificate names too:
    // trusted natively; refused on Windows, where libcurl's Schannel code
    // matches a bundle-checked certificate against DNS names only.
    const std::string byAddress =
        "https://127.0.0.1:" + std::to_string(testsupport::Address("ZOP_TEST_HTTPS").port) + "/status/200";
    Response addressed(zopSyncGet(byAddress.c_str(), nullptr));
#if defined(_WIN32)
    EXPECT_EQ(60, zopGetHttpError(addressed.get())) << zopGetHttpErrorText(addressed.get());
    EXPECT_EQ(0, zopGetHttpCode(addressed.get()));
#else
    EXPECT_EQ(0, zopGetHttpError(addressed.get())) << zopGetHttpErrorText(addressed.get());
    EXPECT_EQ(200, zopGetHttpCode(addressed.get()));
#endif
    // A bundle that signed nothing of the server's: refused, on both builds
    // (with a bundle libcurl checks the chain itself, also over Schannel).
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::OtherCertPath().c_str()));
    Response refused(zopSyncGet(url.c_str(), nullptr));
    EXPECT_EQ(0, zopIsSuccess(refused.get()));
    // 60 is libcurl's code for a server certificate it could not verify. The response exists all
    // the same and carries the reason.
    EXPECT_EQ(60, zopGetHttpError(refused.get())) << zopGetHttpErrorText(refused.get());
    // Back to the default store, which does not know the test server.
    ASSERT_EQ(1, zopHttpSetCaBundle(nullptr));
#if !defined(_WIN32)
    // The address that worked with the server's own bundle must fail now, which shows that the
    // earlier trust went with the bundle.
    Response untrusted(zopSyncGet(url.c_str(), nullptr));
    EXPECT_EQ(60, zopGetHttpError(untrusted.get()));
#endif
}

// null and "" both go back to the default store: natively libcurl's CA
// file, which does not know the test server; under Wine Schannel's system
// store, which accepts any certificate.
TEST_F(HostExports, NullOrAnEmptyCaBundleIsTheDefaultStoreAgain) {
    const std::string url = testsupport::HttpsUrl("/status/200");
    const testsupport::DecidingBundle deciding = testsupport::BundleThatDecides();
    const std::string& bundle = deciding.path;
    const int withBundle = deciding.withBundle, withDefault = deciding.withDefaultStore;
    for (const char* reset : {static_cast<const char*>(nullptr), ""}) {
        const char* what = reset == nullptr ? "null" : "\"\"";
        ASSERT_EQ(1, zopHttpSetCaBundle(bundle.c_str()));
        Response withIt(zopSyncGet(url.c_str(), nullptr));
        EXPECT_EQ(withBundle, zopGetHttpError(withIt.get())) << what << ": " << zopGetHttpErrorText(withIt.get());
        EXPECT_EQ(1, zopHttpSetCaBundle(reset)) << what;
        Response without(zopSyncGet(url.c_str(), nullptr));
        EXPECT_EQ(withDefault, zopGetHttpError(without.get())) << what << ": " << zopGetHttpErrorText(without.get());
    }
}

// The bundle is read by the transfers, not by zopHttpSetCaBundle (which
// takes any path): one that cannot be read fails each transfer with 77,
// libcurl's text naming the file, until a readable one is set. A file that
// holds no certificate cannot be read as a bundle by OpenSSL (77); Schannel
// reads it as an empty list, which trusts nobody (60).
TEST_F(HostExports, ACaBundleThatCannotBeReadFailsItsTransfersWith77) {
    const std::string base = "zop-ca-" + testsupport::UniqueToken();
    const std::string directory = base + "-dir";
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    ASSERT_TRUE(testsupport::WriteFileBytes(base + "-empty.pem", ""));
    ASSERT_TRUE(testsupport::WriteFileBytes(base + "-text.pem", "no certificate in here\n"));
#if defined(_WIN32)
    const int noCertificate = 60;
#else
    const int noCertificate = 77;
#endif
    struct Case {
        const char* what;
        std::string path;
        int error;
    } cases[] = {
        {"a missing file", base + "-missing.pem", 77},
        {"a directory", directory, 77},
        {"an empty file", base + "-empty.pem", noCertificate},
        {"a file without a certificate", base + "-text.pem", noCertificate},
    };
    const std::string url = testsupport::HttpsUrl("/status/200");
    for (const Case& c : cases) {
        EXPECT_EQ(1, zopHttpSetCaBundle(c.path.c_str())) << c.what;
        Response response(zopSyncGet(url.c_str(), nullptr));
        ASSERT_NE(nullptr, response) << c.what;
        EXPECT_EQ(0, zopIsSuccess(response.get())) << c.what;
        EXPECT_EQ(c.error, zopGetHttpError(response.get())) << c.what << ": " << zopGetHttpErrorText(response.get());
        EXPECT_EQ(0, zopGetHttpCode(response.get())) << c.what;
        if (c.error == 77) {
            EXPECT_NE(std::string::npos, std::string(zopGetHttpErrorText(response.get())).find(c.path))
                << c.what << ": " << zopGetHttpErrorText(response.get());
        }
    }
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    Response trusted(zopSyncGet(url.c_str(), nullptr));
    EXPECT_EQ(0, zopGetHttpError(trusted.get())) << zopGetHttpErrorText(trusted.get());
    std::error_code ignored;
    std::filesystem::remove(directory, ignored);
    std::filesystem::remove(base + "-empty.pem", ignored);
    std::filesystem::remove(base + "-text.pem", ignored);
}

// The request line and body bytes the test server recorded.
struct Sent {
    // Both stay empty when the log holds no complete request head, so a comparison with the
    // expected text fails instead of reading past the log.
    std::string line, body;
};
// Cuts the request line at the first line break and takes what follows the blank line as the body.
// Chunked framing is not removed, so this suits requests that are sent with a known length.
Sent Recorded(const std::string& token) {
    std::string raw = FetchLog(token);
    std::size_t lineEnd = raw.find("\r\n"), headEnd = raw.find("\r\n\r\n");
    if (lineEnd == std::string::npos || headEnd == std::string::npos) return Sent{};
    return Sent{raw.substr(0, lineEnd), raw.substr(headEnd + 4)};
}

TEST_F(HostExports, EveryMethodIsSentAsGiven) {
    struct Case {
        // The method goes into the request line exactly as written. PROPFIND shows that it need
        // not be one of the common ones, and POST with an empty text that a body of length 0 is
        // accepted.
        const char* method;
        const char* data;
        uint32_t length;
    } cases[] = {
        {"PUT", "put body", 8}, {"PATCH", "patch", 5}, {"DELETE", nullptr, 0}, {"OPTIONS", nullptr, 0},
        {"POST", "", 0},        {"GET", nullptr, 0},   {"PROPFIND", "<x/>", 4},
    };
    for (const Case& c : cases) {
        std::string token = testsupport::UniqueToken();
        Response response(zopSyncRequest(c.method, HttpUrl("/echo/" + token).c_str(), "X-M: 1", c.data, c.length));
        ASSERT_NE(nullptr, response) << c.method;
        EXPECT_EQ(200, zopGetHttpCode(response.get())) << c.method;
        Sent sent = Recorded(token);
        EXPECT_EQ(std::string(c.method) + " /echo/" + token + " HTTP/1.1", sent.line);
        // The length decides how many bytes count, not a terminator. A null pointer is replaced by
        // an empty text because std::string must not be built from null.
        EXPECT_EQ(std::string(c.data != nullptr ? c.data : "", c.length), sent.body) << c.method;
    }
    // HEAD reads no body, however large the answer's.
    Response head(zopSyncRequest("HEAD", HttpUrl("/bytes/5000000").c_str(), nullptr, nullptr, 0));
    EXPECT_EQ(1, zopIsSuccess(head.get()));
    EXPECT_EQ(200, zopGetHttpCode(head.get()));
    // The answer to HEAD announces 5000000 bytes that do not follow. Waiting for them would hang
    // or fail the transfer, so success with length 0 shows that none were expected.
    EXPECT_EQ(0u, zopGetHttpBodyLen(head.get()));
    // nginx answers methods it does not serve: a complete transfer.
    Response put(zopSyncRequest("DELETE", testsupport::NginxUrl("/hello.txt").c_str(), nullptr, nullptr, 0));
    // Success speaks of the transfer and not of the status: a 405 that arrived whole counts as
    // one.
    EXPECT_EQ(1, zopIsSuccess(put.get()));
    EXPECT_EQ(405, zopGetHttpCode(put.get()));
    Response nginxHead(zopSyncRequest("HEAD", testsupport::NginxUrl("/hello.txt").c_str(), nullptr, nullptr, 0));
    EXPECT_EQ(200, zopGetHttpCode(nginxHead.get()));
    // The header still tells the length a GET would deliver, although this response has no body.
    EXPECT_STREQ("17", zopGetHttpHeader(nginxHead.get(), "Content-Length"));
}

int delivered = 0;
// Counts answers with status 200 only, so waiting for a count of 2 also checks that both requests
// were served. The response is freed either way.
void ZOPHTTP_CALL Count(ResponseHandle response, void*) {
    if (zopGetHttpCode(response) == 200) ++delivered;
    zopFreeHttp(response);
}

TEST_F(HostExports, AsynchronousRequestsTakeAnyMethodToo) {
    zopHttpStartup();
    delivered = 0;
    std::string token = testsupport::UniqueToken();
    std::vector<char> bytes(3000, 'q');
    ASSERT_NE(0u, zopAsyncRequest("PUT", HttpUrl("/echo/" + token + "a").c_str(), nullptr, bytes.data(),
                                  static_cast<uint32_t>(bytes.size()), &Count, nullptr));
    ASSERT_NE(0u, zopAsyncRequest("DELETE", HttpUrl("/echo/" + token + "b").c_str(), nullptr, nullptr, 0, &Count,
                                  nullptr));
    // Overwritten before the deliveries are pumped. Had the library kept the pointer, the server
    // could have recorded z instead of q.
    bytes.assign(bytes.size(), 'z');  // the library sends its own copy
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered == 2; }));
    EXPECT_EQ(std::string(3000, 'q'), Recorded(token + "a").body);
    EXPECT_EQ("DELETE /echo/" + token + "b HTTP/1.1", Recorded(token + "b").line);
    // Brings the library back to its stopped state, which the start-up check in
    // RefusalsOfTheNewCalls relies on.
    zopHttpShutdown();
}

void ZOPHTTP_CALL Keep(ResponseHandle response, void* slot) { *static_cast<ResponseHandle*>(slot) = response; }

// Non-null data of length 0 is an empty body, announced as such: exactly
// "Content-Length: 0", not chunked, no Expect, nothing after the head; with
// libcurl's form Content-Type, as every body without the host's own. The
// same through all four request calls.
TEST_F(HostExports, AnEmptyBodyIsSentWithContentLengthZero) {
    zopHttpStartup();
    OptionsHandle options = zopCreateOptions();
    ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_MAX_REDIRECTS, 5));
    const char* const calls[] = {"zopSyncRequest", "zopAsyncRequest", "zopSyncRequestWith", "zopAsyncRequestWith"};
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "PROPFIND"}) {
        for (int call = 0; call < 4; ++call) {
            const std::string where = std::string(method) + " through " + calls[call];
            const std::string token = testsupport::UniqueToken();
            const std::string url = HttpUrl("/echo/" + token);
            ResponseHandle response = nullptr;
            switch (call) {
                case 0: response = zopSyncRequest(method, url.c_str(), nullptr, "", 0); break;
                case 1: ASSERT_NE(0u, zopAsyncRequest(method, url.c_str(), nullptr, "", 0, &Keep, &response)); break;
                case 2: response = zopSyncRequestWith(options, method, url.c_str(), nullptr, "", 0); break;
                case 3:
                    ASSERT_NE(0u, zopAsyncRequestWith(options, method, url.c_str(), nullptr, "", 0, &Keep, &response));
                    break;
            }
            ASSERT_TRUE(testsupport::PumpUntil([&response] { return response != nullptr; })) << where;
            EXPECT_EQ(200, zopGetHttpCode(response)) << where;
            zopFreeHttp(response);
            const std::string raw = FetchLog(token);
            const std::size_t headEnd = raw.find("\r\n\r\n");
            ASSERT_NE(std::string::npos, headEnd) << where;
            const std::string head = raw.substr(0, headEnd + 2);
            EXPECT_EQ(0u, head.rfind(std::string(method) + " /echo/" + token + " HTTP/1.1\r\n", 0)) << where;
            const std::size_t length = head.find("\r\nContent-Length: 0\r\n");
            EXPECT_NE(std::string::npos, length) << where << ":\n" << head;
            EXPECT_EQ(length, head.find("\r\nContent-Length:")) << where << ": more than one length";
            EXPECT_EQ(length, head.rfind("\r\nContent-Length:")) << where << ": more than one length";
            EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n")) << where;
            EXPECT_EQ(std::string::npos, head.find("\r\nTransfer-Encoding:")) << where;
            EXPECT_EQ(std::string::npos, head.find("\r\nExpect:")) << where;
            EXPECT_EQ(headEnd + 4, raw.size()) << where << ": bytes after the head";
        }
    }
    zopDeleteOptions(options);
    zopHttpShutdown();
}

TEST_F(HostExports, RefusalsOfTheNewCalls) {
    const std::string url = HttpUrl("/status/200");
    // Besides null and empty, these hold a space, a line break or a parenthesis, which HTTP does
    // not allow in a method. A space or line break would change the request line itself.
    const char* bad[] = {nullptr, "", "GET /x", "G\r\nT", "P(T", "DEL ETE"};
    for (const char* method : bad) {
        EXPECT_EQ(nullptr, zopSyncRequest(method, url.c_str(), nullptr, nullptr, 0)) << (method ? method : "null");
        EXPECT_EQ(0u, zopAsyncRequest(method, url.c_str(), nullptr, nullptr, 0, &Count, nullptr));
    }
    EXPECT_EQ(nullptr, zopSyncRequest("PUT", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, zopSyncRequest("PUT", url.c_str(), nullptr, nullptr, 5)) << "a length without bytes";
    EXPECT_EQ(nullptr, zopSyncRequest("HEAD", url.c_str(), nullptr, "x", 1)) << "HEAD with a body";
    // The arguments are in order here, so the zero id comes from the library not running.
    EXPECT_EQ(0u, zopAsyncRequest("GET", url.c_str(), nullptr, nullptr, 0, &Count, nullptr)) << "before start-up";
    EXPECT_EQ(0u, zopGetHttpHeaderCount(nullptr));
    EXPECT_EQ(nullptr, zopGetHttpHeaderLine(nullptr, 0));
    EXPECT_EQ(nullptr, zopGetHttpUrl(nullptr));
}

TEST_F(HostExports, EveryHeaderLineInOrderAndTheFinalUrl) {
    // Five header lines are sent and four are listed: Set-Cookie is left out and the rest move up.
    // Repeated names keep their own entries and spelling, and the two spaces after X-Other stay.
    std::string raw =
        "HTTP/1.1 200 OK\r\nX-Rep: one\r\nSet-Cookie: a=b\r\nX-Other:  two\r\nx-rep: three\r\nContent-Length: 0\r\n\r\n";
    Response response(zopSyncGet(testsupport::RawUrl(raw).c_str(), nullptr));
    // Asserted before the loop, since an index past the end gives null and a std::string cannot be
    // made from that.
    ASSERT_EQ(4u, zopGetHttpHeaderCount(response.get()));
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < 4; ++i) lines.push_back(zopGetHttpHeaderLine(response.get(), i));
    EXPECT_EQ((std::vector<std::string>{"X-Rep: one", "X-Other:  two", "x-rep: three", "Content-Length: 0"}), lines);
    // Four lines have the indexes 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(nullptr, zopGetHttpHeaderLine(response.get(), 4));

    // A status line in lower case is still the status line, not a header line.
    Response lower(zopSyncGet(testsupport::RawUrl("http/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n").c_str(),
                              nullptr));
    ASSERT_EQ(2u, zopGetHttpHeaderCount(lower.get()));
    EXPECT_STREQ("X-A: 1", zopGetHttpHeaderLine(lower.get(), 0));
    EXPECT_STREQ("Content-Length: 0", zopGetHttpHeaderLine(lower.get(), 1));

    Response redirected(zopSyncGet(HttpUrl("/redirect/2").c_str(), nullptr));
    // The path counts down from /redirect/2 over /redirect/1 to /redirect/0, and the address
    // reported is the last one, not the one asked for.
    EXPECT_EQ(HttpUrl("/redirect/0"), zopGetHttpUrl(redirected.get()));
    Response direct(zopSyncGet(HttpUrl("/status/200").c_str(), nullptr));
    EXPECT_EQ(HttpUrl("/status/200"), zopGetHttpUrl(direct.get()));
}

// A finished response is complete and only read by its accessors, so threads
// may read it at once, each finding the same text at the same place.
TEST_F(HostExports, AFinishedResponseIsReadByThreadsAtOnce) {
    const std::string longValue(30000, 'v');
    Response response(zopSyncGet(testsupport::RawUrl("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Long: " +
                                                     longValue +
                                                     "\r\nSet-Cookie: a=1\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n")
                                     .c_str(),
                                 nullptr));
    ASSERT_NE(nullptr, response);
    // The final answer's lines without Set-Cookie: X-Long, X-Empty and Content-Length. The interim
    // 100 Continue head adds nothing to the list.
    ASSERT_EQ(3u, zopGetHttpHeaderCount(response.get()));
    // Names are looked up without regard to case: "x-long" here and "X-LONG" in the threads must
    // find the same header.
    const char* longText = zopGetHttpHeader(response.get(), "x-long");
    ASSERT_NE(nullptr, longText);
    EXPECT_EQ(longValue, longText);
    std::vector<const char*> lines;
    for (uint32_t i = 0; i < 3; ++i) lines.push_back(zopGetHttpHeaderLine(response.get(), i));
    EXPECT_EQ("X-Long: " + longValue, lines[0]);
    EXPECT_STREQ("X-Empty:", lines[1]);
    EXPECT_STREQ("Content-Length: 0", lines[2]);

    // Compares the pointers and not just the text: the accessors must return the same storage on
    // every call, so that a pointer one thread holds stays good while the other reads. X-Empty has
    // a line in the list but no value, so looking it up by name gives null, as it does for the
    // withheld Set-Cookie.
    auto readAgain = [&] {
        bool same = true;
        for (int round = 0; round < 200; ++round) {
            same = same && zopGetHttpHeaderCount(response.get()) == 3 &&
                   zopGetHttpHeader(response.get(), "X-LONG") == longText &&
                   zopGetHttpHeader(response.get(), "X-Empty") == nullptr &&
                   zopGetHttpHeader(response.get(), "Set-Cookie") == nullptr;
            for (uint32_t i = 0; i < 3; ++i) same = same && zopGetHttpHeaderLine(response.get(), i) == lines[i];
        }
        return same;
    };
    // Each thread writes its own element, and both are read after the joins, so the flags need no
    // lock.
    bool same[2] = {false, false};
    std::thread first([&] { same[0] = readAgain(); });
    std::thread second([&] { same[1] = readAgain(); });
    first.join();
    second.join();
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}

TEST_F(HostExports, TheVersionNamesTheLibraryLibcurlAndSqlite) {
    std::string version = zopHttpVersion();
    // The whole string has to match. The two groups with a question mark may be missing: one more
    // component after libcurl, and nghttp2. The versions themselves are fixed, so updating a
    // library means changing this line.
    EXPECT_TRUE(std::regex_match(version,
                                 std::regex(R"(0\.2\.0 libcurl/7\.88\.1( \S+)?( nghttp2/1\.52\.0)? sqlite/3\.40\.1)")))
        << version;
    EXPECT_EQ(0, ZOPHTTP_VERSION_MAJOR);
    EXPECT_EQ(2, ZOPHTTP_VERSION_MINOR);
    EXPECT_EQ(0, ZOPHTTP_VERSION_PATCH);
    // The header's version text must open the string the library reports, so the header and the
    // built library cannot drift apart unnoticed.
    EXPECT_EQ(version.rfind(ZOPHTTP_VERSION, 0), 0u);
}

}  // namespace
