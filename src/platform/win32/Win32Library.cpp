// The DLL's entry point and the reference the library holds on itself.
// DllMain runs under the loader lock: it never waits for a thread.
#include "platform/Platform.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<UnloadHandler> unloadHandler{nullptr};
HMODULE heldModule = nullptr;
}  // namespace

void SetUnloadHandler(UnloadHandler handler) { unloadHandler = handler; }

bool HoldLibrary() {
    if (heldModule != nullptr) return true;
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&HoldLibrary)), &module))
        return false;
    heldModule = module;
    return true;
}

void ReleaseLibrary() {
    if (heldModule == nullptr) return;
    HMODULE module = heldModule;
    heldModule = nullptr;
    ::FreeLibrary(module);
}

}  // namespace platform

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        if (platform::UnloadHandler handler = platform::unloadHandler.load()) handler(reserved != nullptr);
    }
    return TRUE;
}
