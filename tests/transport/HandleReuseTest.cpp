// Easy handles reused from the pool: a handle keeps only the library's
// defaults between transfers (every option a transfer set is put back when
// it goes), the pool keeps as many idle handles as were in use at once (at
// most kMaxIdle), and the system's trust store is parsed once.
//
// The reuse cases run on one pooled handle: the pool is emptied first and
// each transfer runs on this thread, so every transfer takes the handle the
// one before gave back. The test server's /echo answers with the raw bytes
// of the request it received, so the plain GET after each case shows the
// whole request that went out.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "transport/HandlePool.h"
#include "transport/SystemTrustStore.h"
#include "zophttp.h"

namespace {

using testsupport::ConnectionCount;
using testsupport::Env;
using testsupport::FetchLog;
using testsupport::HttpUrl;

std::string Body(ResponseHandle response) {
    const char* body = zopGetHttpBody(response);
    return body != nullptr ? std::string(body, zopGetHttpBodyLen(response)) : std::string();
}

void SetProxy(int type, const std::string& address, const std::string& credentials) {
    ProxySettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.proxyType = type;
    std::snprintf(settings.proxy, sizeof settings.proxy, "%s", address.c_str());
    std::snprintf(settings.proxyUserPassword, sizeof settings.proxyUserPassword, "%s", credentials.c_str());
    zopHttpSetProxy(&settings);
}

void ClearProxy() { SetProxy(0, "", ""); }

// Runs a synchronous call and frees its response; the response's outcome
// as "code/success".
std::string Outcome(ResponseHandle response) {
    std::string seen = response == nullptr ? "<none>"
                                           : std::to_string(zopGetHttpCode(response)) + "/" +
                                                 std::to_string(zopIsSuccess(response));
    zopFreeHttp(response);
    return seen;
}

int delivered = 0;
void ZOPHTTP_CALL CountDelivery(ResponseHandle response, void*) {
    if (zopIsSuccess(response) == 1) ++delivered;
    zopFreeHttp(response);
}

class HandleReuse : public ::testing::Test {
protected:
    void SetUp() override {
        Transport::ClearHandles();
        token = testsupport::UniqueToken();
    }
    void TearDown() override {
        ClearProxy();
        zopHttpSetTimeouts(0, 0, 0);
        zopHttpSetCaBundle(nullptr);
        Transport::ClearHandles();
    }
    std::string token;
};

TEST_F(HandleReuse, NothingOfOneTransferReachesTheNextOnTheSameHandle) {
    const std::string file = "zop-reuse-" + token + ".txt";
    ASSERT_TRUE(testsupport::WriteFileBytes(file, "file part"));
    const std::string body(3000, 'p');
    struct Case {
        const char* name;
        // Sets what the case needs, runs its transfer and puts the settings
        // back; the outcome of its transfer.
        std::function<std::string(const std::string& tag)> first;
        const char* expected;
    };
    const Case cases[] = {
        {"a POST with a body and a header line",
         [&](const std::string& tag) {
             return Outcome(zopSyncPost(HttpUrl("/echo/" + tag).c_str(), "X-First: post", body.data(),
                                        static_cast<uint32_t>(body.size())));
         },
         "200/1"},
        {"a PUT with a body",
         [&](const std::string& tag) {
             return Outcome(zopSyncRequest("PUT", HttpUrl("/echo/" + tag).c_str(), "Content-Type: text/x-first",
                                           body.data(), static_cast<uint32_t>(body.size())));
         },
         "200/1"},
        {"a HEAD",
         [&](const std::string& tag) {
             return Outcome(zopSyncRequest("HEAD", HttpUrl("/echo/" + tag).c_str(), nullptr, nullptr, 0));
         },
         "200/1"},
        {"a DELETE without a body",
         [&](const std::string& tag) {
             return Outcome(zopSyncRequest("DELETE", HttpUrl("/echo/" + tag).c_str(), nullptr, nullptr, 0));
         },
         "200/1"},
        {"a form post, the form deleted after it",
         [&](const std::string& tag) {
             FormHandle form = zopCreateForm();
             zopFormAddValue(form, "field", "value");
             zopFormAddFile(form, "upload", file.c_str());
             std::string seen = Outcome(zopSyncPostForm(HttpUrl("/echo/" + tag).c_str(), "X-First: form", form));
             zopDeleteForm(form);
             return seen;
         },
         "200/1"},
        {"a download with a range and a conditional line",
         [&](const std::string& tag) {
             const std::string destination = "zop-reuse-" + tag + ".bin";
             std::string seen =
                 Outcome(zopSyncDownload(HttpUrl("/echo/" + tag).c_str(),
                                         "Range: bytes=0-9\r\nIf-None-Match: \"first\"", destination.c_str()));
             std::remove(destination.c_str());
             return seen;
         },
         "200/1"},
        {"an HTTP proxy, then none",
         [&](const std::string& tag) {
             SetProxy(ProxyTypeHttp, Env("ZOP_TEST_HTTP_PROXY"), "");
             std::string seen = Outcome(zopSyncGet(HttpUrl("/echo/" + tag).c_str(), nullptr));
             const bool proxied = FetchLog(tag).find("Via: 1.1 tinyproxy") != std::string::npos;
             ClearProxy();
             return seen + (proxied ? " proxied" : " direct");
         },
         "200/1 proxied"},
        {"a SOCKS5 proxy with credentials, then none",
         [&](const std::string& tag) {
             SetProxy(ProxyTypeSocks5, Env("ZOP_TEST_SOCKS5_AUTH"), Env("ZOP_TEST_PROXY_CRED"));
             std::string seen = Outcome(zopSyncGet(HttpUrl("/echo/" + tag).c_str(), nullptr));
             ClearProxy();
             return seen;
         },
         "200/1"},
        {"connect, total and idle limits, then none",
         [&](const std::string& tag) {
             zopHttpSetTimeouts(5000, 150, 1000);
             ResponseHandle cut = zopSyncGet(HttpUrl("/slow/1500/" + tag).c_str(), nullptr);
             std::string seen = std::to_string(zopGetHttpError(cut));
             zopFreeHttp(cut);
             zopHttpSetTimeouts(0, 0, 0);
             // No limit is left on the handle: the same slow answer arrives.
             return seen + " then " + Outcome(zopSyncGet(HttpUrl("/slow/400/" + tag).c_str(), nullptr));
         },
         "28 then 200/1"},
        {"an asynchronous POST through the request worker",
         [&](const std::string& tag) {
             zopHttpStartup();
             delivered = 0;
             zopAsyncPost(HttpUrl("/echo/" + tag).c_str(), "X-First: async", body.data(),
                          static_cast<uint32_t>(body.size()), &CountDelivery, nullptr);
             const bool arrived = testsupport::PumpUntil([] { return delivered == 1; });
             return std::string(arrived ? "delivered" : "not delivered");
         },
         "delivered"},
    };
    const std::string host = Env("ZOP_TEST_HTTP");
    int i = 0;
    for (const Case& c : cases) {
        const std::string tag = token + "-" + std::to_string(i++);
        EXPECT_EQ(c.expected, c.first(tag + "a")) << c.name;
        // The plain GET that follows, on the handle the case gave back.
        const std::string path = "/echo/" + tag + "b";
        const std::string plain = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
        ResponseHandle response = zopSyncGet(HttpUrl(path).c_str(), nullptr);
        EXPECT_EQ(1, zopIsSuccess(response)) << "after " << c.name;
        EXPECT_EQ(plain, FetchLog(tag + "b")) << "after " << c.name;
        EXPECT_EQ(plain, Body(response)) << "after " << c.name << ": the answer's body did not arrive whole";
        zopFreeHttp(response);
        EXPECT_LE(Transport::IdleHandleCountForTesting(), 1u) << "after " << c.name << ": more than one handle";
        zopHttpShutdown();
    }
    std::remove(file.c_str());
}

// The host's CA bundle governs the transfers prepared while it is set, and
// none after it is cleared, also on the handle that used it.
TEST_F(HandleReuse, ACaBundleDoesNotOutliveItsSetting) {
    const std::string url = testsupport::HttpsUrl("/status/200");
    auto get = [&] {
        // A new connection each time, verified under the current settings.
        ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
        std::string seen = std::to_string(zopGetHttpError(response));
        zopFreeHttp(response);
        return seen;
    };
    const std::string verifyFailed = std::to_string(CURLE_PEER_FAILED_VERIFICATION);
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    EXPECT_EQ("0", get()) << "the test certificate as the bundle";
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::OtherCertPath().c_str()));
    EXPECT_EQ(verifyFailed, get()) << "a bundle that trusts another certificate";
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    EXPECT_EQ("0", get()) << "the test certificate again";
    // A transfer's own bundle, between two that use the process-wide one
    // (which the handle keeps from one transfer to the next).
    OptionsHandle own = zopCreateOptions();
    ASSERT_EQ(1, zopOptionsSetText(own, ZOPOPT_CA_BUNDLE, testsupport::OtherCertPath().c_str()));
    ResponseHandle withOwn = zopSyncRequestWith(own, "GET", url.c_str(), nullptr, nullptr, 0);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, zopGetHttpError(withOwn)) << "the transfer's own bundle was not used";
    zopFreeHttp(withOwn);
    zopDeleteOptions(own);
    EXPECT_EQ("0", get()) << "the transfer's own bundle outlived it";
    ASSERT_EQ(1, zopHttpSetCaBundle(nullptr));
#if !defined(_WIN32)
    // The system's store does not know the test certificate. (Under Wine
    // Schannel accepts any certificate without a bundle.)
    EXPECT_EQ(verifyFailed, get()) << "the cleared bundle was still trusted";
#endif
    EXPECT_LE(Transport::IdleHandleCountForTesting(), 1u);
}

// Each pooled handle keeps its own copy of the process-wide settings and
// reads them again only when they changed: while threads run transfers the
// settings change under them (every transfer still completes), and once
// they stop, a change made on this thread reaches every thread's warm
// handle at its next transfer, and so does putting it back.
TEST_F(HandleReuse, SettingsChangedWhileThreadsRunReachEveryHandle) {
    constexpr int kThreads = 8;
    const std::string url = HttpUrl("/status/200");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto get = [&] {
        ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
        const int error = zopGetHttpError(response);
        zopFreeHttp(response);
        return error;
    };
    // Phase 1: transfers and changes at once. Phase 2 and 3: each thread
    // makes one transfer after the main thread's change (a proxy where
    // connecting is refused), then one after it is cleared.
    std::atomic<int> phase{1};
    std::atomic<int> doneInPhase{0};
    std::vector<int> proxied(kThreads, -1), cleared(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!stop.load())
                if (get() != 0) ++failures;
            ++doneInPhase;
            while (phase.load() < 2) std::this_thread::yield();
            proxied[t] = get();
            ++doneInPhase;
            while (phase.load() < 3) std::this_thread::yield();
            cleared[t] = get();
        });
    for (int change = 0; change < 200; ++change) {
        zopHttpSetTimeouts(change % 2 == 0 ? 20000 : 0, change % 3 == 0 ? 60000 : 0, 0);
        zopHttpSetCaBundle(change % 2 == 0 ? testsupport::CertPath().c_str() : nullptr);
        std::this_thread::yield();
    }
    stop = true;
    while (doneInPhase.load() < kThreads) std::this_thread::yield();
    SetProxy(0, "127.0.0.1:" + Env("ZOP_TEST_DEAD_PORT"), "");
    phase = 2;
    while (doneInPhase.load() < 2 * kThreads) std::this_thread::yield();
    ClearProxy();
    phase = 3;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load()) << "a transfer failed while the settings changed";
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(CURLE_COULDNT_CONNECT, proxied[t]) << "thread " << t << " did not go through the new proxy";
        EXPECT_EQ(0, cleared[t]) << "thread " << t << " kept the cleared proxy";
    }
}

// 32 threads at once: every answer right, the pool keeps as many idle
// handles as were in use at once, and a second burst of the same size finds
// them warm (a connection opened in it belongs to a handle the first burst
// did not need).
TEST_F(HandleReuse, ThirtyTwoThreadsFindTheirHandlesWarmAgain) {
    constexpr int kThreads = 32;
    constexpr int kRequests = 6;
    auto burst = [&](const std::string& round) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRequests; ++i) {
                    const std::string tag = token + round + "-" + std::to_string(t) + "-" + std::to_string(i);
                    ResponseHandle response;
                    std::string expected;
                    if (i % 2 == 0) {
                        const std::size_t size = 50 + static_cast<std::size_t>(t * kRequests + i);
                        response = zopSyncGet(HttpUrl("/bytes/" + std::to_string(size)).c_str(), nullptr);
                        for (std::size_t b = 0; b < size; ++b) expected.push_back(static_cast<char>(b % 251));
                    } else {
                        const std::string data(100 + t, static_cast<char>('a' + t % 26));
                        response = zopSyncPost(HttpUrl("/echo/" + tag).c_str(), nullptr, data.data(),
                                               static_cast<uint32_t>(data.size()));
                        expected = FetchLog(tag);
                        if (expected.size() < data.size() ||
                            expected.compare(expected.size() - data.size(), data.size(), data) != 0)
                            expected = "<the server saw another body>";
                    }
                    if (zopIsSuccess(response) != 1 || Body(response) != expected) ++wrong;
                    zopFreeHttp(response);
                }
            });
        for (std::thread& thread : threads) thread.join();
        return wrong.load();
    };
    EXPECT_EQ(0, burst("x"));
    const std::size_t firstPeak = Transport::PeakHandlesInUseForTesting();
    EXPECT_GE(firstPeak, 1u);
    EXPECT_LE(firstPeak, static_cast<std::size_t>(kThreads));
    EXPECT_EQ(firstPeak, Transport::IdleHandleCountForTesting()) << "a handle of the burst was not kept";

    const int before = ConnectionCount();
    EXPECT_EQ(0, burst("y"));
    const int opened = ConnectionCount() - before;
    const std::size_t secondPeak = Transport::PeakHandlesInUseForTesting();
    EXPECT_LE(static_cast<std::size_t>(opened), secondPeak - firstPeak)
        << "the second burst opened connections although warm handles were idle";
    EXPECT_EQ(secondPeak, Transport::IdleHandleCountForTesting());
    EXPECT_LE(Transport::IdleHandleCountForTesting(), Transport::kMaxIdle);
}

// A thread gets back the handle it used last, even when another thread
// gave one back after it; a thread without one of its own idle gets the
// handle given back last.
TEST_F(HandleReuse, AThreadGetsBackTheHandleItUsedLast) {
    struct Taken {
        CURL* handle = nullptr;
        CURLSH* share = nullptr;
    };
    auto take = [] {
        Taken taken;
        bool created = false;
        taken.handle = Transport::TakeHandle(&taken.share, &created);
        return taken;
    };
    auto give = [](const Taken& taken) { Transport::GiveHandle(taken.handle, taken.share); };
    const Taken a = take(), b = take();
    ASSERT_NE(a.handle, b.handle);
    give(a);                          // this thread's
    std::thread([&] { give(b); }).join();  // another thread's, given back after it
    const Taken mine = take();
    EXPECT_EQ(a.handle, mine.handle) << "this thread got another thread's handle";
    // Only the other thread's handle is idle: this thread gets it.
    const Taken other = take();
    EXPECT_EQ(b.handle, other.handle);
    give(mine);
    give(other);
}

TEST_F(HandleReuse, IdleHandlesAreBoundedByTheLargestCount) {
    // Handles straight from the pool, never used for a transfer; they leave
    // with the pool's clearing at the end.
    std::vector<CURL*> taken;
    std::vector<CURLSH*> shares;
    for (std::size_t i = 0; i < Transport::kMaxIdle + 6; ++i) {
        CURLSH* share = nullptr;
        bool created = false;
        taken.push_back(Transport::TakeHandle(&share, &created));
        shares.push_back(share);
        ASSERT_NE(nullptr, taken.back());
        EXPECT_TRUE(created);
    }
    EXPECT_EQ(Transport::kMaxIdle + 6, Transport::PeakHandlesInUseForTesting());
    for (std::size_t i = 0; i < taken.size(); ++i) Transport::GiveHandle(taken[i], shares[i]);
    EXPECT_EQ(Transport::kMaxIdle, Transport::IdleHandleCountForTesting());
}

// Natively (OpenSSL) every connection is verified against one store parsed
// once; here the store is loaded from the test certificate, so transfers
// without a CA bundle trust the test server.
TEST_F(HandleReuse, TheSystemTrustStoreIsParsedOnceForEveryHandle) {
    CURL* probe = curl_easy_init();
    ASSERT_NE(nullptr, probe);
    const bool shared = Transport::UseSystemTrustStore(probe);
    curl_easy_cleanup(probe);
    if (!shared) GTEST_SKIP() << "the TLS library keeps the system store itself (Schannel)";

    Transport::SetSystemTrustFileForTesting(testsupport::CertPath());
    const std::size_t loads = Transport::SystemTrustStoreLoadsForTesting();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                ResponseHandle response = zopSyncGet(testsupport::HttpsUrl("/bytes/10").c_str(), nullptr);
                if (zopIsSuccess(response) != 1 || zopGetHttpBodyLen(response) != 10) ++failed;
                zopFreeHttp(response);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, failed.load()) << "a transfer failed to verify against the shared store";
    EXPECT_EQ(loads + 1, Transport::SystemTrustStoreLoadsForTesting()) << "the store was parsed more than once";

    // A store that trusts another certificate refuses the server on a new
    // connection.
    Transport::SetSystemTrustFileForTesting(testsupport::OtherCertPath());
    Transport::ClearHandles();
    ResponseHandle refused = zopSyncGet(testsupport::HttpsUrl("/bytes/10").c_str(), nullptr);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, zopGetHttpError(refused));
    zopFreeHttp(refused);
    Transport::SetSystemTrustFileForTesting("");
}

}  // namespace
