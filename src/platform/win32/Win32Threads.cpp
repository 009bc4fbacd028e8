// Threads on Windows: the C runtime's _beginthreadex and the kernel's thread
// calls, unchanged.
#include "platform/Faults.h"
#include "platform/Platform.h"

#include <windows.h>
#include <process.h>
#include <tlhelp32.h>

#include <new>

namespace platform {

namespace {

// Carries both values through the single pointer that _beginthreadex hands on. StartThread
// allocates it; once the thread exists, ThreadStart owns it.
struct StartRecord {
    ThreadProcedure procedure;
    void* argument;
};

unsigned __stdcall ThreadStart(void* raw) {
    StartRecord record = *static_cast<StartRecord*>(raw);
    // Freed before the procedure runs, so a procedure that ends its thread without returning leaks
    // no record.
    delete static_cast<StartRecord*>(raw);
    return record.procedure(record.argument);
}

HANDLE Native(ThreadHandle thread) { return reinterpret_cast<HANDLE>(thread); }

}  // namespace

ThreadHandle StartThread(ThreadProcedure procedure, void* argument, std::uint32_t* threadId,
                         std::size_t stackReservation) {
    // An injected fault gives the same null as a failed allocation.
    if (FaultFires(FaultPoint::Allocation)) return nullptr;
    auto* record = new (std::nothrow) StartRecord{procedure, argument};
    if (record == nullptr) return nullptr;
    unsigned id = 0;
    // Without this flag Windows takes the size as the initial commit, not the reservation. With 0
    // the executable's default applies.
    unsigned flags = stackReservation != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
    std::uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(stackReservation), &ThreadStart, record, flags, &id);
    // No thread took the record, so it is deleted here. The raw value goes back: a failure can
    // reach the caller as null or as -1.
    if (handle == 0 || handle == static_cast<std::uintptr_t>(-1)) {
        delete record;
        return reinterpret_cast<ThreadHandle>(handle);
    }
    // The new thread may already be running, so its procedure cannot count on finding the id here.
    if (threadId != nullptr) *threadId = id;
    return reinterpret_cast<ThreadHandle>(handle);
}

std::int32_t SuspendThread(ThreadHandle thread) {
    if (!IsThreadHandleValid(thread)) return -1;
    // Returns the previous suspend count; the system's failure value, all bits set, becomes -1 as
    // well.
    return static_cast<std::int32_t>(::SuspendThread(Native(thread)));
}

std::int32_t ResumeThread(ThreadHandle thread) {
    if (!IsThreadHandleValid(thread)) return -1;
    return static_cast<std::int32_t>(::ResumeThread(Native(thread)));
}

std::uint32_t WaitForThread(ThreadHandle thread) {
    if (!IsThreadHandleValid(thread)) return kWaitFailed;
    return static_cast<std::uint32_t>(::WaitForSingleObject(Native(thread), INFINITE));
}

bool CloseThread(ThreadHandle thread) {
    if (!IsThreadHandleValid(thread)) return false;
    return ::CloseHandle(Native(thread)) != 0;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::GetCurrentThreadId()); }

// The threads of this process in a snapshot of the system's.
std::uint32_t ProcessThreadCount() {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check below.
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    std::uint32_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
        // A call may overwrite dwSize, and the next one reads it as the buffer's size.
        entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);
    return count;
}

void SleepMilliseconds(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace platform
