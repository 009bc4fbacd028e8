#include "curlstream/FileWriter.h"

#include "platform/Platform.h"

namespace CurlStream {

void FileWriter::SetPath(const char* newPath) { path = newPath != nullptr ? newPath : ""; }

void FileWriter::Close() {
    CriticalSectionGuard guard(lock);
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

std::size_t FileWriter::Write(const char* data, std::size_t size, std::size_t count) {
    CriticalSectionGuard guard(lock);
    if (file == nullptr) file = platform::OpenFile(path.c_str(), "wb");
    if (file == nullptr) return 0;
    return std::fwrite(data, size, count, file) * size;
}

}  // namespace CurlStream
