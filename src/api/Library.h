// Start-up and shutdown of the library, and the one request service.
//
// Start-up (zopHttpStartup, on the host's message-loop thread): the
// transport, then the request service with its worker. The first service
// installs the completion hook on the calling thread.
//
// Shutdown (zopHttpShutdown from an ordinary thread, or the unload path where
// that is safe): the request service is stopped (its queue run to the end,
// no completion function called) and destroyed, then the transport is
// released, then the hook is removed. It runs once per start-up.
//
// Threads: the exports that use the service hold serviceLock for the length
// of their call, so shutdown cannot destroy the service under them.
#pragma once

#include <cstdint>

#include "zophttp.h"

namespace Http {
namespace Data {
class DataService;
}
}  // namespace Http

namespace Api {

void Startup();
// False when refused: called from inside a completion function.
// releaseLibrary: give back the library's reference on itself (not on the
// unload path, where the loader is already taking the library down).
bool Shutdown(bool releaseLibrary = true);

// The service lock, for WithRequestService.
void EnterServiceLock();
void LeaveServiceLock();
Http::Data::DataService* RequestServiceUnlocked();

// Runs `use` with the request service (null before start-up and after
// shutdown) while shutdown is kept out.
template <typename Use>
auto WithRequestService(Use use) -> decltype(use(static_cast<Http::Data::DataService*>(nullptr))) {
    struct Guard {
        Guard() { EnterServiceLock(); }
        ~Guard() { LeaveServiceLock(); }
    } guard;
    return use(RequestServiceUnlocked());
}

}  // namespace Api
