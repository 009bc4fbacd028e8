#include "curlstream/FileWriter.h"

namespace CurlStream {

void FileWriter::SetPath(const char* newPath) {
    CriticalSectionGuard guard(lock);
    path = newPath != nullptr ? newPath : "";
    opened = false;
}

bool FileWriter::CreateIfUnwritten() {
    CriticalSectionGuard guard(lock);
    if (opened) return true;
    file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::Write);
    opened = file != nullptr;
    return opened;
}

void FileWriter::Close() {
    CriticalSectionGuard guard(lock);
    if (file != nullptr) {
        platform::CloseFileHandle(file);
        file = nullptr;
    }
}

std::size_t FileWriter::Write(const char* data, std::size_t size, std::size_t count) {
    CriticalSectionGuard guard(lock);
    if (file == nullptr) {
        file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::Write);
        if (file == nullptr) return 0;
        opened = true;
    }
    const std::size_t bytes = size * count;
    return platform::WriteFileHandle(file, data, bytes) ? bytes : 0;
}

}  // namespace CurlStream
