#include "api/Library.h"

#include <new>

#include "api/Transport.h"
#include "platform/Platform.h"
#include "service/AsyncServiceBase.h"
#include "service/DataService.h"
#include "system/Immortal.h"
#include "system/thread/CriticalSection.h"

namespace Api {

namespace {

// Never destroyed: the unload path may run after static destruction began.
CriticalSection& ServiceLock() {
    static Immortal<CriticalSection> lock;
    return lock.Get();
}
CriticalSection& ShutdownLock() {
    static Immortal<CriticalSection> lock;
    return lock.Get();
}

Http::Data::DataService* requestService = nullptr;  // under ServiceLock
bool started = false;                               // under ShutdownLock
bool holdingLibrary = false;                        // under ShutdownLock

void OnUnload(bool processExiting) {
    // When the whole process is ending, Windows has already ended every other
    // thread, and nothing may be waited for under the loader lock: leave all
    // as it is. Otherwise the library holds a reference on itself while its
    // worker runs, so this only runs once nothing is left to wait for (or,
    // on POSIX, at exit, where waiting is safe).
    if (processExiting) return;
    Shutdown(false);
}

}  // namespace

void EnterServiceLock() { ServiceLock().Enter(); }
void LeaveServiceLock() { ServiceLock().Leave(); }
Http::Data::DataService* RequestServiceUnlocked() { return requestService; }

void Startup() {
    CriticalSectionGuard shutdownGuard(ShutdownLock());
    InitializeTransport();
    platform::SetUnloadHandler(&OnUnload);
    started = true;
    CriticalSectionGuard guard(ServiceLock());
    if (requestService == nullptr) {
        requestService = new (std::nothrow) Http::Data::DataService;
        if (requestService != nullptr && requestService->StartWorker() && !holdingLibrary)
            holdingLibrary = platform::HoldLibrary();
    }
}

bool Shutdown(bool releaseLibrary) {
    if (Http::Base::AsyncServiceBase::IsDelivering()) return false;
    CriticalSectionGuard shutdownGuard(ShutdownLock());
    if (!started) return true;
    started = false;

    Http::Data::DataService* service;
    {
        CriticalSectionGuard guard(ServiceLock());
        service = requestService;
        requestService = nullptr;
    }
    if (service != nullptr) {
        service->Stop();
        delete service;
    }
    ReleaseTransport();
    Http::Base::AsyncServiceBase::RemoveHook();
    if (holdingLibrary && releaseLibrary) {
        holdingLibrary = false;
        platform::ReleaseLibrary();
    }
    return true;
}

}  // namespace Api
