#include "service/AsyncServiceBase.h"

#include <algorithm>
#include <vector>

#include "platform/Immortal.h"
#include "service/ProgressDelivery.h"

namespace Http {
namespace Base {

std::atomic<platform::HookHandle> AsyncServiceBase::hookHandle{nullptr};
std::atomic<std::uint32_t> AsyncServiceBase::startupThreadId{0};

AsyncServiceBase::LiveServices& AsyncServiceBase::Live() {
    static Immortal<LiveServices> live;
    return live.Get();
}

namespace {

thread_local int deliveryDepth = 0;

}  // namespace

AsyncServiceBase::AsyncServiceBase() {
    if (hookHandle.load() != nullptr) return;
    std::uint32_t thread = platform::CurrentThreadId();
    startupThreadId = thread;
    hookHandle = platform::InstallMessageHook(&AsyncServiceBase::HookProc, thread);
}

AsyncServiceBase::~AsyncServiceBase() { Unregister(); }

void AsyncServiceBase::Register() {
    CriticalSectionGuard guard(Live().lock);
    auto& services = Live().services;
    if (std::find(services.begin(), services.end(), this) == services.end()) services.push_back(this);
}

void AsyncServiceBase::Unregister() {
    {
        CriticalSectionGuard guard(Live().lock);
        auto& services = Live().services;
        services.erase(std::remove(services.begin(), services.end(), this), services.end());
        // An empty registry holds no memory, so an unloaded library leaves none.
        if (services.empty()) std::vector<AsyncServiceBase*>().swap(services);
    }
    // A delivery in TakeCompletion finishes within moments: it only moves a
    // record under the service's locks.
    for (;;) {
        {
            CriticalSectionGuard guard(Live().lock);
            if (deliveries == 0) return;
        }
        platform::SleepMilliseconds(1);
    }
}

void AsyncServiceBase::Deliver() { DeliverFrom(reinterpret_cast<std::uintptr_t>(this)); }

void AsyncServiceBase::DeliverFrom(std::uintptr_t address) {
    for (;;) {
        AsyncServiceBase* service = nullptr;
        {
            CriticalSectionGuard guard(Live().lock);
            auto& services = Live().services;
            auto found = std::find_if(services.begin(), services.end(), [address](AsyncServiceBase* live) {
                return reinterpret_cast<std::uintptr_t>(live) == address;
            });
            if (found == services.end()) return;
            service = *found;
            ++service->deliveries;
        }
        // While this delivery takes records, whatever finishes meanwhile is
        // taken by it too: no message is needed for that.
        service->messageOutstanding.store(true);
        Completion completion;
        bool taken = service->TakeCompletion(completion);
        if (!taken) {
            // Everything is out: the next record to finish posts a message of
            // its own; one filed before the flag was cleared is taken here.
            service->messageOutstanding.store(false);
            taken = service->TakeCompletion(completion);
        }
        // While the host's function runs, finished work posts again, so a
        // function that waits for another completion in a message loop of
        // its own receives it.
        if (taken) service->messageOutstanding.store(false);
        {
            CriticalSectionGuard guard(Live().lock);
            --service->deliveries;
        }
        // From here on the service may be gone; only the completion is used.
        if (!taken) return;
        ++deliveryDepth;
        completion.Run();
        --deliveryDepth;
    }
}

bool AsyncServiceBase::PostCompletion(AsyncServiceBase* service) {
    if (service->messageOutstanding.exchange(true)) return true;
    if (platform::PostToThread(startupThreadId.load(), CompletionMessage, reinterpret_cast<std::uintptr_t>(service),
                               static_cast<std::intptr_t>(CompletionMessage)))
        return true;
    service->messageOutstanding.store(false);
    return false;
}

std::intptr_t ZOP_SYSTEM_CALLBACK AsyncServiceBase::HookProc(int code, std::uintptr_t wParam, std::intptr_t lParam) {
    if (code < 0) return platform::CallNextHook(hookHandle.load(), code, wParam, lParam);
    platform::Message message = platform::HookMessage(lParam);
    if (message.window == nullptr && message.message == CompletionMessage &&
        message.lParam == static_cast<std::intptr_t>(CompletionMessage) && code == platform::kHookAction &&
        message.wParam != 0)
        DeliverFrom(message.wParam);
    else if (message.window == nullptr && message.message == ProgressDelivery::ProgressMessage &&
             message.lParam == static_cast<std::intptr_t>(ProgressDelivery::ProgressMessage) &&
             code == platform::kHookAction)
        ProgressDelivery::DeliverAll();
    return platform::CallNextHook(hookHandle.load(), code, wParam, lParam);
}

bool AsyncServiceBase::IsDelivering() { return deliveryDepth > 0; }

void AsyncServiceBase::RemoveHook() {
    platform::HookHandle hook = hookHandle.exchange(nullptr);
    if (hook == nullptr) return;
    platform::RemoveMessageHook(hook);
    startupThreadId = 0;
    ProgressDelivery::Clear();
}

}  // namespace Base
}  // namespace Http
