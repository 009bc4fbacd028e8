// The writing of a large download's cache copy into its temporary file on
// a thread of its own: the thread that receives the body copies each piece
// into one of kChunks buffers of kChunkBytes (Append), and hands a buffer
// over once it is full; the writing thread writes the buffers into the
// file in order. What is stored is thus exactly what the server sent (the
// bytes as libcurl handed them over, never read back from the destination,
// which someone else may write meanwhile), and the second write of every
// byte costs the receiving thread a memory copy, not a system call.
//
// A receiver that gets ahead of the disk waits for a buffer to come back:
// the copy holds at most kChunks * kChunkBytes of memory however large the
// body. A failed write ends the writing: the remaining buffers are handed
// back unwritten, Append reports it, and Finish returns false.
//
// States: idle -> (Reserve) reserved -> (Start) writing -> (Finish or
// Abandon) idle. One controlling thread (the receiver's) calls every
// member; the writing thread touches only the buffers handed to it, the
// file, and the atomics. The file stays the caller's and must stay open
// until Finish or Abandon returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Platform.h"
#include "system/thread/Thread.h"

namespace CurlStream {

class SpillWriter : private System::Thread::Thread {
public:
    static constexpr std::size_t kChunkBytes = 1024 * 1024;
    static constexpr int kChunks = 4;

    // Writing threads at once, in the whole process: beyond them a
    // download's copy is written on its receiving thread, so a host with
    // thousands of large downloads under way gets no extra thread (nor
    // buffers) for each.
    static constexpr int kMostAtOnce = 4;

    SpillWriter() = default;
    ~SpillWriter() override { Abandon(); }

    // Takes one of the kMostAtOnce places; false when all are taken. A
    // place is given back by Finish, Abandon or Unreserve.
    bool Reserve();
    void Unreserve();
    // With a place reserved: starts the thread writing into `to` at its
    // current position. False, with nothing started (the place still held),
    // when no thread, buffer or semaphore can be had.
    bool Start(platform::FileHandle to);
    bool IsStarted() const { return started; }
    // Copies the bytes into the buffers (waiting for one to come back when
    // all are full); false once a write has failed.
    bool Append(const char* data, std::size_t bytes);
    // Everything appended is written: waits for the thread to write the
    // rest and end. True when every byte was written.
    bool Finish();
    // Ends the thread without writing what is still buffered (a write under
    // way finishes first).
    void Abandon();

private:
    std::uint32_t Run() override;
    // Hands the buffer being filled to the thread (nothing for an empty
    // one); false when no buffer comes back (a failed wait).
    bool HandOver();
    bool TakeFreeChunk();
    void EndThread();

    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t length = 0;
    };
    bool reserved = false;
    bool started = false;
    platform::FileHandle file = nullptr;
    Chunk chunks[kChunks];
    int filling = -1;   // the receiver's buffer, or -1 for none taken
    int nextFill = 0;   // the buffer the receiver takes next
    int nextWrite = 0;  // the writing thread's next buffer
    // Counts of buffers free for the receiver and handed to the writer.
    platform::SemaphoreHandle freeChunks = nullptr;
    platform::SemaphoreHandle fullChunks = nullptr;
    std::atomic<bool> ending{false};
    std::atomic<bool> failed{false};
};

}  // namespace CurlStream
