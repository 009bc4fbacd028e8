// What the POSIX thread backend needs from the rest of the backend.
#pragma once

namespace platform {

// Puts back the disposition that the suspend signal had before the library
// installed its handler. Called when the library is unloaded, once its own
// threads have ended.
void RestoreSuspendSignal();

}  // namespace platform
