// Hand-over of finished work to the host's start-up thread.
//
// Workers store finished work in their service under the service's lock and
// call PostCompletion, which posts the thread message CompletionMessage to
// the start-up thread (no window, wParam = the service, lParam =
// CompletionMessage as a tag). A WH_GETMESSAGE hook on that thread, installed
// by the first service constructed, sees the message while the host
// retrieves it (removing or only peeking) and calls that service's Deliver.
// The message then goes on to the host unchanged.
//
// Threads: PostCompletion from any thread; HookProc and Deliver only on the
// start-up thread, possibly re-entered when a completion function retrieves
// messages itself. hookHandle and startupThreadId are written during start-up
// (and by RemoveHook at shutdown) and only read otherwise.
//
// Live services: a service registers itself once fully constructed and
// unregisters before its own destruction begins; the hook calls Deliver only
// on a registered service, under the registry's lock, so a service cannot be
// destroyed while the hook is inside its Deliver.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace Http {
namespace Base {

class AsyncServiceBase {
public:
    static constexpr std::uint32_t CompletionMessage = 45006;

    AsyncServiceBase();
    virtual ~AsyncServiceBase();
    AsyncServiceBase(const AsyncServiceBase&) = delete;
    AsyncServiceBase& operator=(const AsyncServiceBase&) = delete;

    // Hands everything this service has finished to the host.
    virtual void Deliver() {}

    static void PostCompletion(AsyncServiceBase* service);
    static std::intptr_t ZOP_SYSTEM_CALLBACK HookProc(int code, std::uintptr_t wParam, std::intptr_t lParam);
    // Removes the hook so its procedure cannot outlive the library's code.
    static void RemoveHook();

    // True on the start-up thread while a service's Deliver runs (inside the
    // host's completion function, say).
    static bool IsDelivering();

    static platform::HookHandle GetHookHandle() { return hookHandle; }
    static std::uint32_t GetStartupThreadId() { return startupThreadId; }

protected:
    void Register();
    void Unregister();

private:
    static bool IsLive(std::uintptr_t address);

    static platform::HookHandle hookHandle;
    static std::uint32_t startupThreadId;
};

}  // namespace Base
}  // namespace Http
