// zopHttpShutdown: the explicit, idempotent end of the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/Transport.h"
#include "service/AsyncServiceBase.h"
#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
int callbacks = 0;
void ZOPHTTP_CALL Count(ResponseHandle response, void*) {
    ++callbacks;
    zopFreeHttp(response);
}

TEST(Shutdown, QueuedRequestsArePerformedButNeverDelivered) {
    zopHttpStartup();
    callbacks = 0;
    std::string token = testsupport::UniqueToken();
    zopAsyncGet(testsupport::HttpUrl("/slow/300/" + token + "a").c_str(), nullptr, &Count, nullptr);
    zopAsyncGet(testsupport::HttpUrl("/echo/" + token + "b").c_str(), nullptr, &Count, nullptr);
    zopAsyncGet(testsupport::HttpUrl("/echo/" + token + "c").c_str(), nullptr, &Count, nullptr);
    while (testsupport::FetchCount(token + "a") == 0) platform::SleepMilliseconds(5);

    zopHttpShutdown();
    EXPECT_EQ(3, testsupport::FetchCount(token));
    testsupport::PumpFor(100ms);
    EXPECT_EQ(0, callbacks);
    EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle()) << "the hook outlived the shutdown";
    EXPECT_EQ(nullptr, Api::ShareHandle());

    zopHttpShutdown();  // idempotent
    EXPECT_EQ(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
    ResponseHandle sync = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    EXPECT_EQ(200, zopGetHttpCode(sync)) << "synchronous calls must still work";
    zopFreeHttp(sync);
}

TEST(Shutdown, StartingAgainAfterShutdownWorks) {
    zopHttpStartup();
    zopHttpShutdown();
    zopHttpStartup();
    callbacks = 0;
    EXPECT_EQ(1u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 1; }));
    EXPECT_NE(nullptr, Api::ShareHandle());
    zopHttpShutdown();
}

bool shutdownReturned = false;
void ZOPHTTP_CALL ShutDownInside(ResponseHandle response, void*) {
    zopFreeHttp(response);
    zopHttpShutdown();  // refused: the service is delivering this very call
    shutdownReturned = true;
    ++callbacks;
}

TEST(Shutdown, RefusedInsideACompletionFunction) {
    zopHttpStartup();
    callbacks = 0;
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &ShutDownInside, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 1; }));
    EXPECT_TRUE(shutdownReturned);
    EXPECT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr))
        << "the library was shut down from inside its own delivery";
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 2; }));
    zopHttpShutdown();
}

}  // namespace
