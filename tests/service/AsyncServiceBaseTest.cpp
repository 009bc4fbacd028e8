// Completion delivery: a worker posts, the start-up thread's hook delivers.
// The gtest main thread is the start-up thread of this test program.
#include "service/AsyncServiceBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/HookRecord.h"

namespace {

constexpr std::uint32_t kCompletion = Http::Base::AsyncServiceBase::CompletionMessage;

// Hands out `ready` records (completions without a function) and counts
// what delivery took.
class CountingService : public Http::Base::AsyncServiceBase {
public:
    CountingService() { Register(); }
    ~CountingService() override { Unregister(); }
    bool TakeCompletion(Http::Base::Completion&) override {
        deliveredOn = platform::CurrentThreadId();
        if (ready == 0) {
            // A worker files a record (and posts) just as delivery finds none.
            if (onEmpty) {
                auto once = onEmpty;
                onEmpty = nullptr;
                once(this);
            }
            return false;
        }
        --ready;
        ++deliveries;
        return true;
    }
    // A record finished and announced, as a worker does.
    bool Finish() {
        ++ready;
        return Http::Base::AsyncServiceBase::PostCompletion(this);
    }
    void Retire() { Unregister(); }

    int ready = 0;
    int deliveries = 0;
    std::uint32_t deliveredOn = 0;
    void (*onEmpty)(CountingService*) = nullptr;
};

// Takes every message waiting on this thread; returns how many came.
int Pump() {
    int count = 0;
    platform::Message message;
    while (platform::PeekThreadMessage(&message, true)) ++count;
    return count;
}

void PostFromWorker(CountingService* service) {
    std::thread worker([service] { service->Finish(); });
    worker.join();
}

class AsyncServiceBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, Http::Base::AsyncServiceBase::GetHookHandle())
            << "the first service did not install the hook";
        ASSERT_EQ(platform::CurrentThreadId(), Http::Base::AsyncServiceBase::GetStartupThreadId());
        Pump();
    }
    CountingService service;
};

TEST_F(AsyncServiceBase, PostFromAWorkerIsDeliveredOnTheStartupThread) {
    PostFromWorker(&service);
    platform::Message message{};
    ASSERT_TRUE(platform::PeekThreadMessage(&message, true));
    EXPECT_EQ(1, service.deliveries);
    EXPECT_EQ(platform::CurrentThreadId(), service.deliveredOn);
    // The message reaches the host unchanged.
    EXPECT_EQ(nullptr, message.window);
    EXPECT_EQ(kCompletion, message.message);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&service), message.wParam);
    EXPECT_EQ(static_cast<std::intptr_t>(kCompletion), message.lParam);
}

TEST_F(AsyncServiceBase, PeekWithoutRemovalDeliversAndTheMessageStillReachesTheHost) {
    PostFromWorker(&service);
    platform::Message message{};
    ASSERT_TRUE(platform::PeekThreadMessage(&message, false));
    EXPECT_EQ(1, service.deliveries);
    // Delivered already; the same message, retrieved, passes the hook again
    // and delivers what has finished since.
    ++service.ready;
    ASSERT_EQ(1, platform::GetThreadMessage(&message));
    EXPECT_EQ(2, service.deliveries);
}

// One message per burst: while one is outstanding, finishing more posts
// nothing; its delivery takes them all, and the next record posts again.
TEST_F(AsyncServiceBase, OneMessageDeliversABurstAndTheNextRecordPostsAgain) {
    PostFromWorker(&service);
    PostFromWorker(&service);
    PostFromWorker(&service);
    EXPECT_EQ(1, Pump());
    EXPECT_EQ(3, service.deliveries);
    PostFromWorker(&service);
    EXPECT_EQ(1, Pump());
    EXPECT_EQ(4, service.deliveries);
    EXPECT_EQ(0, Pump());
}

// A record filed just as delivery found none: its post sees the message
// still outstanding and posts nothing, so delivery's second look must take
// it; a record after that posts a message of its own.
TEST_F(AsyncServiceBase, ARecordFiledAsDeliveryEndsIsNotStranded) {
    PostFromWorker(&service);
    service.onEmpty = [](CountingService* self) { EXPECT_TRUE(self->Finish()); };
    EXPECT_EQ(1, Pump());
    EXPECT_EQ(2, service.deliveries) << "the record filed in the gap waits for a message that never comes";
    EXPECT_EQ(0, service.ready);
    PostFromWorker(&service);
    EXPECT_EQ(1, Pump()) << "the flag stayed set after delivery";
    EXPECT_EQ(3, service.deliveries);
}

// A post that fails (here: posted to a thread that does not exist) leaves
// no message outstanding, so the poster's retry posts for real.
TEST(AsyncServiceBaseFlag, AFailedPostIsPostedAgainByTheRetry) {
    CountingService service;
    Pump();
    ASSERT_TRUE(service.Finish());
    EXPECT_EQ(1, Pump());
    // The queue refuses while full: filled with messages of our own.
    std::uint32_t self = platform::CurrentThreadId();
    int filled = 0;
    while (filled < 20000 && platform::PostToThread(self, kCompletion + 1, 0, 0)) ++filled;
    if (filled == 20000) {
        Pump();
        GTEST_SKIP() << "this thread's message queue has no limit (Wine): a post cannot be made to fail";
    }
    EXPECT_FALSE(service.Finish()) << "posted into a full queue";
    EXPECT_EQ(filled, Pump());
    EXPECT_TRUE(service.Finish()) << "the retry";
    EXPECT_EQ(1, Pump());
    EXPECT_EQ(3, service.deliveries);
}

TEST_F(AsyncServiceBase, MessagesThatAreNotCompletionsPassUntouched) {
    service.ready = 1;
    CountingService retired;
    retired.ready = 1;
    retired.Retire();
    std::uint32_t self = platform::CurrentThreadId();
    auto address = reinterpret_cast<std::uintptr_t>(&service);
    struct Case {
        const char* what;
        std::uint32_t message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
    } posted[] = {
        {"wrong lParam", kCompletion, address, 1},
        {"wParam 0", kCompletion, 0, kCompletion},
        {"not a service", kCompletion, reinterpret_cast<std::uintptr_t>(&posted), kCompletion},
        {"a retired service", kCompletion, reinterpret_cast<std::uintptr_t>(&retired), kCompletion},
        {"another message", kCompletion + 1, address, kCompletion},
    };
    for (const Case& c : posted) {
        ASSERT_TRUE(platform::PostToThread(self, c.message, c.wParam, c.lParam));
        platform::Message message{};
        ASSERT_TRUE(platform::PeekThreadMessage(&message, true)) << c.what;
        EXPECT_EQ(c.message, message.message) << c.what;
        EXPECT_EQ(c.wParam, message.wParam) << c.what;
        EXPECT_EQ(c.lParam, message.lParam) << c.what;
    }
    EXPECT_EQ(0, service.deliveries);
    EXPECT_EQ(0, retired.deliveries);

    // Cases that cannot be posted as thread messages go to the hook directly.
    int dummyWindow = 0;
    testsupport::HookRecord toWindow(&dummyWindow, kCompletion, address, kCompletion);
    Http::Base::AsyncServiceBase::HookProc(platform::kHookAction, platform::kPeekRemove, toWindow.Address());
    testsupport::HookRecord proper(nullptr, kCompletion, address, kCompletion);
    Http::Base::AsyncServiceBase::HookProc(-1, platform::kPeekRemove, proper.Address());
    Http::Base::AsyncServiceBase::HookProc(1, platform::kPeekRemove, proper.Address());
    EXPECT_EQ(0, service.deliveries) << "a window message, a negative or a non-action code delivered";

    Http::Base::AsyncServiceBase::HookProc(platform::kHookAction, platform::kPeekNoRemove, proper.Address());
    EXPECT_EQ(1, service.deliveries);
}

TEST_F(AsyncServiceBase, ServiceMadeOnAnotherThreadLeavesTheHookAlone) {
    platform::HookHandle hook = Http::Base::AsyncServiceBase::GetHookHandle();
    std::uint32_t startup = Http::Base::AsyncServiceBase::GetStartupThreadId();
    CountingService* elsewhere = nullptr;
    std::thread other([&] { elsewhere = new CountingService; });
    other.join();
    EXPECT_EQ(hook, Http::Base::AsyncServiceBase::GetHookHandle());
    EXPECT_EQ(startup, Http::Base::AsyncServiceBase::GetStartupThreadId());

    PostFromWorker(elsewhere);
    Pump();
    EXPECT_EQ(1, elsewhere->deliveries);
    EXPECT_EQ(platform::CurrentThreadId(), elsewhere->deliveredOn) << "delivery moved off the start-up thread";
    delete elsewhere;
}

}  // namespace
