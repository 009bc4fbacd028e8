// POSIX threads with Windows semantics: 32-bit thread identifiers that are
// never reused, handles that can be waited on any number of times, and
// suspend counts.
//
// Suspension uses the real-time signal SIGRTMIN + 6. Its handler is installed
// when the library starts its first thread and the previous disposition is
// put back when the library is unloaded (RestoreSuspendSignal, from the
// library's destructor, after its threads have ended); the public header
// tells hosts to leave that signal alone while the library is loaded. SuspendThread
// raises the count; on the step from 0 to 1 it sends the signal and waits
// until the target's handler acknowledges it. The handler parks the thread in
// sigsuspend() until the count is back to 0; ResumeThread lowers the count and
// on the step from 1 to 0 sends the signal again, which wakes the parked
// handler. The handler touches only lock-free atomics, sem_post and
// sigsuspend, all async-signal-safe, so a thread may be suspended anywhere,
// inside libc included. A thread that is about to end blocks the signal and
// acknowledges any suspension still in flight, so SuspendThread never waits
// for a thread that has gone.
//
// Threads: any thread may call these functions on any handle; a handle's
// fields are guarded by its own mutex, the suspend count is atomic.
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "platform/posix/PosixThreads.h"

#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

namespace platform {
namespace {

int SuspendSignal() { return SIGRTMIN + 6; }

std::atomic<std::uint32_t> nextThreadId{1};
thread_local std::uint32_t currentThreadId = 0;

std::uint32_t NewThreadId() {
    std::uint32_t id = nextThreadId.fetch_add(1);
    while (id == 0) id = nextThreadId.fetch_add(1);
    return id;
}

}  // namespace

struct ThreadObject {
    std::atomic<int> references{2};  // the handle and the thread itself
    pthread_t thread{};
    std::uint32_t id = 0;
    ThreadProcedure procedure = nullptr;
    void* argument = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;        // the procedure has returned
    bool joining = false;      // one waiter is inside pthread_join
    bool joined = false;
    bool detached = false;
    bool signalBlocked = false;  // the thread no longer takes suspensions

    std::atomic<int> suspendCount{0};
    std::atomic<int> acknowledgementOwed{0};
    sem_t acknowledged;

    void Unreference() {
        if (references.fetch_sub(1) == 1) {
            sem_destroy(&acknowledged);
            delete this;
        }
    }
};

namespace {

thread_local ThreadObject* currentThreadObject = nullptr;

void SuspendHandler(int) {
    int savedErrno = errno;
    ThreadObject* self = currentThreadObject;
    if (self != nullptr) {
        if (self->acknowledgementOwed.exchange(0) == 1) sem_post(&self->acknowledged);
        if (self->suspendCount.load() > 0) {
            sigset_t waitMask;
            pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
            sigdelset(&waitMask, SuspendSignal());
            while (self->suspendCount.load() > 0) sigsuspend(&waitMask);
        }
    }
    errno = savedErrno;
}

std::mutex handlerMutex;
bool handlerInstalled = false;      // under handlerMutex
struct sigaction previousAction {};  // under handlerMutex

void InstallSuspendHandler() {
    std::lock_guard<std::mutex> guard(handlerMutex);
    if (handlerInstalled) return;
    struct sigaction action {};
    action.sa_handler = SuspendHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    handlerInstalled = sigaction(SuspendSignal(), &action, &previousAction) == 0;
}

void* ThreadStart(void* raw) {
    auto* self = static_cast<ThreadObject*>(raw);
    currentThreadId = self->id;
    currentThreadObject = self;
    // The thread started with the suspend signal blocked (see StartThread);
    // now that the handler can find this object, let a suspension in.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SuspendSignal());
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    std::uint32_t exitCode = self->procedure(self->argument);

    // From here on no suspension can park this thread; a suspension whose
    // signal will never be taken is acknowledged here instead.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SuspendSignal());
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    {
        std::lock_guard<std::mutex> guard(self->mutex);
        self->signalBlocked = true;
        if (self->acknowledgementOwed.exchange(0) == 1) sem_post(&self->acknowledged);
        self->ended = true;
    }
    self->changed.notify_all();
    (void)exitCode;
    currentThreadObject = nullptr;
    self->Unreference();
    return nullptr;
}

}  // namespace

void RestoreSuspendSignal() {
    std::lock_guard<std::mutex> guard(handlerMutex);
    if (!handlerInstalled) return;
    sigaction(SuspendSignal(), &previousAction, nullptr);
    handlerInstalled = false;
}

ThreadHandle StartThread(ThreadProcedure procedure, void* argument, std::uint32_t* threadId,
                         std::size_t stackReservation) {
    InstallSuspendHandler();
    if (FaultFires(FaultPoint::Allocation)) return nullptr;
    auto* self = new (std::nothrow) ThreadObject;
    if (self == nullptr) return nullptr;
    sem_init(&self->acknowledged, 0, 0);
    self->procedure = procedure;
    self->argument = argument;
    self->id = NewThreadId();
    if (threadId != nullptr) *threadId = self->id;
    // A new thread inherits the creator's signal mask: start it with the
    // suspend signal blocked so a suspension cannot arrive before the
    // thread knows its own object.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SuspendSignal());
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackReservation != 0) {
        const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attributes, stackReservation < minimum ? minimum : stackReservation);
    }
    int created = pthread_create(&self->thread, &attributes, ThreadStart, self);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (created != 0) {
        self->references.store(1);
        self->Unreference();
        return nullptr;
    }
    return self;
}

std::int32_t SuspendThread(ThreadHandle self) {
    if (!IsThreadHandleValid(self)) return -1;
    bool signalled = false;
    int previous;
    {
        std::lock_guard<std::mutex> guard(self->mutex);
        previous = self->suspendCount.fetch_add(1);
        if (previous == 0 && !self->signalBlocked) {
            self->acknowledgementOwed.store(1);
            if (pthread_kill(self->thread, SuspendSignal()) != 0) {
                self->acknowledgementOwed.store(0);
                self->suspendCount.fetch_sub(1);
                return -1;
            }
            signalled = true;
        }
    }
    if (signalled) {
        while (sem_wait(&self->acknowledged) != 0 && errno == EINTR) {
        }
    }
    return previous;
}

std::int32_t ResumeThread(ThreadHandle self) {
    if (!IsThreadHandleValid(self)) return -1;
    std::lock_guard<std::mutex> guard(self->mutex);
    int previous = self->suspendCount.load();
    if (previous == 0) return 0;
    self->suspendCount.store(previous - 1);
    if (previous == 1 && !self->signalBlocked) pthread_kill(self->thread, SuspendSignal());
    return previous;
}

std::uint32_t WaitForThread(ThreadHandle self) {
    if (!IsThreadHandleValid(self)) return kWaitFailed;
    std::unique_lock<std::mutex> lock(self->mutex);
    self->changed.wait(lock, [self] { return self->ended && !self->joining; });
    if (!self->joined && !self->detached) {
        // Join so the thread has really gone (its stack and its last
        // instructions) before anyone is told it ended.
        self->joining = true;
        lock.unlock();
        pthread_join(self->thread, nullptr);
        lock.lock();
        self->joining = false;
        self->joined = true;
        self->changed.notify_all();
    }
    return kWaitObject0;
}

bool CloseThread(ThreadHandle self) {
    if (!IsThreadHandleValid(self)) return false;
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        self->changed.wait(lock, [self] { return !self->joining; });
        if (!self->joined) {
            pthread_detach(self->thread);
            self->detached = true;
        }
    }
    self->Unreference();
    return true;
}

std::uint32_t CurrentThreadId() {
    if (currentThreadId == 0) currentThreadId = NewThreadId();
    return currentThreadId;
}

// The kernel's count, the "Threads:" line of /proc/self/status (Linux).
std::uint32_t ProcessThreadCount() {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long count = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, "Threads:", 8) == 0) {
            count = strtoul(line + 8, nullptr, 10);
            break;
        }
    fclose(status);
    return static_cast<std::uint32_t>(count);
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
