/*
 * Wraps one platform semaphore whose created flag gates Create and Close: a second Create fails
 * until Close has run, and the destructor's Close after an explicit one does nothing.
 */
#include "system/thread/Semaphore.h"

bool Semaphore::Create() {
    if (created) return false;
    handle = platform::NewSemaphore(kInitialCount, kMaximumCount);
    if (handle == nullptr) return false;
    created = true;
    return true;
}

std::uint32_t Semaphore::Wait() { return platform::WaitForSemaphore(handle, kWaitLimitMs); }

bool Semaphore::Release() { return platform::ReleaseSemaphore(handle, 1); }

bool Semaphore::Close() {
    if (!created) return false;
    created = false;
    if (handle == reinterpret_cast<platform::SemaphoreHandle>(~static_cast<std::uintptr_t>(0))) return false;
    platform::CloseSemaphore(handle);
    handle = nullptr;
    return true;
}
