// Connections kept alive between transfers: finished responses give their
// easy handles back to the library's pool, and the request worker keeps one
// multi handle for its life. The test server counts the connections it
// accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/base/Handles.h"
#include "http/base/HttpResponse.h"
#include "support/Pump.h"
#include "support/TestServers.h"
#include "transport/HandlePool.h"
#include "transport/ProxySettings.h"
#include "zophttp.h"

namespace {

using testsupport::ConnectionCount;
using testsupport::FetchCount;
using testsupport::FetchLog;
using testsupport::HttpUrl;

// Copies by length, not up to a terminator, because Pattern's bytes include zeros, the first one
// among them. A null body gives an empty string.
std::string Body(ResponseHandle response) {
    const char* body = zopGetHttpBody(response);
    return body != nullptr ? std::string(body, zopGetHttpBodyLen(response)) : std::string();
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The values run from 0 to 250 and start over, so byte 250 holds 250 and byte 251 holds 0. A
    // lost or shifted stretch shows up unless its length is a multiple of 251.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

int delivered = 0;
// Owns the response and frees it whatever its code. Only a 200 is counted, so one failed GET keeps
// delivered below 10 and the wait cannot succeed.
void ZOPHTTP_CALL Count(ResponseHandle response, void*) {
    if (zopGetHttpCode(response) == 200) ++delivered;
    zopFreeHttp(response);
}

TEST(ConnectionReuse, TenSequentialGetsUseOneConnectionSynchronousOrNot) {
    int before = ConnectionCount();
    for (int i = 0; i < 10; ++i) {
        ResponseHandle response = zopSyncGet(HttpUrl("/bytes/100").c_str(), nullptr);
        EXPECT_EQ(Pattern(100), Body(response));
        zopFreeHttp(response);
    }
    // At most one, not exactly one: the pool may still hold a warm connection from an earlier
    // test, and then none is opened.
    EXPECT_LE(ConnectionCount() - before, 1) << "synchronous GETs opened a connection each";

    zopHttpStartup();
    delivered = 0;
    before = ConnectionCount();
    // All ten are queued before the pump runs, so a count of one connection means they took turns
    // on it.
    for (int i = 0; i < 10; ++i) zopAsyncGet(HttpUrl("/bytes/100").c_str(), nullptr, &Count, nullptr);
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered == 10; }));
    // Exactly one here: the worker's transfers run on its own multi handle, so the connection left
    // by the synchronous GETs is not expected to serve them.
    EXPECT_EQ(1, ConnectionCount() - before) << "asynchronous GETs opened a connection each";
    zopHttpShutdown();
    EXPECT_EQ(0u, Transport::IdleHandleCountForTesting()) << "shutdown left handles in the pool";
}

TEST(ConnectionReuse, LiveResponsesHoldNoHandle) {
    std::vector<ResponseHandle> kept;
    for (int i = 0; i < 20; ++i) kept.push_back(zopSyncGet(HttpUrl("/bytes/10").c_str(), nullptr));
    for (ResponseHandle response : kept) {
        // The handle is gone while the response lives, yet its outcome and body length must still
        // be readable, so they cannot depend on the handle.
        EXPECT_EQ(nullptr, Http::Base::ToResponse(response)->GetEasyHandle());
        EXPECT_EQ(1, zopIsSuccess(response));
        EXPECT_EQ(10u, zopGetHttpBodyLen(response));
    }
    EXPECT_LE(Transport::IdleHandleCountForTesting(), Transport::kMaxIdle);
    // Freed while another transfer runs on the handle it gave back.
    std::thread other([] {
        ResponseHandle dripped = zopSyncGet(HttpUrl("/drip/300/1").c_str(), nullptr);
        EXPECT_EQ(Pattern(300), Body(dripped));
        zopFreeHttp(dripped);
    });
    for (ResponseHandle response : kept) zopFreeHttp(response);
    other.join();
}

TEST(ConnectionReuse, AChangedProxyAppliesToTheNextRequest) {
    // A fresh token keeps the server's log entries of this run apart from those of other tests;
    // the tags a, b and c separate the three requests.
    std::string token = testsupport::UniqueToken();
    auto viaProxy = [&](const std::string& tag) {
        ResponseHandle response = zopSyncGet(HttpUrl("/echo/" + token + tag).c_str(), nullptr);
        zopFreeHttp(response);
        return FetchLog(token + tag).find("Via: 1.1 tinyproxy") != std::string::npos;
    };
    // This direct request also leaves an open connection to the server behind, which the next one
    // must not use once a proxy is set.
    EXPECT_FALSE(viaProxy("a"));
    ProxySettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.proxyType = ProxyTypeHttp;
    std::strcpy(settings.proxy, testsupport::Env("ZOP_TEST_HTTP_PROXY").c_str());
    zopHttpSetProxy(&settings);
    EXPECT_TRUE(viaProxy("b")) << "the kept connection was used past the new proxy";
    // Zeroed settings mean no proxy. The setting outlives the response, so this also keeps the
    // proxy from reaching later tests.
    std::memset(&settings, 0, sizeof settings);
    zopHttpSetProxy(&settings);
    EXPECT_FALSE(viaProxy("c"));
}

TEST(ConnectionReuse, AConnectionTheServerClosedWhileIdleIsReplacedAndTheRequestSentOnce) {
    const std::string body = Pattern(70000);
    std::string token = testsupport::UniqueToken();
    for (int i = 0; i < 20; ++i) {
        // One tag for each request, so FetchCount sees that request alone: 2 would mean it was
        // sent again after arriving, 0 that it was lost.
        std::string tag = token + "-" + std::to_string(i);
        ResponseHandle response =
            i % 2 == 0 ? zopSyncGet(HttpUrl("/idle-close/" + tag).c_str(), nullptr)
                       : zopSyncPost(HttpUrl("/idle-close/" + tag).c_str(), nullptr, body.data(),
                                     static_cast<uint32_t>(body.size()));
        EXPECT_EQ(1, zopIsSuccess(response)) << i;
        zopFreeHttp(response);
        // Pauses after requests 0, 3, 6 and so on to 18. These alternate between GET and POST, so
        // both kinds also come right after a pause: POST 1 follows the first, GET 4 the second.
        // The other requests follow at once.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // idle: the server closes
        EXPECT_EQ(1, FetchCount(tag)) << "request " << i << " reached the server other than once";
        if (i % 2 == 1) {
            std::string raw = FetchLog(tag);
            // The log holds the raw request; the 4 skips the blank line that ends the header,
            // leaving the body alone.
            EXPECT_TRUE(body == raw.substr(raw.find("\r\n\r\n") + 4)) << "POST " << i << " arrived incomplete";
        }
    }
}

TEST(ConnectionReuse, EightThreadsShareThePool) {
    // Shared by all eight threads, hence atomic; it is read only after every thread has been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                // Sizes run from 100 to 419 without a repeat: thread 2 at step 5 asks for 100 + 85
                // = 185 bytes. An answer handed to the wrong thread therefore has the wrong
                // length.
                std::size_t size = 100 + static_cast<std::size_t>(t * 40 + i);
                ResponseHandle response;
                std::string expected;
                if (i % 2 == 0) {
                    response = zopSyncGet(HttpUrl("/bytes/" + std::to_string(size)).c_str(), nullptr);
                    expected = Pattern(size);
                } else {
                    // Each thread fills its posts with its own letter, a to h, so a body mixed up
                    // between threads differs in content too.
                    expected = std::string(size, static_cast<char>('a' + t));
                    response = zopSyncPost(HttpUrl("/idle-close/pool").c_str(), nullptr, expected.data(),
                                           static_cast<uint32_t>(expected.size()));
                    std::string raw = Body(response);
                    // The posted body is expected at the end of the answer, so only that tail is
                    // compared. A shorter answer is left as it is and counts as wrong.
                    if (raw.size() >= expected.size()) raw = raw.substr(raw.size() - expected.size());
                    if (zopIsSuccess(response) != 1 || raw != expected) ++wrong;
                    zopFreeHttp(response);
                    // The response is already freed; going on to the shared check below would read
                    // it and free it again.
                    continue;
                }
                if (zopIsSuccess(response) != 1 || Body(response) != expected) ++wrong;
                zopFreeHttp(response);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
