// Completion delivery: a worker posts, the start-up thread's hook delivers.
// The gtest main thread is the start-up thread of this test program.
#include "service/AsyncServiceBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/HookRecord.h"

namespace {

constexpr std::uint32_t kCompletion = Http::Base::AsyncServiceBase::CompletionMessage;

class CountingService : public Http::Base::AsyncServiceBase {
public:
    CountingService() { Register(); }
    ~CountingService() override { Unregister(); }
    bool TakeCompletion(Http::Base::Completion&) override {
        ++deliveries;
        deliveredOn = platform::CurrentThreadId();
        return false;
    }
    void Retire() { Unregister(); }

    int deliveries = 0;
    std::uint32_t deliveredOn = 0;
};

// Takes every message waiting on this thread; returns how many came.
int Pump() {
    int count = 0;
    platform::Message message;
    while (platform::PeekThreadMessage(&message, true)) ++count;
    return count;
}

void PostFromWorker(Http::Base::AsyncServiceBase* service) {
    std::thread worker([service] { Http::Base::AsyncServiceBase::PostCompletion(service); });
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

TEST_F(AsyncServiceBase, PeekWithoutRemovalThenGetDeliversTwice) {
    PostFromWorker(&service);
    platform::Message message{};
    ASSERT_TRUE(platform::PeekThreadMessage(&message, false));
    EXPECT_EQ(1, service.deliveries);
    ASSERT_EQ(1, platform::GetThreadMessage(&message));
    EXPECT_EQ(2, service.deliveries);
}

TEST_F(AsyncServiceBase, TwoPostsDeliverTwice) {
    PostFromWorker(&service);
    PostFromWorker(&service);
    EXPECT_EQ(2, Pump());
    EXPECT_EQ(2, service.deliveries);
}

TEST_F(AsyncServiceBase, MessagesThatAreNotCompletionsPassUntouched) {
    CountingService retired;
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
