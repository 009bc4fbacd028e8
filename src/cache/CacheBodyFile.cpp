/*
 * Holds one read handle for a stored body and copies it to a sink, and separately writes new
 * bodies to disk. A reader calls Open, may compare Size with its record, then calls CopyTo, which
 * rewinds first and so can be repeated. WriteInPlace is static and uses a handle of its own,
 * leaving the member alone.
 */
#include "cache/CacheBodyFile.h"

#include <cstdio>
#include <memory>
#include <new>

#include "curlstream/FileWriter.h"
#include "platform/Faults.h"

bool CacheBodyFile::Open(const std::string& path) {
    // Reopening drops the earlier handle first, so a failed Open leaves no file open.
    Close();
    file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::ReadRegular);
    return file != nullptr;
}

void CacheBodyFile::Close() {
    if (file != nullptr) platform::CloseFileHandle(file);
    file = nullptr;
}

std::int64_t CacheBodyFile::Size() const { return file != nullptr ? platform::SizeOfFileHandle(file) : -1; }

bool CacheBodyFile::CopyTo(CurlStream::CurlData* sink, std::int64_t length) {
    if (file == nullptr || sink == nullptr || length < 0 || !platform::SeekFileHandle(file, 0, SEEK_SET))
        return false;
    // A destination file takes the stored body file to file, by the kernel
    // where the system can: no pass through user space for a large answer.
    if (auto* writer = dynamic_cast<CurlStream::FileWriter*>(sink)) {
        const CurlStream::FileWriter::FileCopy copied = writer->CopyFromFile(file, length);
        // NotTaken falls through to the loop, which does not seek again and so relies on the file
        // still being at its start.
        if (copied != CurlStream::FileWriter::FileCopy::NotTaken) return copied == CurlStream::FileWriter::FileCopy::Copied;
    }
    // Never larger than the body: 2,621,440 bytes go as two pieces of 1,048,576 and one of
    // 524,288.
    const std::size_t pieceSize =
        static_cast<std::uint64_t>(length) < kCopyPiece ? static_cast<std::size_t>(length) : kCopyPiece;
    if (pieceSize == 0) return true;
    if (platform::FaultFires(platform::FaultPoint::Allocation)) return false;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[pieceSize]);
    if (!piece) return false;
    for (std::int64_t left = length; left > 0;) {
        const std::size_t wanted =
            static_cast<std::uint64_t>(left) < pieceSize ? static_cast<std::size_t>(left) : pieceSize;
        if (platform::ReadFileHandle(file, piece.get(), wanted) != wanted) return false;
        if (sink->Write(piece.get(), 1, wanted) != wanted) return false;
        left -= static_cast<std::int64_t>(wanted);
    }
    return true;
}

bool CacheBodyFile::WriteInPlace(const std::string& temporaryPath, const std::string& path, const char* data,
                                 std::size_t length) {
    platform::FileHandle out = platform::OpenFileHandle(temporaryPath.c_str(), platform::FileAccess::Write);
    if (out == nullptr) return false;
    bool written = true;
    // For 150,000 bytes the pieces are 65,536, 65,536 and 18,928; a failed piece ends the loop.
    for (std::size_t offset = 0; written && offset < length; offset += kWritePiece) {
        const std::size_t piece = length - offset < kWritePiece ? length - offset : kWritePiece;
        written = platform::WriteFileHandle(out, data + offset, piece);
    }
    // Closing reports what the system could not write in the end.
    if (!platform::CloseFileHandle(out)) written = false;
    if (written && platform::RenameFileOver(temporaryPath.c_str(), path.c_str())) return true;
    // Reached when a write, the close or the rename failed.
    platform::RemoveFile(temporaryPath.c_str());
    return false;
}
