// Exports of the POSIX build that stand for the window system's message calls,
// so a Linux host can pump completions on its start-up thread: peek (with or
// without removal), get, wait, and a descriptor for poll/epoll loops.
// Each call works on the calling thread's own queue.
#include "platform/Platform.h"
#include "platform/posix/PosixMessages.h"
#include "zophttp.h"

namespace {

void CopyOut(const platform::Message& from, ZopMessage* to) {
    if (to == nullptr) return;
    to->window = from.window;
    to->message = from.message;
    to->wParam = from.wParam;
    to->lParam = from.lParam;
}

}  // namespace

// The calling thread's queue is made on its first use; without memory for
// it each call fails (0; -1 from zopGetMessage and zopMessageFd), and no
// exception leaves.
extern "C" {

ZOPHTTP_API int ZOPHTTP_CALL zopPeekMessage(ZopMessage* message, int remove) {
    try {
        platform::Message taken{};
        if (!platform::PeekThreadMessage(&taken, remove != 0)) return 0;
        CopyOut(taken, message);
        return 1;
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API int ZOPHTTP_CALL zopGetMessage(ZopMessage* message) {
    try {
        platform::Message taken{};
        int result = platform::GetThreadMessage(&taken);
        CopyOut(taken, message);
        return result;
    } catch (...) {
        return -1;  // as GetMessage reports an error
    }
}

ZOPHTTP_API int ZOPHTTP_CALL zopWaitMessage(unsigned int milliseconds) {
    try {
        return platform::WaitThreadMessage(milliseconds) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API int ZOPHTTP_CALL zopMessageFd(void) {
    try {
        return platform::ThreadMessageFd();
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
