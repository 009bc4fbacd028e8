// The body sink of a download: writes the body into the destination file
// and, while the response cache is in use, keeps what the cache needs to
// store a copy of it.
//
// The copy is made of the bytes libcurl hands over, never read back from
// the destination (which someone else may write meanwhile): what the cache
// stores is what the server sent. It is held in memory up to kMemoryLimit;
// past that it moves to a temporary file in the cache directory and grows
// there as the bytes arrive (a spill), written by a thread of its own
// (SpillWriter) where one of its places is free, so the receiving thread
// pays a memory copy rather than a second write, and on the receiving
// thread otherwise. Either way a large download costs bounded memory (a
// 32-bit host would otherwise run out of address space). If the copy
// cannot be kept (no memory, no disk, a destination that failed) it is
// dropped and the answer is simply not cached: the destination file, and
// what libcurl is told, depend on the destination alone.
//
// The question whether the cache is in use is asked at every write: a cache
// directory set in the middle of a download starts the copy there (the
// download's Finish then leaves the cache alone).
//
// One transfer at a time, on the thread that performs the download.
#pragma once

#include <string>

#include "cache/SpillWriter.h"
#include "curlstream/BufferWriter.h"
#include "curlstream/FileWriter.h"
#include "platform/Platform.h"

namespace CurlStream {

class CacheWriter : public FileWriter, public BufferWriter {
public:
    static constexpr std::size_t kMemoryLimit = 4 * 1024 * 1024;

    CacheWriter() = default;
    ~CacheWriter() override;

    // Empties the copy (the memory part, and a temporary file it moved to).
    void ClearCopy();
    // Keeps no copy until the next ClearCopy: for bytes that come from the
    // cache itself.
    void DropCopy();
    // Whether a complete copy of what was written is kept, in memory or in
    // the temporary file.
    bool HasCopy() const { return !copyDropped; }
    // The temporary file holding the copy, or empty while it is in memory.
    const std::string& SpillPath() const { return spillPath; }
    // Writes what is still buffered and closes the temporary file so it can
    // be renamed; false when a write failed or the system reports a failed
    // close (the copy is then not usable).
    bool FinishSpill();
    // Hands the temporary file over to the cache (which renames it into
    // place); the writer no longer removes it.
    void ReleaseSpill();
    // Bytes in the copy, wherever it is.
    std::int64_t CopyLength() const { return copyLength; }
    // A file copied into the destination bypasses Write, so only while no
    // copy is kept (bytes from the cache itself) is it taken that way.
    FileCopy CopyFromFile(platform::FileHandle from, std::int64_t length) override;

    void Close() override { FileWriter::Close(); }
    std::int64_t GetSize() override { return copyLength; }
    std::size_t Write(const char* data, std::size_t size, std::size_t count) override;

    // For tests: the memory limit before the copy moves to a file.
    static void SetMemoryLimitForTesting(std::size_t bytes);

protected:
    // A download never writes into the cache's own directory: a destination
    // there (under any spelling, or a link to one of its files) would
    // destroy the database or a body for good.
    bool MayOpen(const std::string& path) override;

private:
    void KeepCopy(const char* data, std::size_t bytes);
    bool Spill(const char* data, std::size_t bytes);
    // Closes and removes the temporary file, its writing thread ended.
    void RemoveSpill();

    bool copyDropped = false;
    std::int64_t copyLength = 0;
    std::string spillPath;
    platform::FileHandle spill = nullptr;
    // Writes the spill on a thread of its own, once started.
    SpillWriter background;
};

}  // namespace CurlStream
