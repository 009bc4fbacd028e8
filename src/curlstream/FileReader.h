// A body read from a file named by a UTF-8 path, opened when first needed
// (a handle of the system, platform::OpenFileHandle: bytes as they are on
// disk) and closed by Close, after which it opens again from the file's
// beginning. Read and GetSize run entirely under the stream's own
// lock, the opening included, so two threads never race on one stream; the
// path is set under it too.
#pragma once

#include <string>

#include "curlstream/CurlData.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"

namespace CurlStream {

class FileReader : public virtual CurlData {
public:
    FileReader() = default;
    ~FileReader() override { FileReader::Close(); }

    // Null empties the path. An open file stays open; the path takes effect
    // at the next opening, after Close.
    void SetPath(const char* path);
    void Close() override;
    // The whole file's size (0 when it cannot be opened); the read position
    // is left where it was.
    std::int64_t GetSize() override;
    // Positions the open (or newly opened) file; a file that cannot be
    // opened or positioned cannot be rewound.
    int Seek(std::int64_t offset, int origin) override;
    // Whole elements read; 0 at the end, for a missing file or a null buffer.
    std::size_t Read(char* buffer, std::size_t size, std::size_t count) override;

private:
    void OpenWhenNeeded() REQUIRES(lock);

    platform::FileHandle file GUARDED_BY(lock) = nullptr;
    std::string path GUARDED_BY(lock);
    CriticalSection lock;
};

}  // namespace CurlStream
