// Critical sections and semaphores on Windows, unchanged.
#include "platform/Platform.h"

#include <windows.h>

namespace platform {

// The critical section lives inside the caller's LockStorage, so its bytes must be large enough
// and suitably aligned for the cast in AsSection.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(LockStorage), "lock storage too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(LockStorage), "lock storage misaligned");

namespace {
CRITICAL_SECTION* AsSection(LockStorage* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->bytes); }
HANDLE Native(SemaphoreHandle semaphore) { return reinterpret_cast<HANDLE>(semaphore); }
}  // namespace

// Must run before the first EnterLock, and DeleteLock only once no thread holds the lock. The
// owning thread may enter again, but each entry needs its own LeaveLock.
void InitializeLock(LockStorage* lock) { ::InitializeCriticalSection(AsSection(lock)); }
void DeleteLock(LockStorage* lock) { ::DeleteCriticalSection(AsSection(lock)); }
void EnterLock(LockStorage* lock) { ::EnterCriticalSection(AsSection(lock)); }
void LeaveLock(LockStorage* lock) { ::LeaveCriticalSection(AsSection(lock)); }

SemaphoreHandle NewSemaphore(std::int32_t initialCount, std::int32_t maximumCount) {
    return reinterpret_cast<SemaphoreHandle>(::CreateSemaphoreA(nullptr, initialCount, maximumCount, nullptr));
}

bool ReleaseSemaphore(SemaphoreHandle semaphore, std::int32_t count) {
    if (semaphore == nullptr) return false;
    // Going past the maximum fails and adds nothing: at count 3 of 4, releasing 2 returns false
    // and the count stays 3.
    return ::ReleaseSemaphore(Native(semaphore), count, nullptr) != 0;
}

std::uint32_t WaitForSemaphore(SemaphoreHandle semaphore, std::uint32_t milliseconds) {
    if (semaphore == nullptr) return kWaitFailed;
    // Zero milliseconds tests the semaphore without blocking. The system's result is passed on, so
    // a timeout differs from a failure.
    return static_cast<std::uint32_t>(::WaitForSingleObject(Native(semaphore), milliseconds));
}

bool CloseSemaphore(SemaphoreHandle semaphore) {
    if (semaphore == nullptr) return false;
    return ::CloseHandle(Native(semaphore)) != 0;
}

}  // namespace platform
