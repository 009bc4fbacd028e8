/*
 * Writes a body into a file that is opened only when the first bytes need it. Write first asks
 * Place where the body goes, then Allowed whether the path may be opened, and only then takes the
 * lock to open and write. Those two run outside code with the lock released. What they and the
 * file operations found is kept in flags until SetPath or Restart, so CloseChecked can report an
 * earlier failure at the end.
 */
#include "curlstream/FileWriter.h"

namespace CurlStream {

bool FileWriter::OpenLocked(bool append) {
    file = platform::OpenFileHandle(path.c_str(), append ? platform::FileAccess::Append : platform::FileAccess::Write);
    if (file == nullptr) {
        failed = true;
        return false;
    }
    // Stays true after a close, which keeps CreateIfUnwritten from truncating a body already
    // written.
    opened = true;
    // An append keeps the old content, so it does not count as a replacement.
    if (!append) replaced = true;
    // The length to cut back to if the appended body overruns its limit; -1 means there is nothing
    // to cut back to.
    appendBase = append ? platform::SizeOfFileHandle(file) : -1;
    return true;
}

void FileWriter::LimitAppend(std::int64_t bytes) {
    CriticalSectionGuard guard(lock);
    appendLimit = bytes;
}

bool FileWriter::Overran() {
    CriticalSectionGuard guard(lock);
    return overran;
}

std::int64_t FileWriter::Appended() {
    CriticalSectionGuard guard(lock);
    return appended;
}

std::int64_t FileWriter::Written() {
    CriticalSectionGuard guard(lock);
    return written;
}

void FileWriter::ForgetAppend() {
    appendLimit = -1;
    appendBase = -1;
    appended = 0;
    overran = false;
}

void FileWriter::SetPlacement(PlacementFunction function, void* context) {
    CriticalSectionGuard guard(lock);
    placementFunction = function;
    placementContext = context;
    placed = false;
}

bool FileWriter::WasRefused() {
    CriticalSectionGuard guard(lock);
    return placed && placement == Placement::Refuse;
}

FileWriter::Placement FileWriter::Place() {
    PlacementFunction function;
    void* context;
    {
        CriticalSectionGuard guard(lock);
        // Leaves placed false, so without a function WasRefused stays false too.
        if (placementFunction == nullptr) return Placement::Replace;
        if (placed) return placement;
        function = placementFunction;
        context = placementContext;
    }
    // Called without the lock because the function may call LimitAppend, which takes it.
    const Placement chosen = function(context);
    CriticalSectionGuard guard(lock);
    placed = true;
    placement = chosen;
    // No file is opened for a refused body, so this flag is what makes CloseChecked return false.
    // A discarded body leaves it alone and counts as success.
    if (chosen == Placement::Refuse) failed = true;
    return chosen;
}

void FileWriter::CloseLocked() {
    if (file == nullptr) return;
    if (!platform::CloseFileHandle(file)) failed = true;
    // Cleared even when the close failed, so the handle is not closed twice.
    file = nullptr;
    Closed();
}

void FileWriter::SetPath(const char* newPath) {
    CriticalSectionGuard guard(lock);
    // Must come before the resets: closing can set failed, which would otherwise be charged to the
    // new destination.
    CloseLocked();
    path = newPath != nullptr ? newPath : "";
    opened = false;
    failed = false;
    replaced = false;
    written = 0;
    ForgetAppend();
    placementFunction = nullptr;
    placementContext = nullptr;
    placed = false;
}

void FileWriter::Restart() {
    CriticalSectionGuard guard(lock);
    CloseLocked();
    opened = false;
    failed = false;
    // The placement function itself is kept and is asked again at the next first byte.
    placed = false;
    written = 0;
    ForgetAppend();
}

bool FileWriter::Allowed() {
    std::string target;
    {
        CriticalSectionGuard guard(lock);
        if (file != nullptr || opened) return true;
        // Copied under the lock, so MayOpen sees a stable string even if SetPath runs meanwhile.
        target = path;
    }
    if (MayOpen(target)) return true;
    CriticalSectionGuard guard(lock);
    failed = true;
    return false;
}

bool FileWriter::CreateIfUnwritten() {
    if (!Allowed()) return false;
    CriticalSectionGuard guard(lock);
    return opened || OpenLocked();
}

void FileWriter::Close() {
    CriticalSectionGuard guard(lock);
    CloseLocked();
}

bool FileWriter::CloseChecked() {
    CriticalSectionGuard guard(lock);
    CloseLocked();
    return !failed;
}

bool FileWriter::HasOpened() {
    CriticalSectionGuard guard(lock);
    return opened;
}

bool FileWriter::HasReplaced() {
    CriticalSectionGuard guard(lock);
    return replaced;
}

std::size_t FileWriter::Write(const char* data, std::size_t size, std::size_t count) {
    const std::size_t bytes = size * count;
    const Placement where = Place();
    if (where == Placement::Discard) return bytes;
    if (where == Placement::Refuse) return 0;
    if (!Allowed()) return 0;
    CriticalSectionGuard guard(lock);
    if (file == nullptr && !OpenLocked(where == Placement::Append)) return 0;
    // Checked before writing. With a limit of 100 and 90 bytes appended, a piece of 20 would make
    // 110, so the file is cut back to appendBase and the earlier 90 go as well.
    if (where == Placement::Append && appendLimit >= 0 &&
        appended + static_cast<std::int64_t>(bytes) > appendLimit) {
        // More than the part said it holds: none of it is kept.
        overran = true;
        failed = true;
        if (appendBase >= 0) platform::TruncateFileHandle(file, appendBase);
        return 0;
    }
    if (platform::WriteFileHandle(file, data, bytes)) {
        written += static_cast<std::int64_t>(bytes);
        if (where == Placement::Append) appended += static_cast<std::int64_t>(bytes);
        return bytes;
    }
    failed = true;
    return 0;
}

FileWriter::FileCopy FileWriter::CopyFromFile(platform::FileHandle from, std::int64_t length) {
    // Where the system has no kernel copy, the caller's own piece-by-piece
    // writes cost the same.
    if (from == nullptr || length < 0 || !platform::CopiesFilesInKernel() || Place() != Placement::Replace)
        return FileCopy::NotTaken;
    {
        CriticalSectionGuard guard(lock);
        if (file != nullptr || opened) return FileCopy::NotTaken;
    }
    if (!Allowed()) return FileCopy::Failed;
    CriticalSectionGuard guard(lock);
    // Looked at again because the lock was free during Allowed and another call may have opened
    // the file.
    if (file != nullptr || opened) return FileCopy::NotTaken;
    // If the copy is not taken after this, the file stays open and the caller's next Write
    // continues in it.
    if (!OpenLocked()) return FileCopy::Failed;
    // A pipe or a device takes the bytes as writes do (the copy writes at
    // offsets).
    if (!platform::IsRegularFileHandle(file)) return FileCopy::NotTaken;
    if (platform::CopyFileHandle(from, file, length)) {
        // A copy leaves the file's position unpromised: it is put after the
        // bytes copied, where the next Write belongs.
        if (platform::SeekFileHandle(file, length, SEEK_SET)) {
            written += length;
            return FileCopy::Copied;
        }
    }
    // The file remains opened, so another CopyFromFile answers NotTaken until SetPath or Restart.
    failed = true;
    return FileCopy::Failed;
}

}  // namespace CurlStream
