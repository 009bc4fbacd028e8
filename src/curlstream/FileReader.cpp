/*
 * Serves a file to libcurl as an upload: each request for size, position or bytes takes the lock,
 * opens the file if need be, then goes to the platform layer. The open handle keeps the read
 * position between calls. A failed opening leaves it null, so the next call tries again.
 */
#include "curlstream/FileReader.h"

namespace CurlStream {

void FileReader::SetPath(const char* newPath) {
    CriticalSectionGuard guard(lock);
    path = newPath != nullptr ? newPath : "";
}

void FileReader::OpenWhenNeeded() {
    if (file == nullptr) file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::Read);
}

void FileReader::Close() {
    CriticalSectionGuard guard(lock);
    if (file != nullptr) {
        platform::CloseFileHandle(file);
        file = nullptr;
    }
}

std::int64_t FileReader::GetSize() {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr) return 0;
    std::int64_t size = platform::SizeOfFileHandle(file);
    return size > 0 ? size : 0;
}

int FileReader::Seek(std::int64_t offset, int origin) {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr) return CURL_SEEKFUNC_CANTSEEK;
    return platform::SeekFileHandle(file, offset, origin) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

std::size_t FileReader::Read(char* buffer, std::size_t size, std::size_t count) {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr || buffer == nullptr || size == 0) return 0;
    // Bytes become whole elements: with size 4, 10 bytes read return 2.
    return platform::ReadFileHandle(file, buffer, size * count) / size;
}

}  // namespace CurlStream
