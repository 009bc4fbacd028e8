// The current user's proxy configuration, read through WinHTTP. winhttp.dll
// is loaded from the system directory at the first use (and kept), so a
// host that never asks for the system's proxy never loads it, and the
// library's imports stay what they were.
#include "platform/Platform.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <new>

#include "platform/win32/Win32Paths.h"

namespace platform {

namespace {

using GetIEProxyConfig = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);

// The function, or null when winhttp.dll or the function is missing. Two
// threads that race here both load the DLL; the system counts the loads,
// and the second pointer is the same function.
GetIEProxyConfig TheFunction() {
    static std::atomic<GetIEProxyConfig> function{nullptr};
    static std::atomic<bool> missing{false};
    if (GetIEProxyConfig found = function.load()) return found;
    if (missing.load()) return nullptr;
    HMODULE module = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Systems without the search flag refuse it: the system directory by
    // its full path then.
    if (module == nullptr) {
        wchar_t directory[MAX_PATH];
        const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
        if (length > 0 && length < MAX_PATH - 16) {
            std::wstring path(directory, length);
            path += L"\\winhttp.dll";
            module = ::LoadLibraryW(path.c_str());
        }
    }
    GetIEProxyConfig found =
        module != nullptr
            ? reinterpret_cast<GetIEProxyConfig>(
                  reinterpret_cast<void*>(::GetProcAddress(module, "WinHttpGetIEProxyConfigForCurrentUser")))
            : nullptr;
    if (found == nullptr) {
        missing = true;
        return nullptr;
    }
    function = found;
    return found;
}

}  // namespace

bool UserProxyConfiguration(std::string* proxyList, std::string* bypassList) {
    proxyList->clear();
    bypassList->clear();
    GetIEProxyConfig function = TheFunction();
    if (function == nullptr) return false;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!function(&config)) return false;
    bool ok = true;
    try {
        if (config.lpszProxy != nullptr) *proxyList = WideToUtf8(config.lpszProxy);
        if (config.lpszProxyBypass != nullptr) *bypassList = WideToUtf8(config.lpszProxyBypass);
    } catch (...) {
        ok = false;
    }
    // The caller frees every text the call gave out.
    if (config.lpszProxy != nullptr) ::GlobalFree(config.lpszProxy);
    if (config.lpszProxyBypass != nullptr) ::GlobalFree(config.lpszProxyBypass);
    if (config.lpszAutoConfigUrl != nullptr) ::GlobalFree(config.lpszAutoConfigUrl);
    return ok;
}

}  // namespace platform
