#include "cache/CacheWriter.h"

#include <atomic>

#include "cache/CacheDatabase.h"
#include "platform/Platform.h"

namespace CurlStream {

namespace {
std::atomic<std::size_t> memoryLimit{CacheWriter::kMemoryLimit};
std::atomic<void (*)()> copyHook{nullptr};
}  // namespace

void CacheWriter::SetMemoryLimitForTesting(std::size_t bytes) {
    memoryLimit = bytes != 0 ? bytes : kMemoryLimit;
}

void CacheWriter::SetCopyHookForTesting(void (*hook)()) { copyHook = hook; }

CacheWriter::~CacheWriter() { ClearCopy(); }

bool CacheWriter::MayOpen(const std::string& path) { return !CacheDatabase::Instance().HoldsFile(path.c_str()); }

void CacheWriter::RemoveFollowFile() {
    if (follow != nullptr) platform::CloseFileHandle(follow);
    follow = nullptr;
    if (!followPath.empty()) platform::RemoveFile(followPath.c_str());
    followPath.clear();
}

void CacheWriter::CloseSource() {
    background.Abandon();
    RemoveFollowFile();
    if (source != nullptr) platform::CloseFileHandle(source);
    source = nullptr;
    closedKnown = false;
}

void CacheWriter::Closed() {
    if (source != nullptr) closedKnown = platform::VersionOfFileHandle(source, &closedVersion);
}

void CacheWriter::ClearCopy() {
    Release();
    CloseSource();
    if (heldDestination != nullptr) platform::CloseFileHandle(heldDestination);
    heldDestination = nullptr;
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

CacheWriter::Following CacheWriter::FollowDestination(std::size_t bytes) {
    source = OpenForReading();
    // Every byte of the copy so far, this write's included, is in the file.
    if (source == nullptr ||
        platform::SizeOfFileHandle(source) != copyLength + static_cast<std::int64_t>(bytes)) {
        CloseSource();
        return Following::No;
    }
    if (background.Reserve()) {
        followPath = CacheDatabase::Instance().NewTemporaryPath();
        follow = followPath.empty() ? nullptr : platform::OpenFileHandle(followPath.c_str(), platform::FileAccess::Write);
        if (follow == nullptr) {
            CloseSource();
            return Following::Failed;
        }
        // Without a thread the whole copy is made after the transfer, into
        // a file opened then.
        if (!background.Start(source, follow, copyLength)) {
            RemoveFollowFile();
            background.Unreserve();
        }
    }
    Release();
    return Following::Yes;
}

bool CacheWriter::FinishCopy() {
    if (source == nullptr) return HasCopy();
    // The destination holds exactly the bytes written, as the writer left
    // it, and holds them still once they are copied: another writer that
    // changed it meanwhile changed its length or its times.
    const platform::FileVersion before = closedVersion;
    platform::FileVersion after;
    bool copied = closedKnown && before.size == copyLength;
    if (copied) {
        if (void (*hook)() = copyHook.load()) hook();
        if (background.IsStarted()) {
            copied = background.Finish(copyLength);
            // The temporary file now holds the copy, as a spill does.
            spill = follow;
            follow = nullptr;
            spillPath.swap(followPath);
        } else {
            spillPath = CacheDatabase::Instance().NewTemporaryPath();
            spill = spillPath.empty() ? nullptr
                                      : platform::OpenFileHandle(spillPath.c_str(), platform::FileAccess::Write);
            copied = spill != nullptr && platform::CopyFileHandle(source, spill, copyLength);
        }
        copied = copied && platform::VersionOfFileHandle(source, &after) && after == before;
    }
    if (copied) {
        // Kept open until the writer lets go of the copy (ClearCopy), after
        // the cache has stored it; see heldDestination.
        heldDestination = source;
        source = nullptr;
    }
    CloseSource();
    if (!copied) DropCopy();
    return copied;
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

void CacheWriter::KeepCopy(const char* data, std::size_t bytes, bool destinationTook) {
    if (copyDropped || bytes == 0) return;
    bool kept;
    if (source != nullptr)
        kept = destinationTook;
    else if (spill == nullptr && GetLength() + bytes <= memoryLimit.load(std::memory_order_relaxed))
        kept = BufferWriter::Write(data, 1, bytes) == bytes;
    else if (spill == nullptr && destinationTook && platform::CopiesFilesInKernel()) {
        const Following following = FollowDestination(bytes);
        kept = following == Following::Yes || (following == Following::No && Spill(data, bytes));
    } else {
        kept = Spill(data, bytes);
    }
    if (kept) {
        copyLength += static_cast<std::int64_t>(bytes);
        background.Advance(copyLength);
    } else {
        DropCopy();
    }
}

std::size_t CacheWriter::Write(const char* data, std::size_t size, std::size_t count) {
    // The destination first: a copy that follows it counts on these bytes
    // being there.
    const std::size_t written = FileWriter::Write(data, size, count);
    if (CacheDatabase::Instance().IsEnabled()) KeepCopy(data, size * count, written == size * count);
    return written;
}

}  // namespace CurlStream
