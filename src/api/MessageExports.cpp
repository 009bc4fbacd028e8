// The host's own message loop: the quit message that ends it, on both builds
// (on Windows the window system's PostQuitMessage, on POSIX the mark the
// library's queue of the calling thread gives zopGetMessage).
#include "platform/Platform.h"
#include "zophttp.h"

extern "C" {

// Without memory for the calling thread's queue (POSIX) nothing is posted.
ZOPHTTP_API void ZOPHTTP_CALL zopPostQuitMessage(int exitCode) {
    try {
        platform::PostQuitToThisThread(exitCode);
    } catch (...) {
    }
}

}  // extern "C"
