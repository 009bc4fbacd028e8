// One body file of the cache directory, read or written through the
// platform's file handles.
//
// Reading opens only a regular file (a FIFO, a device, a directory or, on
// POSIX, a symbolic link planted under a body's name counts as absent, and
// opening never blocks) and passes the body on in pieces of kCopyPiece
// bytes, so serving a body of any size costs bounded memory.
//
// Writing puts a complete file in place under its final name in one rename,
// so no reader ever sees a part of it.
//
// Used under the cache database's lock, on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "curlstream/CurlData.h"
#include "platform/Platform.h"

class CacheBodyFile {
public:
    static constexpr std::size_t kCopyPiece = 1024 * 1024;
    static constexpr std::size_t kWritePiece = 64 * 1024;

    CacheBodyFile() = default;
    ~CacheBodyFile() { Close(); }
    CacheBodyFile(const CacheBodyFile&) = delete;
    CacheBodyFile& operator=(const CacheBodyFile&) = delete;

    // Opens the regular file at path for reading; false when there is none.
    bool Open(const std::string& path);
    void Close();
    // The open file's size; -1 when none is open or it cannot be read.
    std::int64_t Size() const;
    // Passes exactly length bytes from the file's start to sink: file to
    // file into a destination file that takes such a copy
    // (FileWriter::CopyFromFile), else piece by piece. False when the file ends early, a read fails, memory for a piece
    // cannot be had, or the sink takes less than a piece: the sink may then
    // have received the first pieces.
    bool CopyTo(CurlStream::CurlData* sink, std::int64_t length);

    // Writes data into a new file at temporaryPath and renames it to path
    // (which must not be another row's file). False, with nothing left
    // behind, when a write, the close or the rename fails.
    static bool WriteInPlace(const std::string& temporaryPath, const std::string& path, const char* data,
                             std::size_t length);

private:
    platform::FileHandle file = nullptr;
};
