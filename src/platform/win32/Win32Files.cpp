// Files, time and paths on Windows: UTF-8 paths become UTF-16 for _wfopen.
#include "platform/Platform.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <time.h>
#include <wchar.h>

namespace platform {

namespace {

std::wstring Wide(const char* utf8, const char* end) {
    int length = static_cast<int>(end - utf8);
    std::wstring result(static_cast<std::size_t>(length) + 1, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8, length, &result[0], length);
    result.resize(wcslen(result.c_str()));
    return result;
}

}  // namespace

std::FILE* OpenFile(const char* utf8Path, const char* mode) {
    if (utf8Path == nullptr || mode == nullptr || *utf8Path == '\0') return nullptr;
    std::wstring path = Wide(utf8Path, utf8Path + strlen(utf8Path));
    std::wstring wideMode = Wide(mode, mode + strlen(mode));
    if (path.empty()) return nullptr;
    return ::_wfopen(path.c_str(), wideMode.c_str());
}

bool RemoveFile(const char* utf8Path) {
    if (utf8Path == nullptr || *utf8Path == '\0') return false;
    std::wstring path = Wide(utf8Path, utf8Path + strlen(utf8Path));
    return ::_wremove(path.c_str()) == 0;
}

std::int64_t CurrentTime() { return static_cast<std::int64_t>(::_time64(nullptr)); }

std::int64_t MakeTime(const std::tm& time) {
    std::tm copy = time;
    copy.tm_isdst = 0;
    return static_cast<std::int64_t>(::_mktime64(&copy));
}

char PathSeparator() { return '\\'; }

}  // namespace platform
