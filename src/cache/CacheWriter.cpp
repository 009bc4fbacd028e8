/*
 * Sends each piece of a body to the destination and, while the cache database is enabled, appends
 * the same bytes to a copy. Write feeds KeepCopy, which uses the inherited memory buffer until the
 * limit and Spill from then on. A piece that cannot be kept drops the whole copy until ClearCopy,
 * yet the count returned stays the destination's. A spilled copy goes through FinishSpill before
 * ReleaseSpill, which forgets the path without removing the file.
 */
#include "cache/CacheWriter.h"

#include <atomic>

#include "cache/CacheDatabase.h"
#include "platform/Platform.h"

namespace CurlStream {

namespace {
std::atomic<std::size_t> memoryLimit{CacheWriter::kMemoryLimit};
}  // namespace

void CacheWriter::SetMemoryLimitForTesting(std::size_t bytes) {
    memoryLimit = bytes != 0 ? bytes : kMemoryLimit;
}

CacheWriter::~CacheWriter() { ClearCopy(); }

bool CacheWriter::MayOpen(const std::string& path) { return !CacheDatabase::Instance().HoldsFile(path.c_str()); }

void CacheWriter::RemoveSpill() {
    background.Abandon();
    if (spill != nullptr) {
        platform::CloseFileHandle(spill);
        spill = nullptr;
    }
    if (!spillPath.empty()) {
        platform::RemoveFile(spillPath.c_str());
        spillPath.clear();
    }
}

void CacheWriter::ClearCopy() {
    Release();
    RemoveSpill();
    copyDropped = false;
    copyLength = 0;
}

// Without an open handle the result says whether a finished spill exists: true on a repeated call,
// false while the copy is in memory.
bool CacheWriter::FinishSpill() {
    if (spill == nullptr) return !spillPath.empty();
    bool written = !background.IsStarted() || background.Finish();
    // The close stands left of && so that it also runs after a failed write.
    written = platform::CloseFileHandle(spill) && written;
    spill = nullptr;
    // A copy with a hole in it is no copy.
    if (!written) DropCopy();
    return written;
}

void CacheWriter::ReleaseSpill() {
    background.Abandon();
    if (spill != nullptr) {
        platform::CloseFileHandle(spill);
        spill = nullptr;
    }
    spillPath.clear();
}

void CacheWriter::DropCopy() {
    ClearCopy();
    // Set after ClearCopy, which resets the flag.
    copyDropped = true;
}

bool CacheWriter::Spill(const char* data, std::size_t bytes) {
    if (spill == nullptr) {
        spillPath = CacheDatabase::Instance().NewTemporaryPath();
        if (spillPath.empty()) return false;
        spill = platform::OpenFileHandle(spillPath.c_str(), platform::FileAccess::Write);
        if (spill == nullptr) return false;
        // Without a thread the receiving thread writes the file itself.
        if (background.Reserve() && !background.Start(spill)) background.Unreserve();
        // What was kept in memory goes first.
        const std::size_t held = GetLength();
        const bool wrote = held == 0 || (background.IsStarted() ? background.Append(GetData(), held)
                                                                 : platform::WriteFileHandle(spill, GetData(), held));
        // Released only once the held bytes are handed on, since GetData points into this buffer.
        Release();
        if (!wrote) return false;
    }
    return background.IsStarted() ? background.Append(data, bytes) : platform::WriteFileHandle(spill, data, bytes);
}

void CacheWriter::KeepCopy(const char* data, std::size_t bytes) {
    if (copyDropped || bytes == 0) return;
    bool kept;
    // With the limit at 4194304, 4194000 bytes held and 1000 arriving make 4195000, so the copy
    // spills. Later pieces follow it into the file although the buffer is empty again, which keeps
    // the bytes in order.
    if (spill == nullptr && GetLength() + bytes <= memoryLimit.load(std::memory_order_relaxed))
        kept = BufferWriter::Write(data, 1, bytes) == bytes;
    else
        kept = Spill(data, bytes);
    if (kept)
        copyLength += static_cast<std::int64_t>(bytes);
    else
        DropCopy();
}

std::size_t CacheWriter::Write(const char* data, std::size_t size, std::size_t count) {
    const std::size_t written = FileWriter::Write(data, size, count);
    // The copy is of the bytes as they arrived (a destination that failed
    // fails the transfer, and nothing is stored).
    if (CacheDatabase::Instance().IsEnabled()) KeepCopy(data, size * count);
    return written;
}

FileWriter::FileCopy CacheWriter::CopyFromFile(platform::FileHandle from, std::int64_t length) {
    if (!copyDropped) return FileCopy::NotTaken;
    return FileWriter::CopyFromFile(from, length);
}

}  // namespace CurlStream
