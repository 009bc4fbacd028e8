// Thread message queues and the retrieval hook, through the platform layer.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>

#include "platform/posix/PosixMessages.h"
#endif

namespace {

using namespace std::chrono_literals;

// These tests post messages to thread queues through the platform layer and check what peek, get,
// wait and the retrieval hook report. A test posts to its own thread or from a helper thread, then
// retrieves on the thread that owns the queue, since retrieval works on the caller's queue. Tests
// that run on the gtest thread share one queue, so they empty it first; others use a fresh thread
// for a clean start. On systems other than Windows, further tests cover the queue limit, the end
// of a thread and a descriptor that can be polled. The hook test passes its results through
// file-level pointers.
constexpr std::uint32_t kTestMessage = 0x8000 + 77;

// Drops every message left on the calling thread's queue.
void Drain() {
    platform::Message message;
    // Each successful peek with true takes one message, so the loop ends when the queue is empty.
    // A message left by an earlier test would otherwise shift the order and counts that the next
    // one expects.
    while (platform::PeekThreadMessage(&message, true)) {
    }
}

// One call of the hook: its wParam, which tells a removing retrieval from one that leaves the
// message, and a copy of the message as it was then.
struct Seen {
    std::uintptr_t removal;
    platform::Message message;
};
// Points to a vector local to the hook test; null turns recording off.
std::vector<Seen>* seenByHook = nullptr;
// Kept at file level because the hook's signature has no room for a context pointer, yet the hook
// needs the handle to call the next one.
platform::HookHandle testHook = nullptr;

std::intptr_t ZOP_SYSTEM_CALLBACK RecordingHook(int code, std::uintptr_t wParam, std::intptr_t lParam) {
    if (code == platform::kHookAction && seenByHook != nullptr) {
        platform::Message message = platform::HookMessage(lParam);
        // Other messages retrieved on this thread go unrecorded, so the test can rely on an exact
        // count.
        if (message.message == kTestMessage) seenByHook->push_back(Seen{wParam, message});
    }
    // Reached whether or not the message was recorded, so other hooks in the chain still see it.
    return platform::CallNextHook(testHook, code, wParam, lParam);
}

TEST(MessageQueue, PostedMessagesArriveInOrderAndPeekCanLeaveThem) {
    Drain();
    std::uint32_t self = platform::CurrentThreadId();
    ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 1, 10));
    ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 2, 20));

    platform::Message message{};
    ASSERT_TRUE(platform::PeekThreadMessage(&message, false));
    EXPECT_EQ(1u, message.wParam);
    ASSERT_TRUE(platform::PeekThreadMessage(&message, true));  // the same message again, now taken
    EXPECT_EQ(1u, message.wParam);
    EXPECT_EQ(10, message.lParam);
    EXPECT_EQ(nullptr, message.window);
    EXPECT_EQ(kTestMessage, message.message);
    // Get returns 1 for an ordinary message and blocks on an empty queue, so the second post must
    // have succeeded before this call.
    ASSERT_EQ(1, platform::GetThreadMessage(&message));
    EXPECT_EQ(2u, message.wParam);
    EXPECT_FALSE(platform::PeekThreadMessage(&message, true));
}

TEST(MessageQueue, HookSeesRemovingAndNonRemovingRetrievals) {
    Drain();
    std::vector<Seen> seen;
    seenByHook = &seen;
    testHook = platform::InstallMessageHook(&RecordingHook, platform::CurrentThreadId());
    ASSERT_NE(nullptr, testHook);

    ASSERT_TRUE(platform::PostToThread(platform::CurrentThreadId(), kTestMessage, 5, 6));
    platform::Message message{};
    // One posted message passes the hook twice: this peek records it with kPeekNoRemove, the next
    // with kPeekRemove, both with wParam 5.
    ASSERT_TRUE(platform::PeekThreadMessage(&message, false));
    ASSERT_TRUE(platform::PeekThreadMessage(&message, true));

    EXPECT_TRUE(platform::RemoveMessageHook(testHook));
    // If the hook were still active, this message would become a third entry and break the size
    // check below.
    ASSERT_TRUE(platform::PostToThread(platform::CurrentThreadId(), kTestMessage, 7, 8));
    ASSERT_TRUE(platform::PeekThreadMessage(&message, true));  // no hook any more
    // The vector dies with this test, so the pointer must not outlive it.
    seenByHook = nullptr;

    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(platform::kPeekNoRemove, seen[0].removal);
    EXPECT_EQ(platform::kPeekRemove, seen[1].removal);
    EXPECT_EQ(5u, seen[1].message.wParam);
    EXPECT_EQ(6, seen[1].message.lParam);
}

TEST(MessageQueue, GetBlocksUntilAnotherThreadPosts) {
    Drain();
    std::uint32_t self = platform::CurrentThreadId();
    // The id is captured by value: CurrentThreadId called inside the lambda would name the
    // poster's own queue.
    std::thread poster([self] {
        // The delay gives the main thread time to be blocked in the get before the message
        // arrives.
        std::this_thread::sleep_for(50ms);
        platform::PostToThread(self, kTestMessage, 9, 0);
    });
    platform::Message message{};
    EXPECT_EQ(1, platform::GetThreadMessage(&message));
    EXPECT_EQ(9u, message.wParam);
    poster.join();

    ASSERT_TRUE(platform::PostToThread(self, platform::kQuitMessage, 0, 0));
    EXPECT_EQ(0, platform::GetThreadMessage(&message)) << "the quit message ends a GetMessage loop";
}

// The quit message as PostQuitMessage posts it: after every other message,
// those posted later included, taken once however often it was posted (the
// last exit code counts), seen but left by a peek that does not remove, and
// waiting like any other message. Each case runs on a fresh thread, whose
// queue holds nothing else.
TEST(MessageQueue, QuitMessageComesAfterEveryOtherMessageAndOnce) {
    std::thread([] {
        std::uint32_t self = platform::CurrentThreadId();
        platform::Message message{};
        EXPECT_FALSE(platform::PeekThreadMessage(&message, false));  // makes the queue
        ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 1, 0));
        // Posted in the order 1, quit 3, 2, quit 7, the messages must come out as 1, 2 and a
        // single quit with code 7.
        platform::PostQuitToThisThread(3);
        ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 2, 0));
        platform::PostQuitToThisThread(7);
        EXPECT_TRUE(platform::WaitThreadMessage(0));
        for (std::uintptr_t expected : {1u, 2u}) {
            ASSERT_EQ(1, platform::GetThreadMessage(&message));
            EXPECT_EQ(kTestMessage, message.message);
            EXPECT_EQ(expected, message.wParam) << "a message posted after the quit message came after it";
        }
        EXPECT_TRUE(platform::WaitThreadMessage(0)) << "the quit message does not count as waiting";
        ASSERT_TRUE(platform::PeekThreadMessage(&message, false));
        EXPECT_EQ(platform::kQuitMessage, message.message);
        EXPECT_EQ(7u, message.wParam) << "the last exit code counts";
        EXPECT_EQ(0, platform::GetThreadMessage(&message)) << "the quit message ends a GetMessage loop";
        EXPECT_EQ(platform::kQuitMessage, message.message);
        EXPECT_EQ(7u, message.wParam);
        EXPECT_FALSE(platform::PeekThreadMessage(&message, true)) << "the quit message came twice";
        EXPECT_FALSE(platform::WaitThreadMessage(0));
    }).join();
}

TEST(MessageQueue, WaitReportsArrivalOrTimeout) {
    Drain();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::WaitThreadMessage(200));
    // The bound is 50 ms below the requested wait, which leaves room for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

    std::uint32_t self = platform::CurrentThreadId();
    std::thread poster([self] {
        std::this_thread::sleep_for(50ms);
        platform::PostToThread(self, kTestMessage, 0, 0);
    });
    // The long timeout is only a limit: a missed wake-up fails the test instead of hanging it. The
    // wait takes nothing, so the message is still there for the zero-timeout check below.
    EXPECT_TRUE(platform::WaitThreadMessage(10000));
    poster.join();
    EXPECT_TRUE(platform::WaitThreadMessage(0)) << "a waiting message satisfies the wait at once";
    Drain();
}

TEST(MessageQueue, PostToAThreadWithoutQueueFails) {
    // Zero means that the thread has not published its id yet.
    std::atomic<std::uint32_t> id{0};
    std::atomic<bool> done{false};
    std::thread silent([&] {
        id = platform::CurrentThreadId();
        while (!done) std::this_thread::sleep_for(1ms);
    });
    while (id == 0) std::this_thread::sleep_for(1ms);
    // The target is still running but has called no queue function, so the refusal comes from the
    // absent queue and not from an ended thread.
    EXPECT_FALSE(platform::PostToThread(id, kTestMessage, 0, 0));
    // Must come before the join, because the thread loops until it sees this flag.
    done = true;
    silent.join();
}

#if !defined(_WIN32)

TEST(MessageQueue, FullQueueRefusesPosts) {
    Drain();
    std::uint32_t self = platform::CurrentThreadId();
    for (std::size_t i = 0; i < platform::kMessageQueueLimit; ++i)
        ASSERT_TRUE(platform::PostToThread(self, kTestMessage, i, 0)) << i;
    // The queue now holds exactly kMessageQueueLimit messages, so one more is refused; after
    // draining, posting works again.
    EXPECT_FALSE(platform::PostToThread(self, kTestMessage, 0, 0));
    Drain();
    EXPECT_TRUE(platform::PostToThread(self, kTestMessage, 0, 0));
    Drain();
}

TEST(MessageQueue, QueueOfAnEndedThreadIsGone) {
    std::uint32_t id = 0;
    std::thread owner([&] {
        id = platform::CurrentThreadId();
        platform::Message message;
        platform::PeekThreadMessage(&message, false);  // creates the queue
        // Success here proves that the queue existed, so the later failure is due to the thread's
        // end.
        EXPECT_TRUE(platform::PostToThread(id, kTestMessage, 0, 0));
    });
    owner.join();
    // The join makes the plain id variable readable here without a race.
    EXPECT_FALSE(platform::PostToThread(id, kTestMessage, 0, 0));
}

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A zero timeout makes poll report the present state without waiting. The mask check is needed
    // because poll also returns 1 for error or hang-up events alone.
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(MessageQueue, DescriptorIsReadableExactlyWhileMessagesWait) {
    Drain();
    int fd = platform::ThreadMessageFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));

    std::uint32_t self = platform::CurrentThreadId();
    std::thread poster([self] { platform::PostToThread(self, kTestMessage, 0, 0); });
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&entry, 1, 10000)) << "poll did not wake for a post";
    poster.join();

    // Two messages now wait, counting the poster's. The peeks leave 2, then 1, then 0, and only
    // the last may clear the descriptor.
    ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 0, 0));
    platform::Message message;
    ASSERT_TRUE(platform::PeekThreadMessage(&message, false));
    EXPECT_TRUE(Readable(fd)) << "a peek that does not remove leaves the queue ready";
    ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
    EXPECT_TRUE(Readable(fd)) << "one message still waits";
    ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
    EXPECT_FALSE(Readable(fd)) << "the drained queue still reads as ready";
}

TEST(MessageQueue, DescriptorIsReadableWhileTheQuitMessageWaits) {
    std::thread([] {
        std::uint32_t self = platform::CurrentThreadId();
        int fd = platform::ThreadMessageFd();
        ASSERT_GE(fd, 0);
        platform::PostQuitToThisThread(0);
        EXPECT_TRUE(Readable(fd)) << "the quit message alone";
        ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 0, 0));
        platform::Message message;
        // The ordinary message was posted after the quit message but is taken first.
        ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
        EXPECT_EQ(kTestMessage, message.message);
        EXPECT_TRUE(Readable(fd)) << "the other message taken, the quit message still waits";
        ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
        EXPECT_EQ(platform::kQuitMessage, message.message);
        EXPECT_FALSE(Readable(fd)) << "nothing waits";
    }).join();
}

// The descriptor is made when first asked for: messages that were already
// waiting make it readable at once, and later calls give the same one.
TEST(MessageQueue, DescriptorMadeWhileMessagesWaitIsReadyAtOnce) {
    std::thread fresh([] {
        std::uint32_t self = platform::CurrentThreadId();
        platform::Message message;
        EXPECT_FALSE(platform::PeekThreadMessage(&message, false));  // makes the queue
        ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 0, 0));
        int fd = platform::ThreadMessageFd();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(Readable(fd));
        EXPECT_EQ(fd, platform::ThreadMessageFd());
        ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
        EXPECT_FALSE(Readable(fd));
        // Checks that the descriptor, once cleared by an emptied queue, becomes readable again for
        // a new post.
        ASSERT_TRUE(platform::PostToThread(self, kTestMessage, 0, 0));
        EXPECT_TRUE(Readable(fd));
        ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
    });
    fresh.join();
}

#endif

}  // namespace
