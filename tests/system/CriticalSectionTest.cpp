#include "system/thread/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// The test enters the recursive lock twice and leaves it on purpose: clang's
// lock analysis counts no re-entry, so it is off for this file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

TEST(CriticalSection, RecursiveForItsHolderExclusiveForOthers) {
    CriticalSection lock;
    lock.Enter();
    lock.Enter();  // the holder may enter again

    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });
    lock.Leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered) << "another thread entered while the lock was still held once";
    lock.Leave();
    other.join();
    EXPECT_TRUE(entered);
}

}  // namespace
