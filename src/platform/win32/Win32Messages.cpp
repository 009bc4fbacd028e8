// Thread messages and the WH_GETMESSAGE hook on Windows, unchanged.
#include "platform/Platform.h"

#include <windows.h>

namespace platform {

namespace {

void CopyOut(const MSG& from, Message* to) {
    // A null target is allowed; PeekThreadMessage with remove set then takes the message and
    // discards it.
    if (to == nullptr) return;
    to->window = from.hwnd;
    to->message = from.message;
    to->wParam = from.wParam;
    to->lParam = from.lParam;
}

}  // namespace

HookHandle InstallMessageHook(MessageHookProc procedure, std::uint32_t threadId) {
    if (procedure == nullptr) return nullptr;
    // Windows gives a thread its queue on its first window-system call; the
    // hook installation is such a call for the calling thread.
    return reinterpret_cast<HookHandle>(
        ::SetWindowsHookExW(WH_GETMESSAGE, reinterpret_cast<HOOKPROC>(procedure), nullptr, threadId));
}

bool RemoveMessageHook(HookHandle hook) {
    if (hook == nullptr) return false;
    return ::UnhookWindowsHookEx(reinterpret_cast<HHOOK>(hook)) != 0;
}

std::intptr_t CallNextHook(HookHandle hook, int code, std::uintptr_t wParam, std::intptr_t lParam) {
    return ::CallNextHookEx(reinterpret_cast<HHOOK>(hook), code, wParam, lParam);
}

// For a WH_GETMESSAGE hook lParam points to the system's MSG. The fields are copied, so the result
// stays usable after the hook returns.
Message HookMessage(std::intptr_t lParam) {
    Message message{};
    CopyOut(*reinterpret_cast<const MSG*>(lParam), &message);
    return message;
}

bool PostToThread(std::uint32_t threadId, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    // Fails when the target thread has no message queue yet or its queue is full.
    return ::PostThreadMessageW(threadId, message, wParam, lParam) != 0;
}

bool PeekThreadMessage(Message* message, bool remove) {
    MSG taken{};
    // The null window takes in messages for the thread itself as well as for its windows, and 0, 0
    // means no filter by number.
    if (!::PeekMessageW(&taken, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
    CopyOut(taken, message);
    return true;
}

int GetThreadMessage(Message* message) {
    MSG taken{};
    BOOL result = ::GetMessageW(&taken, nullptr, 0, 0);
    // Copied for WM_QUIT as well, so the caller can read the exit code in wParam.
    CopyOut(taken, message);
    // GetMessageW gives 0 for WM_QUIT and -1 on error; both become 0, which ends a loop that runs
    // while the result is nonzero.
    return result > 0 ? 1 : 0;
}

void PostQuitToThisThread(int exitCode) { ::PostQuitMessage(exitCode); }

bool WaitThreadMessage(std::uint32_t milliseconds) {
    MSG probe;
    if (::PeekMessageW(&probe, nullptr, 0, 0, PM_NOREMOVE | PM_NOYIELD)) return true;
    // MWMO_INPUTAVAILABLE also wakes for input that an earlier peek saw but left in the queue.
    // With no handles to wait for, WAIT_OBJECT_0 means input arrived; a timeout gives false.
    return ::MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0;
}

}  // namespace platform
