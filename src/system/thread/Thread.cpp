/*
 * Runs a subclass's Run on a platform thread and passes stop and suspend requests to it. Start
 * hands the object itself to ThreadProc, so the object must outlive the thread. Stop raises the
 * flag, undoes any suspension, waits for Run to return and then closes the handle, after which
 * Start works again.
 */
#include "system/thread/Thread.h"

namespace System {
namespace Thread {

Thread::~Thread() {
    if (HasThread()) platform::CloseThread(handle);
}

bool Thread::Start() {
    if (started) return false;
    // A RequestStop made before Start is dropped here.
    stopRequested = false;
    handle = platform::StartThread(&Thread::ThreadProc, this, &threadId, stackReservation);
    if (!HasThread()) return false;
    started = true;
    suspended = false;
    return true;
}

std::uint32_t Thread::ThreadProc(void* argument) {
    auto* self = static_cast<Thread*>(argument);
    self->running = true;
    // A stop requested before the new thread got this far skips Run altogether.
    if (self->stopRequested) {
        self->running = false;
        return 0;
    }
    std::uint32_t result = self->Run();
    self->running = false;
    return result;
}

bool Thread::Suspend() {
    if (!HasThread()) return false;
    bool previous = suspended;
    suspended = true;
    if (platform::SuspendThread(handle) >= 0) return true;
    suspended = previous;
    return false;
}

bool Thread::Resume() {
    if (!HasThread()) return false;
    std::int32_t previous = platform::ResumeThread(handle);
    if (previous < 0) return false;
    if (previous == 1) suspended = false;
    return true;
}

// A failing ResumeThread ends the loop instead of retrying forever; the
// caller then reports the failure.
bool Thread::ResumeFully() {
    while (suspended) {
        std::int32_t previous = platform::ResumeThread(handle);
        if (previous < 0) return false;
        // The value is the count before the call: a thread suspended twice gives 2, then 1, and
        // the loop ends.
        if (previous <= 1) suspended = false;
    }
    return true;
}

std::uint32_t Thread::Wait() {
    if (!HasThread() || !started) return 0;
    if (!ResumeFully()) return platform::kWaitFailed;
    return platform::WaitForThread(handle);
}

bool Thread::Stop() {
    if (!HasThread() || !started) return false;
    stopRequested = true;
    if (!ResumeFully()) return false;
    Wait();
    platform::CloseThread(handle);
    handle = nullptr;
    started = false;
    return true;
}

}  // namespace Thread
}  // namespace System
