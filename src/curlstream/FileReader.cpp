#include "curlstream/FileReader.h"

#include "platform/Platform.h"

namespace CurlStream {

void FileReader::SetPath(const char* newPath) { path = newPath != nullptr ? newPath : ""; }

void FileReader::OpenWhenNeeded() {
    if (file == nullptr) file = platform::OpenFile(path.c_str(), "rb");
}

void FileReader::Close() {
    CriticalSectionGuard guard(lock);
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

std::int64_t FileReader::GetSize() {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr) return 0;
    std::int64_t size = platform::FileSize(file);
    return size > 0 ? size : 0;
}

int FileReader::Seek(std::int64_t offset, int origin) {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr) return CURL_SEEKFUNC_CANTSEEK;
    return platform::SeekFile(file, offset, origin) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

std::size_t FileReader::Read(char* buffer, std::size_t size, std::size_t count) {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr || buffer == nullptr) return 0;
    return std::fread(buffer, size, count, file);
}

}  // namespace CurlStream
