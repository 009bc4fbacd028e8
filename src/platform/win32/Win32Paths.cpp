/*
 * Turns UTF-8 paths into the wide strings that Win32 calls take, and wide names back into UTF-8.
 * SystemPath converts and normalizes separators first, then asks FullPathName for the absolute
 * form only when the length or a relative path makes it necessary. Failures come back as empty
 * strings, except that WideToUtf8 lets an allocation failure through as an exception.
 */
#include "platform/win32/Win32Paths.h"

#include <windows.h>

#include <cstring>

#include "platform/Platform.h"

namespace platform {

namespace {

// compare clamps the count to the text, so a text shorter than the prefix simply differs.
bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// "C:\..." or "\\server\...": a path GetFullPathNameW would not join to the
// current directory (or drive).
bool IsFullyQualified(const std::wstring& path) {
    if (StartsWith(path, L"\\\\")) return true;
    // "C:name" fails here because it depends on the current directory of drive C.
    return path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

}  // namespace

std::wstring FullPathName(const std::wstring& path) {
    // With no buffer the call returns the size including the final zero, and on success the second
    // call returns the length without it: "C:\a" gives 5, then 4.
    DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::wstring full(needed, L'\0');
    DWORD written = ::GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    // A result that no longer fits, as when the current directory changes between the calls,
    // counts as failure.
    if (written == 0 || written >= needed) return std::wstring();
    full.resize(written);
    return full;
}

std::wstring SystemPath(const char* utf8Path) {
    if (utf8Path == nullptr || *utf8Path == '\0') return std::wstring();
    try {
        std::u16string units = Utf8ToWide(utf8Path, std::strlen(utf8Path));
        std::wstring path(units.begin(), units.end());
        // Must come before the prefix tests, which look for backslashes only; the system also does
        // not convert slashes in a "\\?\" path.
        for (wchar_t& unit : path)
            if (unit == L'/') unit = L'\\';
        if (path.empty() || StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\")) return path;
        // A relative path counts with the directory it is resolved against.
        if (path.size() < kLongPathUnits && IsFullyQualified(path)) return path;
        std::wstring full = FullPathName(path);
        // A failed FullPathName is empty and lands here too, so the path goes on as given.
        if (full.size() < kLongPathUnits) return path;
        if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) return full;
        if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
        return L"\\\\?\\" + full;
    } catch (...) {
        return std::wstring();
    }
}

std::string WideToUtf8(const wchar_t* text) {
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The length counts the final zero, so 1 means an empty text and 0 a failure.
    if (length <= 1) return std::string();
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], length, nullptr, nullptr);
    bytes.resize(static_cast<std::size_t>(length - 1));
    return bytes;
}

}  // namespace platform
