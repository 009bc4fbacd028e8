#include "curlstream/FileWriter.h"

#include "platform/Platform.h"

namespace CurlStream {

void FileWriter::SetPath(const char* newPath) {
    CriticalSectionGuard guard(lock);
    path = newPath != nullptr ? newPath : "";
    opened = false;
}

bool FileWriter::CreateIfUnwritten() {
    CriticalSectionGuard guard(lock);
    if (opened) return true;
    file = platform::OpenFile(path.c_str(), "wb");
    opened = file != nullptr;
    return opened;
}

void FileWriter::Close() {
    CriticalSectionGuard guard(lock);
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

std::size_t FileWriter::Write(const char* data, std::size_t size, std::size_t count) {
    CriticalSectionGuard guard(lock);
    if (file == nullptr) {
        file = platform::OpenFile(path.c_str(), "wb");
        if (file == nullptr) return 0;
        opened = true;
    }
    return std::fwrite(data, size, count, file) * size;
}

}  // namespace CurlStream
