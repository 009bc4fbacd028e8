// The library's destructor and the reference the library holds on itself.
// glibc runs destructors at exit() while other threads still run, and at the
// dlclose that drops the last reference; in both cases waiting for the
// library's own threads is safe, because they are never running then (they
// hold a reference of their own until they have ended).
#include "platform/Platform.h"
#include "platform/posix/PosixThreads.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {
std::atomic<UnloadHandler> unloadHandler{nullptr};
void* heldLibrary = nullptr;

void LibraryUnloading() {
    if (UnloadHandler handler = unloadHandler.load()) handler(false);
}

__attribute__((destructor)) void LibraryDestructor() {
    LibraryUnloading();
    RestoreSuspendSignal();
}
}  // namespace

// Besides the destructor, the handler runs from atexit, registered after the
// library's dependencies have set themselves up: exit handlers run in
// reverse order, so the library stops its threads before OpenSSL (through
// libcurl) tears down its own state. The handler runs once; later calls
// find nothing to do.
void SetUnloadHandler(UnloadHandler handler) {
    unloadHandler = handler;
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&LibraryUnloading); });
}

bool HoldLibrary() {
    if (heldLibrary != nullptr) return true;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&HoldLibrary), &info) == 0 || info.dli_fname == nullptr) return false;
    heldLibrary = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    return heldLibrary != nullptr;
}

void ReleaseLibrary() {
    if (heldLibrary == nullptr) return;
    void* library = heldLibrary;
    heldLibrary = nullptr;
    dlclose(library);
}

}  // namespace platform
