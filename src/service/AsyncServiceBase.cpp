#include "service/AsyncServiceBase.h"

#include <algorithm>
#include <vector>

#include "system/Immortal.h"
#include "system/thread/CriticalSection.h"

namespace Http {
namespace Base {

platform::HookHandle AsyncServiceBase::hookHandle = nullptr;
std::uint32_t AsyncServiceBase::startupThreadId = 0;

namespace {

// The registry of live services. Never destroyed, so a late message after
// static destruction still finds a valid (empty) registry.
struct LiveServices {
    CriticalSection lock;
    std::vector<AsyncServiceBase*> services;
};

LiveServices& Live() {
    static Immortal<LiveServices> live;
    return live.Get();
}

thread_local int deliveryDepth = 0;

}  // namespace

AsyncServiceBase::AsyncServiceBase() {
    if (hookHandle != nullptr) return;
    startupThreadId = platform::CurrentThreadId();
    hookHandle = platform::InstallMessageHook(&AsyncServiceBase::HookProc, startupThreadId);
}

AsyncServiceBase::~AsyncServiceBase() { Unregister(); }

void AsyncServiceBase::Register() {
    CriticalSectionGuard guard(Live().lock);
    auto& services = Live().services;
    if (std::find(services.begin(), services.end(), this) == services.end()) services.push_back(this);
}

void AsyncServiceBase::Unregister() {
    CriticalSectionGuard guard(Live().lock);
    auto& services = Live().services;
    services.erase(std::remove(services.begin(), services.end(), this), services.end());
    // An empty registry holds no memory, so an unloaded library leaves none.
    if (services.empty()) std::vector<AsyncServiceBase*>().swap(services);
}

bool AsyncServiceBase::IsLive(std::uintptr_t address) {
    const auto& services = Live().services;
    return std::any_of(services.begin(), services.end(), [address](AsyncServiceBase* service) {
        return reinterpret_cast<std::uintptr_t>(service) == address;
    });
}

void AsyncServiceBase::PostCompletion(AsyncServiceBase* service) {
    platform::PostToThread(startupThreadId, CompletionMessage, reinterpret_cast<std::uintptr_t>(service),
                                static_cast<std::intptr_t>(CompletionMessage));
}

std::intptr_t ZOP_SYSTEM_CALLBACK AsyncServiceBase::HookProc(int code, std::uintptr_t wParam, std::intptr_t lParam) {
    if (code < 0) return platform::CallNextHook(hookHandle, code, wParam, lParam);
    platform::Message message = platform::HookMessage(lParam);
    if (message.window == nullptr && message.message == CompletionMessage &&
        message.lParam == static_cast<std::intptr_t>(CompletionMessage) && code == platform::kHookAction &&
        message.wParam != 0) {
        CriticalSectionGuard guard(Live().lock);
        if (IsLive(message.wParam)) {
            ++deliveryDepth;
            reinterpret_cast<AsyncServiceBase*>(message.wParam)->Deliver();
            --deliveryDepth;
        }
    }
    return platform::CallNextHook(hookHandle, code, wParam, lParam);
}

bool AsyncServiceBase::IsDelivering() { return deliveryDepth > 0; }

void AsyncServiceBase::RemoveHook() {
    if (hookHandle == nullptr) return;
    platform::RemoveMessageHook(hookHandle);
    hookHandle = nullptr;
    startupThreadId = 0;
}

}  // namespace Base
}  // namespace Http
