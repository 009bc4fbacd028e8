#include "api/Library.h"

#include <atomic>

#include "platform/Platform.h"
#include "service/AsyncServiceBase.h"
#include "http/base/RetryPolicy.h"
#include "cache/CacheDatabase.h"
#include "service/ConcurrencyLimits.h"
#include "service/DataService.h"
#include "service/FileService.h"
#include "platform/Immortal.h"
#include "system/NewObject.h"
#include "system/thread/CriticalSection.h"
#include "transport/Transport.h"

namespace Api {

namespace {

// What the exports and shutdown share. Never destroyed: the unload path may
// run after static destruction began.
struct LibraryState {
    CriticalSection lock;
    Http::Data::DataService* requestService GUARDED_BY(lock) = nullptr;
    Http::File::FileService* downloadService GUARDED_BY(lock) = nullptr;
    int asynchronousUsers GUARDED_BY(lock) = 0;
    bool shuttingDown GUARDED_BY(lock) = false;
    // Synchronous calls are let in without the lock, so threads that each
    // run requests never wait for one another here: a call counts itself in
    // and then looks at closing; shutdown sets closing and then waits for
    // the count. Both sequentially consistent, so either the call sees
    // closing (and steps back out), or shutdown sees its count (and waits).
    std::atomic<int> synchronousUsers{0};
    std::atomic<bool> closing{false};
};

LibraryState& State() {
    static Immortal<LibraryState> state;
    return state.Get();
}

// Serialises start-up and shutdown. Taken before State().lock.
CriticalSection& LifecycleLock() {
    static Immortal<CriticalSection> lock;
    return lock.Get();
}

// The synchronous calls under way on this thread. A host function such a
// call runs (a body or progress function) runs inside it: a shutdown there
// would wait for that very call to return, which it never could.
thread_local int synchronousCalls = 0;

bool started GUARDED_BY(LifecycleLock()) = false;
bool holdingLibrary GUARDED_BY(LifecycleLock()) = false;

void OnUnload(bool processExiting) {
    // When the whole process is ending, Windows has already ended every other
    // thread, and nothing may be waited for under the loader lock: leave all
    // as it is. Otherwise the library holds a reference on itself while its
    // worker runs, so this only runs once nothing is left to wait for (or,
    // on POSIX, at exit, where waiting for the library's own threads is safe).
    if (processExiting) return;
    Shutdown(true);
}

// Polls done() under the state's lock; the lock is left between polls, so
// the users waited for can leave.
template <typename Predicate>
void WaitUntil(Predicate done) EXCLUDES(State().lock) {
    for (;;) {
        {
            CriticalSectionGuard guard(State().lock);
            if (done()) return;
        }
        platform::SleepMilliseconds(1);
    }
}

}  // namespace

// libcurl is initialised by the library before its first transfer, and the
// unload handler is set only afterwards: on POSIX it runs from an exit
// handler, which must run before those of libcurl's dependencies.
void PrepareTransport() {
    Transport::EnsureGlobalInit();
    platform::SetUnloadHandler(&OnUnload);
}

ExportUse::ExportUse(Kind kind) : kind(kind) {
    LibraryState& state = State();
    if (kind == Asynchronous) {
        CriticalSectionGuard guard(state.lock);
        if (state.shuttingDown || (state.requestService == nullptr && state.downloadService == nullptr)) return;
        ++state.asynchronousUsers;
        service = state.requestService;
        downloads = state.downloadService;
        admitted = true;
        return;
    }
    // A synchronous call waits out a running shutdown (which is prompt), so
    // it never uses a transport that is being released.
    // (A synchronous use needs neither service: they stay null.)
    for (;;) {
        state.synchronousUsers.fetch_add(1);
        if (!state.closing.load()) {
            admitted = true;
            break;
        }
        state.synchronousUsers.fetch_sub(1);
        platform::SleepMilliseconds(1);
    }
    ++synchronousCalls;
    PrepareTransport();
}

ExportUse::~ExportUse() {
    if (!admitted) return;
    if (kind == Synchronous) {
        --synchronousCalls;
        State().synchronousUsers.fetch_sub(1);
        return;
    }
    CriticalSectionGuard guard(State().lock);
    --State().asynchronousUsers;
}

void Startup() {
    // Inside a completion function the library is started: nothing to do,
    // and waiting for a shutdown on another thread here could never end.
    if (Http::Base::AsyncServiceBase::IsDelivering()) return;
    CriticalSectionGuard lifecycle(LifecycleLock());
    Transport::InitializeTransport();
    PrepareTransport();
    started = true;
    CriticalSectionGuard guard(State().lock);
    if (State().requestService == nullptr) {
        // A service whose worker cannot run would accept requests and never
        // deliver them: without one, asynchronous requests are refused.
        auto* service = NewObject<Http::Data::DataService>();
        if (service != nullptr && !service->StartWorker()) {
            delete service;
            service = nullptr;
        }
        State().requestService = service;
        if (service != nullptr && !holdingLibrary) holdingLibrary = platform::HoldLibrary();
    }
    // Download threads hold no reference on the library: shutdown (also on
    // the unload path) stops them before the code can go.
    if (State().downloadService == nullptr) State().downloadService = NewObject<Http::File::FileService>();
}

bool Shutdown(bool fromUnload) {
    if (Http::Base::AsyncServiceBase::IsDelivering()) return false;
    // The unload and exit paths do not wait for synchronous calls.
    if (!fromUnload && synchronousCalls > 0) return false;
    CriticalSectionGuard lifecycle(LifecycleLock());
    LibraryState& state = State();
    Http::Data::DataService* service;
    Http::File::FileService* downloads;
    {
        CriticalSectionGuard guard(state.lock);
        state.shuttingDown = true;
        state.closing.store(true);
        // A synchronous call waiting to try again gives up at once.
        Http::Base::RetryPolicy::InterruptWaits(true);
        service = state.requestService;
        state.requestService = nullptr;
        downloads = state.downloadService;
        state.downloadService = nullptr;
    }
    WaitUntil([]() REQUIRES(State().lock) { return State().asynchronousUsers == 0; });
    if (!fromUnload) WaitUntil([]() REQUIRES(State().lock) { return State().synchronousUsers.load() == 0; });
    const bool transportFree = state.synchronousUsers.load() == 0;

    // The service leaves the registry before it stops (no completion
    // function runs during the stop), then abandons its work.
    delete service;
    delete downloads;
    CacheDatabase::Instance().Close();
    if (transportFree) {
        if (started)
            Transport::ReleaseTransport();
        else
            Transport::ReleaseGlobal();  // only synchronous calls ran
    }
    if (started) {
        started = false;
        Http::Data::ClearConcurrencyLimits();
        Http::Data::ClearDownloadLimits();
        Http::Base::AsyncServiceBase::RemoveHook();
        if (holdingLibrary && !fromUnload) {
            holdingLibrary = false;
            platform::ReleaseLibrary();
        }
    }
    CriticalSectionGuard guard(state.lock);
    state.shuttingDown = false;
    state.closing.store(false);
    Http::Base::RetryPolicy::InterruptWaits(false);
    return true;
}

}  // namespace Api
