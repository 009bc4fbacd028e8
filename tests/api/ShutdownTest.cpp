// zopHttpShutdown: the explicit, idempotent end of the library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/Transport.h"
#include "service/AsyncServiceBase.h"
#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
// A plain int is enough, because the completion functions run on the start-up thread, which is
// also the one that reads it.
int callbacks = 0;
void ZOPHTTP_CALL Count(ResponseHandle response, void*) {
    ++callbacks;
    zopFreeHttp(response);
}

TEST(Shutdown, AbandonsAHungTransferAndTheQueueAtOnce) {
    zopHttpStartup();
    callbacks = 0;
    std::string token = testsupport::UniqueToken();
    // This request occupies the service while the hundred below wait behind it. The loop after
    // them waits until the server has seen it, so the shutdown meets a transfer that is really
    // under way.
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/slow/20000/" + token + "hung").c_str(), nullptr, &Count, nullptr));
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/echo/" + token + "q").c_str(), nullptr, &Count, nullptr));
    while (testsupport::FetchCount(token + "hung") == 0) platform::SleepMilliseconds(5);

    auto started = std::chrono::steady_clock::now();
    zopHttpShutdown();
    // Only a guard against waiting for the hung answer (the benchmark
    // measures how prompt it is).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(0, testsupport::FetchCount(token + "q")) << "a queued request was started during the shutdown";
    // Gives a completion that was already posted the chance to arrive; without pumping, the count
    // would be 0 in any case.
    testsupport::PumpFor(100ms);
    EXPECT_EQ(0, callbacks);
    EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle()) << "the hook outlived the shutdown";
    EXPECT_EQ(nullptr, Transport::ShareHandle());

    zopHttpShutdown();  // idempotent
    // After a shutdown asynchronous calls return id 0 until the next start-up, while synchronous
    // ones need no start-up.
    EXPECT_EQ(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
    ResponseHandle sync = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    EXPECT_EQ(200, zopGetHttpCode(sync)) << "synchronous calls must still work";
    zopFreeHttp(sync);
}

TEST(Shutdown, NoCompletionRunsWhileAnotherThreadShutsDown) {
    zopHttpStartup();
    callbacks = 0;
    std::string token = testsupport::UniqueToken();
    for (int i = 0; i < 3; ++i)
        zopAsyncGet(testsupport::HttpUrl("/slow/1500/" + token).c_str(), nullptr, &Count, nullptr);
    while (testsupport::FetchCount(token) == 0) platform::SleepMilliseconds(5);
    // Written by the other thread and polled by the pumping one, hence atomic.
    std::atomic<bool> done{false};
    std::thread other([&] {
        zopHttpShutdown();
        done = true;
    });
    // The start-up thread keeps retrieving messages throughout.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return done.load(); }, 60s));
    other.join();
    testsupport::PumpFor(100ms);
    EXPECT_EQ(0, callbacks) << "a completion function ran during the shutdown";
}

// The start-up thread retrieves messages (so the hook runs) the whole time
// another thread shuts the library down while completions are arriving;
// ThreadSanitizer watches the hook's state. Every round ends with no hook
// and no completion after the shutdown returned.
TEST(Shutdown, RepeatedShutdownsFromAnotherThreadWhileTheStartupThreadPumps) {
    for (int round = 0; round < 30; ++round) {
        zopHttpStartup();
        callbacks = 0;
        for (int i = 0; i < 5; ++i)
            ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
        std::atomic<bool> done{false};
        std::thread other([&] {
            // Waits 0 to 3 ms depending on the round, so the shutdown meets the five transfers at
            // different stages.
            platform::SleepMilliseconds(round % 4);
            zopHttpShutdown();
            done = true;
        });
        ASSERT_TRUE(testsupport::PumpUntil([&] { return done.load(); }, 60s)) << round;
        other.join();
        // Anything from 0 to 5 is right here. Read after the join, when the shutdown has returned,
        // it must not change any more.
        int delivered = callbacks;
        testsupport::PumpFor(5ms);
        EXPECT_EQ(delivered, callbacks) << "a completion after the shutdown, round " << round;
        EXPECT_LE(callbacks, 5);
        EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle()) << round;
    }
}

// Hands a shutdown to another thread and waits, from inside a completion
// function, until that thread is inside zopHttpShutdown.
struct ShutdownElsewhere {
    std::atomic<int> stage{0};  // 1: in the callback, 2: the other thread calls shutdown, 3: it returned
    std::thread thread;
    // The thread holds back until a completion function sets stage 1. The stage must be 0 again
    // before this is called, or a 3 left from the round before would let the shutdown start at
    // once.
    void Start() {
        thread = std::thread([this] {
            while (stage.load() < 1) platform::SleepMilliseconds(1);
            stage = 2;
            zopHttpShutdown();
            stage = 3;
        });
    }
} elsewhere;

void ZOPHTTP_CALL StartUpWhileShutdownRuns(ResponseHandle response, void*) {
    zopFreeHttp(response);
    elsewhere.stage = 1;
    while (elsewhere.stage.load() < 2) platform::SleepMilliseconds(1);
    // Stage 2 is set just before the call to zopHttpShutdown, so seeing it doesn't yet mean that
    // the shutdown is running.
    platform::SleepMilliseconds(50);  // let the shutdown get inside
    zopHttpStartup();                 // allowed here; changes nothing
    ++callbacks;
}

// Returns only after the shutdown on the other thread has returned. A shutdown that waited for
// running completion functions would therefore wait for this one forever, and this one for it.
void ZOPHTTP_CALL WaitForTheShutdown(ResponseHandle response, void*) {
    zopFreeHttp(response);
    elsewhere.stage = 1;
    while (elsewhere.stage.load() < 3) platform::SleepMilliseconds(1);
    ++callbacks;
}

TEST(Shutdown, CompletionFunctionsAndAShutdownOnAnotherThreadNeverDeadlock) {
    for (CompletionCallback callback : {&StartUpWhileShutdownRuns, &WaitForTheShutdown}) {
        zopHttpStartup();
        callbacks = 0;
        elsewhere.stage = 0;
        elsewhere.Start();
        ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, callback, nullptr));
        // Waits for both, because either can be last: the first callback may finish while the
        // shutdown is still busy, the second outlasts it.
        ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 1 && elsewhere.stage.load() == 3; }, 60s));
        // Needed before the next round, as assigning to a std::thread that is still joinable ends
        // the program.
        elsewhere.thread.join();
        EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle());
    }
}

TEST(Shutdown, WaitsForASynchronousTransferOnAnotherThread) {
    zopHttpStartup();
    std::string token = testsupport::UniqueToken();
    // Stays -1 until the synchronous call has returned, so a shutdown that didn't wait is told
    // apart from a transfer that failed, which gives 0.
    std::atomic<int> status{-1};
    std::thread other([&] {
        ResponseHandle response = zopSyncGet(testsupport::HttpUrl("/slow/500/" + token).c_str(), nullptr);
        status = zopIsSuccess(response) ? zopGetHttpCode(response) : 0;
        zopFreeHttp(response);
    });
    while (testsupport::FetchCount(token) == 0) platform::SleepMilliseconds(2);
    zopHttpShutdown();
    // Checked before the join, so that it is the shutdown that has to have waited and not the
    // join.
    EXPECT_EQ(200, status.load()) << "the transport was released under a running synchronous transfer";
    other.join();
}

TEST(Shutdown, StartingAgainAfterShutdownWorks) {
    zopHttpStartup();
    zopHttpShutdown();
    zopHttpStartup();
    callbacks = 0;
    // Expects exactly 1: the ids begin again with a new start-up, however many were given out
    // before.
    EXPECT_EQ(1u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 1; }));
    EXPECT_NE(nullptr, Transport::ShareHandle());
    zopHttpShutdown();
}

bool shutdownReturned = false;
// Calls the shutdown on the delivering thread itself, unlike the tests above, where it comes from
// another thread. It has to return without doing anything, not block.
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
    // An accepted second request, delivered below, proves that the service is still running after
    // the refused shutdown.
    EXPECT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr))
        << "the library was shut down from inside its own delivery";
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 2; }));
    // Outside a completion function the shutdown is accepted, which leaves the library stopped for
    // the next test.
    zopHttpShutdown();
}

}  // namespace
