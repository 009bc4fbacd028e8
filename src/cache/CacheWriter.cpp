#include "cache/CacheWriter.h"

#include <atomic>

#include "cache/CacheDatabase.h"
#include "platform/Platform.h"

namespace CurlStream {

namespace {
std::atomic<std::size_t> memoryLimit{CacheWriter::kMemoryLimit};
}

void CacheWriter::SetMemoryLimitForTesting(std::size_t bytes) {
    memoryLimit = bytes != 0 ? bytes : kMemoryLimit;
}

CacheWriter::~CacheWriter() { ClearCopy(); }

bool CacheWriter::MayOpen(const std::string& path) { return !CacheDatabase::Instance().HoldsFile(path.c_str()); }

void CacheWriter::ClearCopy() {
    Release();
    if (spill != nullptr) {
        platform::CloseFileHandle(spill);
        spill = nullptr;
    }
    if (!spillPath.empty()) {
        platform::RemoveFile(spillPath.c_str());
        spillPath.clear();
    }
    copyDropped = false;
    copyLength = 0;
}

bool CacheWriter::FinishSpill() {
    if (spill == nullptr) return !spillPath.empty();
    bool flushed = platform::CloseFileHandle(spill);
    spill = nullptr;
    return flushed;
}

void CacheWriter::ReleaseSpill() {
    if (spill != nullptr) {
        platform::CloseFileHandle(spill);
        spill = nullptr;
    }
    spillPath.clear();
}

void CacheWriter::DropCopy() {
    ClearCopy();
    copyDropped = true;
}

bool CacheWriter::Spill(const char* data, std::size_t bytes) {
    if (spill == nullptr) {
        spillPath = CacheDatabase::Instance().NewTemporaryPath();
        if (spillPath.empty()) return false;
        spill = platform::OpenFileHandle(spillPath.c_str(), platform::FileAccess::Write);
        if (spill == nullptr) return false;
        // What was kept in memory goes first.
        std::size_t held = GetLength();
        if (held > 0 && !platform::WriteFileHandle(spill, GetData(), held)) return false;
        Release();
    }
    return platform::WriteFileHandle(spill, data, bytes);
}

void CacheWriter::KeepCopy(const char* data, std::size_t bytes) {
    if (copyDropped || bytes == 0) return;
    bool kept;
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
    if (CacheDatabase::Instance().IsEnabled()) KeepCopy(data, size * count);
    return FileWriter::Write(data, size, count);
}

}  // namespace CurlStream
