/*
 * Checks a semaphore's count, its wait time-out and its create/close flag through return values
 * alone. Each test makes its own object, so no state passes between them. Create must come before
 * Release and Wait, which otherwise report failure.
 */
#include "system/thread/Semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(Semaphore, FiveCountsAtMostThenTheWaitTimesOut) {
    Semaphore semaphore;
    ASSERT_TRUE(semaphore.Create());
    // The count starts at 0 and stops at 5: the refused sixth release adds nothing, so exactly
    // five waits succeed below.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(semaphore.Release()) << "release " << i + 1;
    EXPECT_FALSE(semaphore.Release()) << "the sixth release passed the maximum";

    for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, semaphore.Wait()) << "wait " << i + 1;
    auto started = std::chrono::steady_clock::now();
    // With the count back at 0, this wait ends by its time-out and returns 258.
    EXPECT_EQ(258u, semaphore.Wait());
    auto waited = std::chrono::steady_clock::now() - started;
    // Tolerant bounds: about a second, never instantly, never forever.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(Semaphore, ReleaseFromAnotherThreadWakesTheWaiter) {
    Semaphore semaphore;
    ASSERT_TRUE(semaphore.Create());
    std::thread releaser([&] {
        // The delay lets the main thread normally block in Wait first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        semaphore.Release();
    });
    EXPECT_EQ(0u, semaphore.Wait());
    releaser.join();
}

TEST(Semaphore, CreateAndCloseFollowTheirFlag) {
    Semaphore semaphore;
    EXPECT_EQ(0xFFFFFFFFu, semaphore.Wait()) << "waiting on a semaphore never created must fail at once";
    EXPECT_FALSE(semaphore.Release());
    EXPECT_FALSE(semaphore.Close());

    ASSERT_TRUE(semaphore.Create());
    EXPECT_FALSE(semaphore.Create());
    EXPECT_TRUE(semaphore.Close());
    EXPECT_FALSE(semaphore.Close());
    EXPECT_TRUE(semaphore.Create());  // may be created again after Close
}

}  // namespace
