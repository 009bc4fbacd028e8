// A body written to a file named by a UTF-8 path. The file is created (or
// truncated) by the first Write, so a writer never written creates nothing;
// after Close the next Write starts the file over. Write runs entirely under
// the stream's own lock, the opening included.
#pragma once

#include <string>

#include "curlstream/CurlData.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"

namespace CurlStream {

class FileWriter : public virtual CurlData {
public:
    FileWriter() = default;
    ~FileWriter() override { FileWriter::Close(); }

    void SetPath(const char* path);
    void Close() override;
    // Creates (or truncates) the file if no Write has opened it since
    // SetPath, so that an empty body leaves an empty file. False when it
    // cannot be created.
    bool CreateIfUnwritten();
    // Bytes written; 0 when the file cannot be opened (libcurl then aborts).
    std::size_t Write(const char* data, std::size_t size, std::size_t count) override;

private:
    platform::FileHandle file = nullptr;
    std::string path;
    bool opened = false;  // since SetPath
    CriticalSection lock;
};

}  // namespace CurlStream
