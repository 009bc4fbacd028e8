// Whole files for tests, through the platform layer (UTF-8 paths on both
// builds). Header-only, so every test program can use it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace testsupport {

// The file's bytes; none when it cannot be opened or read.
inline std::optional<std::string> ReadFileBytes(const std::string& path) {
    std::FILE* file = platform::OpenFile(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return bytes;
}

// Makes bytes the whole file; false when it cannot be written.
inline bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace testsupport
