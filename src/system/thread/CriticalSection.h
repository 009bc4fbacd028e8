// A recursive lock: the holder may enter again and leaves as often as it
// entered. Initialised with its owner, deleted with it. No try-enter.
//
// A capability of clang's thread-safety analysis (system/thread/
// ThreadAnnotations.h): fields marked GUARDED_BY one are checked to be
// touched only while it is held. The analysis knows nothing of re-entry: a
// function that takes a lock its caller may already hold carries no
// REQUIRES or EXCLUDES for it, and says so in a comment.
#pragma once

#include "platform/Platform.h"
#include "system/thread/ThreadAnnotations.h"

class CAPABILITY("mutex") CriticalSection {
public:
    CriticalSection() { platform::InitializeLock(&storage); }
    ~CriticalSection() { platform::DeleteLock(&storage); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() ACQUIRE() { platform::EnterLock(&storage); }
    void Leave() RELEASE() { platform::LeaveLock(&storage); }

private:
    platform::LockStorage storage;
};

// Holds a CriticalSection for the scope it lives in.
class SCOPED_CAPABILITY CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& lock) ACQUIRE(lock) : lock(lock) { lock.Enter(); }
    ~CriticalSectionGuard() RELEASE() { lock.Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSection& lock;
};
