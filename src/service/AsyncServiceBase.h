// Hand-over of finished work to the host's start-up thread.
//
// Workers store finished work in their service under the service's lock and
// call PostCompletion, which posts the thread message CompletionMessage to
// the start-up thread (no window, wParam = the service, lParam =
// CompletionMessage as a tag). A WH_GETMESSAGE hook on that thread, installed
// by the first service constructed, sees the message while the host
// retrieves it (removing or only peeking) and delivers that service's work.
// The message then goes on to the host unchanged. The hook also delivers
// the progress reports of asynchronous transfers (ProgressDelivery), which
// travel as a message of their own.
//
// One message per burst: a service has at most one completion message
// outstanding. PostCompletion posts only when none is (the flag is set as it
// posts, and cleared again when the post fails, so the poster's retry still
// catches up); while one is, the record just finished is delivered by it.
// Delivery clears the flag once it has taken the last record, then looks
// once more, so a record finished in between is either seen by that look
// or posts a message of its own; it also clears it while each host function
// runs (and sets it again before it takes the next record), so a function
// that runs a message loop of its own to wait for another completion gets
// that completion's message. A flood of completions therefore costs one
// message and one wake of the start-up thread, not one per record.
//
// Delivery hands over everything the service has finished, oldest first, one
// completion at a time: the service's TakeCompletion takes the next one out
// under the service's own locks, then the host's function runs with no
// library lock held. So one message catches up with completions whose own
// message could not be posted (a full queue, no memory; their posters try
// again until one goes out), and a host function may call
// any export, retrieve messages itself, or wait for a thread that shuts the
// library down.
//
// Live services: a service registers itself once fully constructed and
// unregisters before its own destruction begins. Delivery takes a service's
// work only while it is registered, and counts itself in (under the
// registry's lock) for the length of TakeCompletion; Unregister waits until
// that count is zero. A service is therefore never destroyed inside its
// TakeCompletion, and after Unregister has returned none of its work
// reaches the host.
//
// Threads: PostCompletion from any thread; HookProc, Deliver and
// TakeCompletion only on the start-up thread, possibly re-entered when a
// completion function retrieves messages itself. hookHandle and
// startupThreadId are written during start-up and by RemoveHook at shutdown
// (on any thread), and read by the hook; both are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "http/base/HttpRequest.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"

namespace Http {
namespace Base {

class AsyncServiceBase {
public:
    static constexpr std::uint32_t CompletionMessage = 45006;

    AsyncServiceBase();
    virtual ~AsyncServiceBase();
    AsyncServiceBase(const AsyncServiceBase&) = delete;
    AsyncServiceBase& operator=(const AsyncServiceBase&) = delete;

    // Hands everything this service has finished to the host, if the service
    // is registered. Start-up thread only.
    void Deliver();

    // Posts the service's completion message unless one is outstanding
    // (true then: that message delivers what has just finished). False when
    // the message could not be posted (the start-up thread's queue is full,
    // or memory ran out); the poster tries again later.
    static bool PostCompletion(AsyncServiceBase* service);
    static std::intptr_t ZOP_SYSTEM_CALLBACK HookProc(int code, std::uintptr_t wParam, std::intptr_t lParam);
    // Removes the hook so its procedure cannot outlive the library's code.
    static void RemoveHook();

    // True on the start-up thread while a completion function runs.
    static bool IsDelivering();

    static platform::HookHandle GetHookHandle() { return hookHandle.load(); }
    static std::uint32_t GetStartupThreadId() { return startupThreadId.load(); }

protected:
    // Takes the oldest finished completion out of the service; false when
    // there is none. Must not call the host.
    virtual bool TakeCompletion(Completion& completion) = 0;

    void Register();
    // Leaves the registry and waits until no delivery is taking this
    // service's work. Any thread; on the start-up thread never from inside
    // TakeCompletion.
    void Unregister() EXCLUDES(Live().lock);

private:
    // The registry of live services. Never destroyed, so a late message
    // after static destruction still finds a valid (empty) registry.
    struct LiveServices {
        CriticalSection lock;
        std::vector<AsyncServiceBase*> services GUARDED_BY(lock);
    };
    static LiveServices& Live();

    // Delivers the work of the registered service at this address; the
    // host's functions run with the registry's lock left.
    static void DeliverFrom(std::uintptr_t address) EXCLUDES(Live().lock);

    int deliveries GUARDED_BY(Live().lock) = 0;
    // Set while a completion message of this service is posted and its
    // delivery has not yet taken the last finished record.
    std::atomic<bool> messageOutstanding{false};

    static std::atomic<platform::HookHandle> hookHandle;
    static std::atomic<std::uint32_t> startupThreadId;
};

}  // namespace Base
}  // namespace Http
