// Files, time and paths on Windows: UTF-8 paths become UTF-16 (SystemPath,
// with the "\\?\" form for long ones) for _wfopen and the Win32 calls.
#include "platform/Platform.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <time.h>
#include <wchar.h>

#include "platform/Faults.h"
#include "platform/win32/Win32Paths.h"

namespace platform {

namespace {

// Strings are copied between std::u16string and std::wstring one unit at a time, which keeps each
// value only while both types have the same width.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::wstring Wide(const char* utf8, const char* end) {
    std::u16string converted = Utf8ToWide(utf8, static_cast<std::size_t>(end - utf8));
    return std::wstring(converted.begin(), converted.end());
}

}  // namespace

// Bytes after an embedded zero are dropped, since the result is cut at the first zero unit.
std::u16string Utf8ToWide(const char* text, std::size_t byteCount) {
    // UTF-8 never needs more UTF-16 units than it has bytes.
    std::wstring units(byteCount + 1, L'\0');
    // MultiByteToWideChar treats a zero length as an error, so empty input, including the null
    // text of the overload below, skips the call.
    if (byteCount > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(byteCount), &units[0], static_cast<int>(byteCount));
    // The spare zero unit marks the end: "é" is 2 bytes, the buffer holds 3 units, one is filled,
    // and wcslen gives 1.
    units.resize(wcslen(units.c_str()));
    return std::u16string(units.begin(), units.end());
}

std::u16string Utf8ToWide(const char* text) { return Utf8ToWide(text, text != nullptr ? strlen(text) : 0); }

std::FILE* OpenFile(const char* utf8Path, const char* mode) {
    if (utf8Path == nullptr || mode == nullptr || *utf8Path == '\0') return nullptr;
    if (FaultFires(FaultPoint::OpenFile)) return nullptr;
    std::wstring path = SystemPath(utf8Path);
    std::wstring wideMode = Wide(mode, mode + strlen(mode));
    // SystemPath reports a failed conversion as an empty string, so it is caught before the system
    // sees it.
    if (path.empty()) return nullptr;
    return ::_wfopen(path.c_str(), wideMode.c_str());
}

bool RemoveFile(const char* utf8Path) {
    if (utf8Path == nullptr || *utf8Path == '\0' || FaultFires(FaultPoint::RemoveFile)) return false;
    std::wstring path = SystemPath(utf8Path);
    return !path.empty() && ::DeleteFileW(path.c_str()) != 0;
}

bool RenameFileOver(const char* fromUtf8Path, const char* toUtf8Path) {
    if (fromUtf8Path == nullptr || toUtf8Path == nullptr || *fromUtf8Path == '\0' || *toUtf8Path == '\0')
        return false;
    if (FaultFires(FaultPoint::RenameFile)) return false;
    std::wstring from = SystemPath(fromUtf8Path);
    std::wstring to = SystemPath(toUtf8Path);
    if (from.empty() || to.empty()) return false;
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool ListFiles(const char* utf8Directory, std::vector<std::string>* names) {
    if (names == nullptr) return false;
    names->clear();
    if (utf8Directory == nullptr || *utf8Directory == '\0') return false;
    // The pattern is the directory's path, a backslash and "*": the whole of
    // it is what may be long.
    std::string directory(utf8Directory);
    // "logs" becomes "logs\*", while "logs/" gets no second separator.
    if (directory.back() != '\\' && directory.back() != '/') directory += '\\';
    std::wstring pattern = SystemPath((directory + '*').c_str());
    if (pattern.empty()) return false;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    // No match at all counts as an empty listing and succeeds; other errors, such as a missing
    // directory, return false.
    if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    // Out of memory the exception goes to the caller, the search closed.
    try {
        // FindFirstFileW has already filled in the first entry, so the test comes after the body.
        // The directory check also drops "." and "..".
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                names->push_back(WideToUtf8(found.cFileName));
        } while (::FindNextFileW(search, &found));
    } catch (...) {
        ::FindClose(search);
        // The caller gets an empty list along with the exception, not a partial one.
        names->clear();
        throw;
    }
    ::FindClose(search);
    return true;
}

bool SeekFile(std::FILE* file, std::int64_t offset, int origin) {
    // long has 32 bits on Windows, so plain fseek could not reach offsets past 2 GB.
    return file != nullptr && ::_fseeki64(file, offset, origin) == 0;
}

std::int64_t TellFile(std::FILE* file) {
    if (file == nullptr) return -1;
    return static_cast<std::int64_t>(::_ftelli64(file));
}

std::int64_t CurrentTime() { return static_cast<std::int64_t>(::_time64(nullptr)); }

std::int64_t MakeTime(const std::tm& time) {
    // _mktime64 normalizes the fields it is given, so it works on a copy and the caller's value
    // stays as it was.
    std::tm copy = time;
    // Zero has the fields read as local standard time, whatever the date.
    copy.tm_isdst = 0;
    return static_cast<std::int64_t>(::_mktime64(&copy));
}

char PathSeparator() { return '\\'; }

}  // namespace platform
