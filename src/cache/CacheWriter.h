// The body sink of a download: writes the body into the destination file
// and, while the response cache is in use, keeps what the cache needs to
// store a copy of it.
//
// The copy is held in memory up to kMemoryLimit. Past that, when the
// destination is a regular file and the system copies files in the kernel
// (platform::CopiesFilesInKernel; not on Windows, where a copy made after
// the transfer would pass every byte through user space again, which costs
// more than a spill), the copy follows the destination: the writer holds a
// second handle on the file it writes (not on whatever the path names
// later) and keeps nothing else. A thread of its own (DestinationCopy)
// copies the destination's bytes through that handle, by the kernel, into
// a temporary file of the cache directory while the transfer goes on, and
// FinishCopy, after the transfer, waits for it to copy the rest; where no
// such thread can be had, FinishCopy copies the whole file
// (platform::CopyFileHandle). Either way no byte is written twice from
// user space, and the copy costs the transfer little more than its last
// piece. A destination renamed or replaced meanwhile does
// not matter (the copy is of the file written); one whose length or times
// changed after the writer closed it (another writer) is not copied.
// Otherwise (a pipe, a device, a destination that cannot be read, Windows)
// the copy moves to a temporary file in the cache directory and grows there
// as the bytes arrive (a spill). Either way a large download costs bounded
// memory (a 32-bit host would otherwise run out of address space). If the
// copy cannot be kept (no memory, no disk, a destination that failed) it is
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

#include "cache/DestinationCopy.h"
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
    // Whether a complete copy of what was written is kept, in memory, in the
    // temporary file, or in the destination.
    bool HasCopy() const { return !copyDropped; }
    // Whether the copy follows the destination and FinishCopy has yet to
    // make it.
    bool FollowsDestination() const { return source != nullptr; }
    // For a copy that follows the destination (after the transfer, the
    // destination closed): the destination's bytes copied through the
    // handle held since the transfer into a temporary file of the cache
    // directory, which then holds the copy as a spill does. False, with the
    // copy dropped and no temporary file left, when the destination was not
    // closed, that file cannot be had or written, or the destination no
    // longer holds exactly the bytes written: its length differs from the
    // count written, or its length or times changed after the writer closed
    // it, before the copy or during it (another writer, or the file losing
    // its name).
    // A copy that does not follow the destination: HasCopy.
    bool FinishCopy();
    // For a copy that follows the destination, before the destination is
    // closed: notes its state as the transfer left it, which FinishCopy
    // then compares (as when the writer closes it). The cache stores such
    // a copy before the destination is closed: on ext4 the first close of
    // a file truncated and written again starts writing all of it to disk,
    // and the database's commit, had it come later, would wait for that.
    void NoteTransferEnded() { Closed(); }
    // The temporary file holding the copy, or empty while it is in memory
    // or follows the destination.
    const std::string& SpillPath() const { return spillPath; }
    // Closes the temporary file so it can be renamed; false when the system
    // reports a failed close (the copy is then not usable).
    bool FinishSpill();
    // Hands the temporary file over to the cache (which renames it into
    // place); the writer no longer removes it.
    void ReleaseSpill();
    // Bytes in the copy, wherever it is.
    std::int64_t CopyLength() const { return copyLength; }

    void Close() override { FileWriter::Close(); }
    std::int64_t GetSize() override { return copyLength; }
    std::size_t Write(const char* data, std::size_t size, std::size_t count) override;

    // For tests: the memory limit before the copy moves to a file.
    static void SetMemoryLimitForTesting(std::size_t bytes);
    // For tests: called by FinishCopy once it has noted the destination's
    // state and before it copies (null: none), so a test can change the
    // destination there.
    static void SetCopyHookForTesting(void (*hook)());

protected:
    // A download never writes into the cache's own directory: a destination
    // there (under any spelling, or a link to one of its files) would
    // destroy the database or a body for good.
    bool MayOpen(const std::string& path) override;
    // Notes the state of a destination the copy follows, as the transfer
    // left it.
    void Closed() override;

private:
    // destinationTook: whether the destination took these bytes.
    void KeepCopy(const char* data, std::size_t bytes, bool destinationTook);
    // Past the memory limit: holds the destination for reading when it is a
    // regular file holding every byte so far, gives up the memory part and
    // starts the thread that copies it as it grows, where one of their
    // places is free. No: the copy cannot follow this destination (it
    // spills instead). Failed: the copy's own file cannot be had (the copy
    // is dropped).
    enum class Following { Yes, No, Failed };
    Following FollowDestination(std::size_t bytes);
    bool Spill(const char* data, std::size_t bytes);
    // Closes and removes the temporary file the thread copies into.
    void RemoveFollowFile();
    // Ends that thread, then lets go of the destination and of the
    // temporary file it was copied into (removed).
    void CloseSource();

    bool copyDropped = false;
    std::int64_t copyLength = 0;
    std::string spillPath;
    platform::FileHandle spill = nullptr;
    // The destination, for reading, while the copy follows it, and its
    // state when the writer closed it (once closedKnown).
    platform::FileHandle source = nullptr;
    platform::FileVersion closedVersion;
    bool closedKnown = false;
    // While the copy follows the destination: the temporary file the
    // thread copies it into, which becomes the spill once FinishCopy has
    // it complete.
    DestinationCopy background;
    // The destination's reading handle once FinishCopy made the copy, held
    // until ClearCopy so that it is not the close that starts writing the
    // file to disk before the cache has stored the copy.
    platform::FileHandle heldDestination = nullptr;
    std::string followPath;
    platform::FileHandle follow = nullptr;
};

}  // namespace CurlStream
