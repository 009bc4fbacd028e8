// Files, time and paths on POSIX. UTF-8 bytes name files directly.
#include "platform/Platform.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <time.h>

#include <cstring>

#include "platform/Faults.h"

namespace platform {

namespace {
// 23:59:59 on 31 December 3000, UTC: the last second _mktime64 accepts.
constexpr std::int64_t kLastRepresentableTime = 32535215999LL;
}  // namespace

// Decodes one sequence per pass and writes UTF-16 units. The result ends before the first zero
// character, even when byteCount reaches further. A null text is fine only with a byteCount of 0,
// since the loop then reads nothing.
std::u16string Utf8ToWide(const char* text, std::size_t byteCount) {
    // Malformed sequences become U+FFFD, as MultiByteToWideChar does.
    std::u16string result;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < byteCount) {
        unsigned char lead = bytes[i];
        std::uint32_t code;
        std::size_t length;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1F;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07;
            length = 4;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence. Each costs
            // one byte and gives one U+FFFD.
            result.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        std::size_t j = 1;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        // The loop stops early at the end of input or at a byte that is no continuation, which
        // leaves j below length.
        for (; j < length && i + j < byteCount && (bytes[i + j] & 0xC0) == 0x80; ++j) code = (code << 6) | (bytes[i + j] & 0x3F);
        // Two-byte forms need no test here, because leads C0 and C1 were already turned away.
        bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (j < length || overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            result.push_back(u'\uFFFD');
            // Skips only the bytes accepted so far, so the byte that broke the sequence is decoded
            // afresh: E2 82 41 gives U+FFFD and then 'A'.
            i += j;
            continue;
        }
        if (code >= 0x10000) {
            // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into
            // D83D and DE00.
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    std::size_t zero = result.find(u'\0');
    if (zero != std::u16string::npos) result.resize(zero);
    return result;
}

std::u16string Utf8ToWide(const char* text) { return Utf8ToWide(text, text != nullptr ? std::strlen(text) : 0); }

std::FILE* OpenFile(const char* utf8Path, const char* mode) {
    if (utf8Path == nullptr || mode == nullptr || *utf8Path == '\0') return nullptr;
    if (FaultFires(FaultPoint::OpenFile)) return nullptr;
    return std::fopen(utf8Path, mode);
}

bool RemoveFile(const char* utf8Path) {
    if (utf8Path == nullptr || FaultFires(FaultPoint::RemoveFile)) return false;
    return std::remove(utf8Path) == 0;
}

bool RenameFileOver(const char* fromUtf8Path, const char* toUtf8Path) {
    if (fromUtf8Path == nullptr || toUtf8Path == nullptr || *fromUtf8Path == '\0' || *toUtf8Path == '\0')
        return false;
    if (FaultFires(FaultPoint::RenameFile)) return false;
    // rename replaces an existing target atomically.
    return std::rename(fromUtf8Path, toUtf8Path) == 0;
}

bool ListFiles(const char* utf8Directory, std::vector<std::string>* names) {
    if (names == nullptr) return false;
    // Cleared before any check that can fail, so a false return never leaves old names behind.
    names->clear();
    if (utf8Directory == nullptr || *utf8Directory == '\0') return false;
    const std::string prefix = std::string(utf8Directory) + '/';
    DIR* directory = ::opendir(utf8Directory);
    if (directory == nullptr) return false;
    // Out of memory the exception goes to the caller, the directory closed.
    try {
        while (const dirent* entry = ::readdir(directory)) {
            bool isDirectory = entry->d_type == DT_DIR;
            // Some file systems do not report a type, so stat decides. An entry that stat cannot
            // read counts as no directory and is listed. The entries "." and ".." are directories
            // and drop out.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                // d_name is relative to the listed directory, not to the working directory, hence
                // the prefix.
                isDirectory = ::stat((prefix + entry->d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            }
            if (!isDirectory) names->push_back(entry->d_name);
        }
    } catch (...) {
        ::closedir(directory);
        names->clear();
        throw;
    }
    ::closedir(directory);
    return true;
}

bool SeekFile(std::FILE* file, std::int64_t offset, int origin) {
    return file != nullptr && ::fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

std::int64_t TellFile(std::FILE* file) {
    if (file == nullptr) return -1;
    return static_cast<std::int64_t>(::ftello(file));
}

std::int64_t CurrentTime() { return static_cast<std::int64_t>(::time(nullptr)); }

std::int64_t MakeTime(const std::tm& time) {
    // mktime normalises the fields it is given, so it works on a copy. It reads them as local
    // time, and tm_isdst 0 declares them standard time.
    std::tm copy = time;
    copy.tm_isdst = 0;
    std::int64_t seconds = static_cast<std::int64_t>(::mktime(&copy));
    // Times before 1970 give -1, just as a failure of mktime does.
    if (seconds < 0 || seconds > kLastRepresentableTime) return -1;
    return seconds;
}

char PathSeparator() { return '/'; }

}  // namespace platform
