/*
 * Passes appended bytes through a ring of buffers to a second thread that writes them to a file.
 * Append fills a buffer and HandOver raises fullChunks; Run waits for that count, writes the
 * buffer and raises freeChunks, for which TakeFreeChunk waits. Both sides walk the ring in the
 * same order by an index of their own, so the buffers need no lock. Reserve comes before Start,
 * and Finish and Abandon both end in EndThread.
 */
#include "cache/SpillWriter.h"

#include <cstring>
#include <new>

namespace CurlStream {

namespace {
std::atomic<int> placesTaken{0};
}  // namespace

bool SpillWriter::Reserve() {
    if (reserved) return true;
    int taken = placesTaken.load();
    // A failed exchange reloads taken, so the limit is tested afresh: when two threads both read
    // 3, one makes it 4 and the other then sees 4 and gets false.
    do {
        if (taken >= kMostAtOnce) return false;
    } while (!placesTaken.compare_exchange_weak(taken, taken + 1));
    reserved = true;
    return true;
}

void SpillWriter::Unreserve() {
    if (!reserved || started) return;
    reserved = false;
    placesTaken.fetch_sub(1);
}

bool SpillWriter::Start(platform::FileHandle to) {
    if (!reserved || started || to == nullptr) return false;
    for (Chunk& chunk : chunks) {
        // Buffers left from a Start that ran out of memory here are used again by the next one.
        if (!chunk.bytes) chunk.bytes.reset(new (std::nothrow) char[kChunkBytes]);
        if (!chunk.bytes) return false;
        chunk.length = 0;
    }
    freeChunks = platform::NewSemaphore(kChunks, kChunks);
    // One more than the buffers: the count that ends the thread.
    fullChunks = platform::NewSemaphore(0, kChunks + 1);
    file = to;
    filling = -1;
    nextFill = 0;
    nextWrite = 0;
    ending = false;
    failed = false;
    if (freeChunks == nullptr || fullChunks == nullptr || !Thread::Start()) {
        EndThread();
        return false;
    }
    started = true;
    return true;
}

bool SpillWriter::TakeFreeChunk() {
    if (platform::WaitForSemaphore(freeChunks, platform::kInfinite) != platform::kWaitObject0) return false;
    filling = nextFill;
    nextFill = (nextFill + 1) % kChunks;
    chunks[filling].length = 0;
    return true;
}

bool SpillWriter::HandOver() {
    if (filling < 0 || chunks[filling].length == 0) return true;
    filling = -1;
    return platform::ReleaseSemaphore(fullChunks, 1);
}

bool SpillWriter::Append(const char* data, std::size_t bytes) {
    if (!started || failed.load(std::memory_order_relaxed)) return false;
    while (bytes > 0) {
        // Taken only when there are bytes to put in it, so a taken buffer never stays empty.
        // HandOver would not pass on an empty one, and Finish would wait forever for its count.
        if (filling < 0 && !TakeFreeChunk()) return false;
        Chunk& chunk = chunks[filling];
        const std::size_t room = kChunkBytes - chunk.length;
        const std::size_t piece = bytes < room ? bytes : room;
        std::memcpy(chunk.bytes.get() + chunk.length, data, piece);
        chunk.length += piece;
        data += piece;
        bytes -= piece;
        // With no buffer begun, 2.5 MiB hand over two full ones and leave half of a third for the
        // next call or Finish.
        if (chunk.length == kChunkBytes && !HandOver()) return false;
    }
    return !failed.load(std::memory_order_relaxed);
}

bool SpillWriter::Finish() {
    if (!started) return false;
    bool handed = HandOver();
    // Every buffer back means every one handed over was written.
    for (int i = 0; i < kChunks && handed; ++i)
        handed = platform::WaitForSemaphore(freeChunks, platform::kInfinite) == platform::kWaitObject0;
    const bool complete = handed && !failed.load();
    EndThread();
    return complete;
}

void SpillWriter::Abandon() { EndThread(); }

void SpillWriter::EndThread() {
    if (started) {
        // Set before the count is raised: the thread woken by that count must see it, or it would
        // take a buffer nobody handed over.
        ending.store(true, std::memory_order_release);
        platform::ReleaseSemaphore(fullChunks, 1);
        Thread::Stop();
        started = false;
    }
    if (freeChunks != nullptr) platform::CloseSemaphore(freeChunks);
    if (fullChunks != nullptr) platform::CloseSemaphore(fullChunks);
    freeChunks = nullptr;
    fullChunks = nullptr;
    for (Chunk& chunk : chunks) chunk.bytes.reset();
    filling = -1;
    file = nullptr;
    Unreserve();
}

std::uint32_t SpillWriter::Run() {
    for (;;) {
        if (platform::WaitForSemaphore(fullChunks, platform::kInfinite) != platform::kWaitObject0) {
            failed = true;
            return 0;
        }
        // Abandon's count: the buffers still queued stay unwritten. Finish
        // has waited for all of them before it gives that count.
        if (ending.load(std::memory_order_acquire)) return 0;
        Chunk& chunk = chunks[nextWrite];
        nextWrite = (nextWrite + 1) % kChunks;
        if (!failed.load(std::memory_order_relaxed) && !platform::WriteFileHandle(file, chunk.bytes.get(), chunk.length))
            failed = true;
        // Given back even when the write failed or was skipped, as the receiver may be blocked
        // waiting for this count.
        platform::ReleaseSemaphore(freeChunks, 1);
    }
}

}  // namespace CurlStream
