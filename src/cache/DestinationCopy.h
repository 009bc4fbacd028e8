// The copy of a file that is still being written, made on a thread of its
// own while the writer goes on: the writer reports how many of the file's
// first bytes are final (Advance), and the thread copies them, by the
// kernel where it can (platform::CopyFileHandleRange), into another file at
// the same offsets. A large download's copy for the cache is thus made
// while the transfer runs, not after it, and no byte of it passes through
// user space.
//
// The thread wakes once every kStep bytes reported, copies what is final in
// pieces of at most kPiece, and ends when Finish has been called and the
// whole length is copied, or at Abandon. A failed piece ends the copy: the
// thread stops and Finish reports it.
//
// One controlling thread (the writer's) calls every member; the copying
// thread only reads the two handles and the shared counters. Both handles
// stay the caller's and must stay open until Finish or Abandon returns.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Platform.h"
#include "system/thread/Semaphore.h"
#include "system/thread/Thread.h"

namespace CurlStream {

class DestinationCopy : private System::Thread::Thread {
public:
    static constexpr std::int64_t kStep = 4 * 1024 * 1024;
    static constexpr std::int64_t kPiece = 16 * 1024 * 1024;

    // Copies made this way at once, in the whole process: beyond them a
    // download's copy is made after its transfer, so a host with thousands
    // of large downloads under way gets no thread (and no extra open file)
    // for each.
    static constexpr int kMostAtOnce = 4;

    DestinationCopy() = default;
    ~DestinationCopy() override { Abandon(); }

    // Takes one of the kMostAtOnce places; false when all are taken. A
    // place is given back by Finish, Abandon or Unreserve.
    bool Reserve();
    void Unreserve();
    // With a place reserved: starts the thread copying from `from` into
    // `to` (an empty file open for writing); final bytes so far: written.
    // False, with nothing started (the place still held), when no thread
    // can be had.
    bool Start(platform::FileHandle from, platform::FileHandle to, std::int64_t written);
    bool IsStarted() const { return started; }
    // The first `written` bytes of from are final (it only grows).
    void Advance(std::int64_t written);
    // The first `length` bytes of from are all there is: waits until they
    // are copied and the thread has ended. True when every one was.
    bool Finish(std::int64_t length);
    // Ends the thread without waiting for the copy to catch up (the piece
    // under way finishes first). What was copied is left as it is.
    void Abandon();

private:
    std::uint32_t Run() override;
    // Waits for the thread (asked to stop, or done) and gives its place back.
    void EndThread();

    bool reserved = false;
    bool started = false;
    std::int64_t reported = 0;  // the writer's: where the last wake was
    platform::FileHandle from = nullptr;
    platform::FileHandle to = nullptr;
    Semaphore wake;
    std::atomic<std::int64_t> final{0};
    std::atomic<bool> ending{false};
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> copied{0};
};

}  // namespace CurlStream
