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

std::int32_t FileReader::GetSize() {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr) return 0;
    long position = std::ftell(file);
    std::fseek(file, 0, SEEK_END);
    long size = std::ftell(file);
    std::fseek(file, position, SEEK_SET);
    return static_cast<std::int32_t>(size);
}

std::size_t FileReader::Read(char* buffer, std::size_t size, std::size_t count) {
    CriticalSectionGuard guard(lock);
    OpenWhenNeeded();
    if (file == nullptr || buffer == nullptr) return 0;
    return std::fread(buffer, size, count, file);
}

}  // namespace CurlStream
