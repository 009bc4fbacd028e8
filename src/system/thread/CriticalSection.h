// A recursive lock: the holder may enter again and leaves as often as it
// entered. Initialised with its owner, deleted with it. No try-enter.
#pragma once

#include "platform/Platform.h"

class CriticalSection {
public:
    CriticalSection() { platform::InitializeLock(&storage); }
    ~CriticalSection() { platform::DeleteLock(&storage); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { platform::EnterLock(&storage); }
    void Leave() { platform::LeaveLock(&storage); }

private:
    platform::LockStorage storage;
};

// Holds a CriticalSection for the scope it lives in.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& lock) : lock(lock) { lock.Enter(); }
    ~CriticalSectionGuard() { lock.Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSection& lock;
};
