// Recursive locks and counting semaphores with the behaviour of Windows
// critical sections and semaphores. Any thread may use any of them.
#include "platform/Faults.h"
#include "platform/Platform.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace platform {

// The mutex lives inside the caller's LockStorage bytes, so size and alignment must both fit;
// nothing is allocated for a lock.
static_assert(sizeof(pthread_mutex_t) <= sizeof(LockStorage), "lock storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(LockStorage), "lock storage misaligned");

namespace {
pthread_mutex_t* AsMutex(LockStorage* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->bytes); }
}  // namespace

// Must run before any other call on the lock. Being recursive, the mutex lets its owner enter
// again, and it is free only after as many LeaveLock calls.
void InitializeLock(LockStorage* lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(AsMutex(lock), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// No thread may hold the lock or be waiting for it at this point.
void DeleteLock(LockStorage* lock) { pthread_mutex_destroy(AsMutex(lock)); }
void EnterLock(LockStorage* lock) { pthread_mutex_lock(AsMutex(lock)); }
void LeaveLock(LockStorage* lock) { pthread_mutex_unlock(AsMutex(lock)); }

struct SemaphoreObject {
    std::mutex mutex;
    std::condition_variable available;
    std::int32_t count = 0;
    std::int32_t maximum = 0;
};

SemaphoreHandle NewSemaphore(std::int32_t initialCount, std::int32_t maximumCount) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return nullptr;
    if (FaultFires(FaultPoint::Allocation)) return nullptr;
    auto* semaphore = new (std::nothrow) SemaphoreObject;
    if (semaphore == nullptr) return nullptr;
    semaphore->count = initialCount;
    semaphore->maximum = maximumCount;
    return semaphore;
}

bool ReleaseSemaphore(SemaphoreHandle semaphore, std::int32_t count) {
    if (semaphore == nullptr || count <= 0) return false;
    {
        std::lock_guard<std::mutex> guard(semaphore->mutex);
        // Subtracting avoids the overflow that count + semaphore->count could cause. With maximum
        // 5 and count 3, releasing 3 fails because only 2 fit, and the count stays 3.
        if (count > semaphore->maximum - semaphore->count) return false;
        semaphore->count += count;
    }
    // One release can satisfy several waiters, so all are woken; those that find the count at 0
    // again go on waiting.
    semaphore->available.notify_all();
    return true;
}

std::uint32_t WaitForSemaphore(SemaphoreHandle semaphore, std::uint32_t milliseconds) {
    if (semaphore == nullptr) return kWaitFailed;
    std::unique_lock<std::mutex> lock(semaphore->mutex);
    auto hasCount = [semaphore] { return semaphore->count > 0; };
    // The predicate is tested before sleeping and after each wake-up, so spurious wake-ups do no
    // harm. A wait of 0 milliseconds merely tries, and a timeout takes nothing from the count.
    if (milliseconds == kInfinite) {
        semaphore->available.wait(lock, hasCount);
    } else if (!semaphore->available.wait_for(lock, std::chrono::milliseconds(milliseconds), hasCount)) {
        return kWaitTimeout;
    }
    // Still under the mutex that the predicate was tested with, so two woken threads cannot take
    // the same unit.
    --semaphore->count;
    return kWaitObject0;
}

bool CloseSemaphore(SemaphoreHandle semaphore) {
    if (semaphore == nullptr) return false;
    // No thread may still be waiting on the semaphore, since its mutex and condition variable go
    // with it.
    delete semaphore;
    return true;
}

}  // namespace platform
