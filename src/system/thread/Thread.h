// An abstract thread object: subclasses supply Run, the thread's body.
//
// One controlling thread at a time calls Start, Stop, Wait, Suspend, Resume
// and the destructor; the object has no lock. The flags shared with the
// thread itself (running, stopRequested, suspended) are atomic.
//
// Life: constructed (no thread) -> Start -> Run executing -> Run returned
// (handle still open, started still set) -> Stop -> no thread; then it may be
// started again. Stop never forces the thread to end: every body polls
// IsStopRequested.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/Platform.h"

namespace System {
namespace Thread {

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Closes the handle if one is left; neither stops nor waits for the thread.
    virtual ~Thread();

    bool Start();
    bool Suspend();
    bool Resume();
    std::uint32_t Wait();
    bool Stop();
    // The stack reservation of threads started afterwards (0: the default).
    void SetStackReservation(std::size_t bytes) { stackReservation = bytes; }
    void RequestStop() { stopRequested = true; }
    bool IsStopRequested() const { return stopRequested; }
    bool IsRunning() const { return running && platform::IsThreadHandleValid(handle); }
    platform::ThreadHandle GetHandle() const { return handle; }
    std::uint32_t GetThreadId() const { return threadId; }

protected:
    virtual std::uint32_t Run() = 0;

private:
    friend class ThreadTestAccess;  // lets tests drive the thread procedure directly
    static std::uint32_t ThreadProc(void* argument);
    bool HasThread() const { return platform::IsThreadHandleValid(handle); }
    // Resumes until the suspend count reaches 0; false if a resume fails.
    bool ResumeFully();

    std::atomic<bool> running{false};
    bool started = false;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> suspended{true};
    platform::ThreadHandle handle = nullptr;
    std::uint32_t threadId = 0;
    std::size_t stackReservation = 0;
};

}  // namespace Thread
}  // namespace System
