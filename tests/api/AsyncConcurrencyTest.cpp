// Asynchronous requests in flight together (zopHttpSetConcurrency), as a
// host uses them: how many run at once, that callbacks still come in queue
// order and exactly once, cancellation of running and finished-but-waiting
// requests, shutdown with transfers in flight, and HTTP/2 multiplexing.
// The gtest main thread is the start-up thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodySize = 300;

struct Delivered {
    int index;
    int status;
    std::string body;
};
std::vector<Delivered> delivered;

struct Tag {
    int index;
};

void ZOPHTTP_CALL Collect(ResponseHandle response, void* userData) {
    const char* body = zopGetHttpBody(response);
    delivered.push_back(Delivered{static_cast<Tag*>(userData)->index, zopGetHttpCode(response),
                                  body != nullptr ? std::string(body, zopGetHttpBodyLen(response)) : ""});
    zopFreeHttp(response);
}

// Starts the library with the given limits and shuts it down at the end
// (also after a failed assertion), which puts the default back.
class AsyncConcurrency : public ::testing::Test {
protected:
    void Start(std::uint32_t total, std::uint32_t perHost) {
        zopHttpStartup();
        started = true;
        delivered.clear();
        ASSERT_EQ(1, zopHttpSetConcurrency(total, perHost));
    }
    void TearDown() override {
        if (started) zopHttpShutdown();
    }
    // Held answers of distinct names, one per request, so a test releases
    // them one by one in any order.
    RequestId Queue(const std::string& name, int index) {
        tags.push_back(Tag{index});
        urls.push_back(testsupport::HeldUrl(name, kBodySize, 0, "i=" + std::to_string(index)));
        return zopAsyncGet(urls.back().c_str(), nullptr, &Collect, &tags.back());
    }
    static bool HeldReaches(const std::string& name, int count) {
        return testsupport::PumpUntil([&] { return testsupport::HeldCount(name) >= count; }, 20s);
    }
    // What the server holds once the worker has had time to start more.
    static int HeldAfterAPause(const std::string& name) {
        testsupport::PumpFor(300ms);
        return testsupport::HeldCount(name);
    }
    std::vector<int> DeliveredOrder() const {
        std::vector<int> order;
        for (const Delivered& d : delivered) order.push_back(d.index);
        return order;
    }
    void ExpectAnswered(const Delivered& d) const {
        EXPECT_EQ(200, d.status) << "request " << d.index;
        EXPECT_EQ(testsupport::HeldBody(urls[static_cast<std::size_t>(d.index)], kBodySize), d.body)
            << "request " << d.index << " got another request's answer";
    }

    bool started = false;
    std::deque<Tag> tags;
    std::vector<std::string> urls;
};

TEST_F(AsyncConcurrency, ZeroIsRefusedAndShutdownPutsOneAtATimeBack) {
    zopHttpStartup();
    started = true;
    struct Case {
        std::uint32_t total, perHost;
        int32_t expected;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {8, 2, 1}, {4, 99, 1}, {1, 1, 1}, {8, 8, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, zopHttpSetConcurrency(c.total, c.perHost)) << c.total << ", " << c.perHost;
    zopHttpShutdown();
    zopHttpStartup();
    delivered.clear();
    // Two held answers: after the shutdown only the first is asked for.
    const std::string token = testsupport::UniqueToken();
    ASSERT_NE(0u, Queue(token + "a", 0));
    ASSERT_NE(0u, Queue(token + "b", 1));
    ASSERT_TRUE(HeldReaches(token + "a", 1));
    EXPECT_EQ(0, HeldAfterAPause(token + "b")) << "the second ran beside the first after a shutdown";
    testsupport::ReleaseAllHeld(token + "a");
    ASSERT_TRUE(HeldReaches(token + "b", 1));
    testsupport::ReleaseAllHeld(token + "b");
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered.size() == 2; }));
    EXPECT_EQ((std::vector<int>{0, 1}), DeliveredOrder());
}

// Eight run at once; their answers are let go youngest first, and still the
// callbacks come oldest first, each once, each with its own answer. A ninth
// starts only when one of the eight is done.
TEST_F(AsyncConcurrency, EightRunAtOnceAndAreDeliveredInQueueOrder) {
    Start(8, 8);
    const std::string token = testsupport::UniqueToken();
    for (int i = 0; i < 9; ++i) ASSERT_NE(0u, Queue(token + std::to_string(i), i));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(HeldReaches(token + std::to_string(i), 1)) << "request " << i;
    EXPECT_EQ(0, HeldAfterAPause(token + "8")) << "a ninth in flight";
    for (int i = 7; i >= 1; --i) testsupport::ReleaseAllHeld(token + std::to_string(i));
    ASSERT_TRUE(HeldReaches(token + "8", 1)) << "the ninth did not start when the others were done";
    testsupport::ReleaseAllHeld(token + "8");
    testsupport::PumpFor(300ms);
    EXPECT_TRUE(delivered.empty()) << "delivered before the oldest, which is still held";
    testsupport::ReleaseAllHeld(token + "0");
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered.size() == 9; }));
    testsupport::PumpFor(100ms);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}), DeliveredOrder());
    for (const Delivered& d : delivered) ExpectAnswered(d);
}

// At most perHost to one origin; another origin has its own share, and the
// oldest waiting request holds back every younger one (queue order).
TEST_F(AsyncConcurrency, ThePerHostLimitCountsEachOriginAndKeepsQueueOrder) {
    Start(8, 2);
    const std::string a = testsupport::UniqueToken(), b = testsupport::UniqueToken();
    // Five to 127.0.0.1, each answer held under a name of its own (two sent
    // side by side may reach the server in either order, so each is let go
    // by name, oldest first), then one to localhost (the same server,
    // another origin).
    for (int i = 0; i < 5; ++i) ASSERT_NE(0u, Queue(a + std::to_string(i), i));
    auto heldToA = [&] {
        int held = 0;
        for (int i = 0; i < 5; ++i) held += testsupport::HeldCount(a + std::to_string(i));
        return held;
    };
    auto heldToAReaches = [&](int count) { return testsupport::PumpUntil([&] { return heldToA() >= count; }, 20s); };
    std::string other = testsupport::HeldUrl(b, kBodySize, 0, "i=5");
    other.replace(other.find("127.0.0.1"), 9, "localhost");
    tags.push_back(Tag{5});
    urls.push_back(other);
    ASSERT_NE(0u, zopAsyncGet(other.c_str(), nullptr, &Collect, &tags.back()));
    ASSERT_TRUE(heldToAReaches(2));
    testsupport::PumpFor(300ms);
    EXPECT_EQ(2, heldToA()) << "more than two in flight to one origin";
    EXPECT_EQ(0, testsupport::HeldCount(b)) << "a younger request passed the older ones waiting for their origin";
    // Each answer let go makes room for exactly one more.
    for (int released = 1; released <= 3; ++released) {
        testsupport::ReleaseHeld(a + std::to_string(released - 1));
        ASSERT_TRUE(testsupport::PumpUntil([&] { return delivered.size() == static_cast<std::size_t>(released); }));
        ASSERT_TRUE(heldToAReaches(2)) << "after " << released << " released";
    }
    // The last of origin a started: the localhost one may now start beside it.
    ASSERT_TRUE(HeldReaches(b, 1));
    EXPECT_EQ(2, heldToA());
    testsupport::ReleaseAllHeld(b);
    for (int i = 0; i < 5; ++i) testsupport::ReleaseAllHeld(a + std::to_string(i));
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered.size() == 6; }));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), DeliveredOrder());
    for (const Delivered& d : delivered) ExpectAnswered(d);
}

// Cancelled while in flight, and cancelled once done but still waiting for
// an older one: neither is ever delivered; the others are, in order.
TEST_F(AsyncConcurrency, CancelledRunningAndWaitingRequestsAreNeverDelivered) {
    Start(8, 8);
    const std::string token = testsupport::UniqueToken();
    std::vector<RequestId> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(Queue(token + std::to_string(i), i));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(HeldReaches(token + std::to_string(i), 1));
    zopAsyncCancel(ids[1]);  // in flight
    testsupport::ReleaseAllHeld(token + "3");
    testsupport::ReleaseAllHeld(token + "4");
    testsupport::PumpFor(300ms);  // 3 and 4 are done and wait behind 0
    zopAsyncCancel(ids[3]);
    testsupport::ReleaseAllHeld(token + "1");  // the abandoned answer, if still held
    testsupport::ReleaseAllHeld(token + "2");
    testsupport::ReleaseAllHeld(token + "0");
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered.size() == 3; }));
    testsupport::PumpFor(300ms);
    EXPECT_EQ((std::vector<int>{0, 2, 4}), DeliveredOrder());
    for (const Delivered& d : delivered) ExpectAnswered(d);
}

int callbacksAfterShutdown = 0;
void ZOPHTTP_CALL CountLate(ResponseHandle response, void*) {
    ++callbacksAfterShutdown;
    zopFreeHttp(response);
}

// Shutdown with eight transfers in flight and more queued abandons them all
// at once: it returns while the server still holds every answer, and no
// callback ever runs.
TEST_F(AsyncConcurrency, ShutdownAbandonsEveryTransferInFlight) {
    Start(8, 8);
    const std::string token = testsupport::UniqueToken();
    for (int i = 0; i < 12; ++i) {
        const std::string url = testsupport::HeldUrl(token, kBodySize, 0, "i=" + std::to_string(i));
        ASSERT_NE(0u, zopAsyncGet(url.c_str(), nullptr, &CountLate, nullptr));
    }
    ASSERT_TRUE(HeldReaches(token, 8));
    zopHttpShutdown();
    started = false;
    EXPECT_EQ(8, testsupport::HeldCount(token)) << "shutdown waited for an answer";
    testsupport::ReleaseAllHeld(token);
    zopHttpStartup();
    started = true;
    testsupport::PumpFor(300ms);
    EXPECT_EQ(0, callbacksAfterShutdown);
}

std::vector<std::string> connections;
void ZOPHTTP_CALL CollectConnection(ResponseHandle response, void*) {
    const char* body = zopGetHttpBody(response);
    connections.push_back(zopGetHttpCode(response) == 200 && body != nullptr
                              ? std::string(body, zopGetHttpBodyLen(response))
                              : "failed: " + std::to_string(zopGetHttpError(response)));
    zopFreeHttp(response);
}

// Over HTTPS to a server offering HTTP/2, a hundred requests eight at a time
// share one connection (streams side by side); over plain HTTP/1.1 eight at
// a time need several connections.
TEST_F(AsyncConcurrency, HundredRequestsOverHttp2ShareOneConnection) {
    Start(8, 8);
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    struct Case {
        const char* what;
        std::string url;
        bool oneConnection;
    } cases[] = {
        {"https, h2", testsupport::NginxH2Url("/connection"), true},
        {"plain http", testsupport::NginxUrl("/connection"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connections.clear();
        for (int i = 0; i < 100; ++i) ASSERT_NE(0u, zopAsyncGet(c.url.c_str(), nullptr, &CollectConnection, nullptr));
        ASSERT_TRUE(testsupport::PumpUntil([] { return connections.size() == 100; }, 60s));
        std::set<std::string> distinct(connections.begin(), connections.end());
        for (const std::string& connection : distinct) EXPECT_EQ(std::string::npos, connection.find("failed"));
        if (c.oneConnection)
            EXPECT_EQ(1u, distinct.size()) << "HTTP/2 requests opened " << distinct.size() << " connections";
        else
            EXPECT_GT(distinct.size(), 1u) << "plain HTTP/1.1 requests never ran side by side";
        std::printf("[ h2       ] %s: 100 requests on %zu connection(s)\n", c.what, distinct.size());
    }
}

}  // namespace
