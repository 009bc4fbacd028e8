/*
 * Checks the life of a Thread object: start, stop, wait, suspend and resume, and the state it
 * reports in between. Small subclasses supply a Run whose atomic counters the test thread polls,
 * so a test goes on once the worker has reached a known point instead of guessing with sleeps.
 * Calls that could block for good on a suspended thread go through a helper that ends the process
 * after 30 seconds. One test calls the thread procedure directly, without Start.
 */
#include "system/thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace System {
namespace Thread {

// Reaches the thread procedure so a stop requested before the thread gets
// there can be shown without racing a real thread.
class ThreadTestAccess {
public:
    // Runs on the caller's own thread, so the procedure's exit code comes back as a plain return
    // value.
    static std::uint32_t RunProcedure(Thread& thread) { return Thread::ThreadProc(&thread); }
};

}  // namespace Thread
}  // namespace System

namespace {

using System::Thread::Thread;
using namespace std::chrono_literals;

// Counts its passes until asked to stop; returns a fixed exit code.
class CountingThread : public Thread {
public:
    std::atomic<int> runs{0};
    std::atomic<long> passes{0};
    // Not atomic, so it must be set before Start, while no worker reads it. When false, Run
    // returns 7 at once with passes still 0.
    bool loopUntilStopped = true;

    // Stops the worker here because Run uses this class's members, which are already destroyed
    // when the base destructor runs.
    ~CountingThread() override { Stop(); }

protected:
    std::uint32_t Run() override {
        ++runs;
        while (loopUntilStopped && !IsStopRequested()) {
            ++passes;
            platform::SleepMilliseconds(1);
        }
        return 7;
    }
};

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    // The predicate is tested before the deadline, so a condition that already holds succeeds
    // without any sleep.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs a call that must return, failing instead of hanging the run if it does not.
template <typename Call>
auto MustReturn(Call call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return";
        // Returning would not help: the destructor of a future from std::async blocks until the
        // call ends, so the test would hang after all.
        std::abort();
    }
    return result.get();
}

TEST(Thread, SecondStartIsRefusedWhileStarted) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start());
    platform::ThreadHandle first = thread.GetHandle();
    EXPECT_FALSE(thread.Start());
    EXPECT_EQ(first, thread.GetHandle());
    // Stop must not come before the worker enters Run: a stop requested that early skips Run, and
    // runs would stay 0.
    ASSERT_TRUE(WaitFor([&] { return thread.runs == 1; }));
    EXPECT_TRUE(thread.Stop());
    EXPECT_EQ(1, thread.runs);
}

TEST(Thread, NeverStartedThreadHasNothingToStopOrWaitFor) {
    CountingThread thread;
    EXPECT_FALSE(thread.Stop());
    EXPECT_EQ(0u, thread.Wait());
    EXPECT_FALSE(thread.Suspend());
    EXPECT_FALSE(thread.Resume());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(nullptr, thread.GetHandle());
}

TEST(Thread, StopAfterRunReturnedThenStartAgainRunsAgain) {
    CountingThread thread;
    thread.loopUntilStopped = false;
    ASSERT_TRUE(thread.Start());
    // The 0 is the result of the wait, not the exit code, which is 7 for this class.
    EXPECT_EQ(0u, thread.Wait());  // Run has returned; the handle is still open
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_NE(nullptr, thread.GetHandle());
    EXPECT_TRUE(thread.Stop());
    EXPECT_EQ(nullptr, thread.GetHandle());
    EXPECT_TRUE(thread.IsStopRequested());  // stays set until the next Start

    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_EQ(0u, thread.Wait());
    EXPECT_TRUE(thread.Stop());
    EXPECT_EQ(2, thread.runs);
}

TEST(Thread, StopRequestedBeforeTheProcedureSkipsRun) {
    CountingThread thread;
    thread.RequestStop();
    EXPECT_EQ(0u, System::Thread::ThreadTestAccess::RunProcedure(thread));
    EXPECT_EQ(0, thread.runs);
    EXPECT_FALSE(thread.IsRunning());

    // The same direct call without a stop request returns Run's 7, which shows that the 0 above
    // came from the request.
    CountingThread normal;
    normal.loopUntilStopped = false;
    EXPECT_EQ(7u, System::Thread::ThreadTestAccess::RunProcedure(normal));
    EXPECT_EQ(1, normal.runs);
}

TEST(Thread, IsRunningWhileInsideRun) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start());
    // Only the loop in Run raises passes, so a value above 0 proves that the worker is inside Run.
    ASSERT_TRUE(WaitFor([&] { return thread.passes > 0; }));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.Stop());
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, SuspendHoldsTheThreadUntilEveryResume) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitFor([&] { return thread.passes > 0; }));

    ASSERT_TRUE(thread.Suspend());
    ASSERT_TRUE(thread.Suspend());
    // Read after the suspensions, so any later change would mean the worker still runs.
    long held = thread.passes;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held, thread.passes) << "a suspended thread made progress";

    ASSERT_TRUE(thread.Resume());  // count 2 -> 1: still suspended
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held, thread.passes);

    ASSERT_TRUE(thread.Resume());  // count 1 -> 0: runs again
    EXPECT_TRUE(WaitFor([&] { return thread.passes > held; }));
    EXPECT_TRUE(thread.Stop());
}

TEST(Thread, StopResumesAThreadSuspendedTwice) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitFor([&] { return thread.passes > 0; }));
    ASSERT_TRUE(thread.Suspend());
    ASSERT_TRUE(thread.Suspend());
    // A worker still suspended could not see the stop request, so Stop has to undo both
    // suspensions before it can finish.
    EXPECT_TRUE(MustReturn([&] { return thread.Stop(); }));
    EXPECT_EQ(nullptr, thread.GetHandle());
}

TEST(Thread, WaitResumesASuspendedThread) {
    // The body ends by itself once released; it is suspended inside its
    // sleep, where it holds no lock of the runtime or the loader.
    class ReleasedThread : public Thread {
    public:
        std::atomic<bool> released{false};
        std::atomic<long> passes{0};
        ~ReleasedThread() override { Stop(); }

    protected:
        std::uint32_t Run() override {
            while (!released) {
                ++passes;
                platform::SleepMilliseconds(1);
            }
            return 0;
        }
    } thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitFor([&] { return thread.passes > 0; }));
    ASSERT_TRUE(thread.Suspend());
    // Set while the worker is suspended, so it can leave its loop only after Wait has resumed it.
    thread.released = true;
    EXPECT_EQ(0u, MustReturn([&] { return thread.Wait(); }));
    EXPECT_TRUE(thread.Stop());
}

TEST(Thread, ThreadIdIsTheNewThreadsOwn) {
    class IdThread : public Thread {
    public:
        std::atomic<std::uint32_t> seen{0};
        ~IdThread() override { Stop(); }

    protected:
        std::uint32_t Run() override {
            seen = platform::CurrentThreadId();
            return 0;
        }
    } thread;
    ASSERT_TRUE(thread.Start());
    // Run has stored its id once this returns, so seen is final when compared below.
    thread.Wait();
    EXPECT_NE(0u, thread.GetThreadId());
    EXPECT_EQ(thread.GetThreadId(), thread.seen.load());
    // Differing from the test thread's id shows that Run was executed on another thread.
    EXPECT_NE(platform::CurrentThreadId(), thread.seen.load());
}

}  // namespace
