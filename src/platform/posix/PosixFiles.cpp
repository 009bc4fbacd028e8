// Files, time and paths on POSIX. UTF-8 bytes name files directly.
#include "platform/Platform.h"

#include <time.h>

namespace platform {

namespace {
// 23:59:59 on 31 December 3000, UTC: the last second _mktime64 accepts.
constexpr std::int64_t kLastRepresentableTime = 32535215999LL;
}  // namespace

std::FILE* OpenFile(const char* utf8Path, const char* mode) {
    if (utf8Path == nullptr || mode == nullptr || *utf8Path == '\0') return nullptr;
    return std::fopen(utf8Path, mode);
}

bool RemoveFile(const char* utf8Path) { return utf8Path != nullptr && std::remove(utf8Path) == 0; }

std::int64_t CurrentTime() { return static_cast<std::int64_t>(::time(nullptr)); }

std::int64_t MakeTime(const std::tm& time) {
    std::tm copy = time;
    copy.tm_isdst = 0;
    std::int64_t seconds = static_cast<std::int64_t>(::mktime(&copy));
    if (seconds < 0 || seconds > kLastRepresentableTime) return -1;
    return seconds;
}

char PathSeparator() { return '/'; }

}  // namespace platform
