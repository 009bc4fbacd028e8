/*
 * Copies a growing file on a second thread, steered by shared counters and a semaphore. Reserve
 * must succeed before Start; Advance then publishes the final length and wakes Run now and then.
 * Finish or Abandon ends the thread and gives the place back.
 */
#include "cache/DestinationCopy.h"

namespace CurlStream {

namespace {
std::atomic<int> placesTaken{0};
}  // namespace

bool DestinationCopy::Reserve() {
    if (reserved) return true;
    int taken = placesTaken.load();
    do {
        if (taken >= kMostAtOnce) return false;
    } while (!placesTaken.compare_exchange_weak(taken, taken + 1));
    reserved = true;
    return true;
}

void DestinationCopy::Unreserve() {
    if (!reserved || started) return;
    reserved = false;
    placesTaken.fetch_sub(1);
}

bool DestinationCopy::Start(platform::FileHandle source, platform::FileHandle target, std::int64_t written) {
    if (!reserved || started || source == nullptr || target == nullptr || !wake.Create()) return false;
    from = source;
    to = target;
    final.store(written);
    reported = written;
    ending = false;
    failed = false;
    copied = 0;
    if (!Thread::Start()) {
        wake.Close();
        return false;
    }
    started = true;
    return true;
}

void DestinationCopy::Advance(std::int64_t written) {
    if (!started) return;
    final.store(written, std::memory_order_release);
    // Wakes are spaced by kStep: from 0, a report of 3 MiB wakes nobody, 5 MiB does, and the next
    // wake comes at 9 MiB.
    if (written - reported >= kStep) {
        reported = written;
        wake.Release();  // false at its maximum count: the thread is due to wake anyway
    }
}

bool DestinationCopy::Finish(std::int64_t length) {
    if (!started) return false;
    final.store(length, std::memory_order_release);
    ending.store(true, std::memory_order_release);
    wake.Release();
    Thread::Wait();
    const bool complete = !failed.load() && copied.load() == length;
    EndThread();
    return complete;
}

void DestinationCopy::Abandon() {
    if (started) {
        // Requested before the release, so the woken thread sees the stop when it tests its loop
        // condition.
        RequestStop();
        wake.Release();
    }
    EndThread();
}

void DestinationCopy::EndThread() {
    if (started) {
        Thread::Stop();
        wake.Close();
        started = false;
    }
    Unreserve();
}

std::uint32_t DestinationCopy::Run() {
    std::int64_t done = 0;
    while (!IsStopRequested()) {
        // Read ending before final: once the writer has said so, final is
        // the whole length.
        const bool last = ending.load(std::memory_order_acquire);
        const std::int64_t upTo = final.load(std::memory_order_acquire);
        // With 23 MiB final, pieces of 16 and 4 MiB are copied; the remaining 3 MiB wait for more
        // bytes or for ending.
        if (upTo > done && (last || upTo - done >= kStep)) {
            const std::int64_t piece = upTo - done < kPiece ? upTo - done : kPiece;
            if (!platform::CopyFileHandleRange(from, to, done, piece)) {
                failed = true;
                break;
            }
            done += piece;
            copied.store(done);
            continue;
        }
        if (last) break;
        wake.Wait();
    }
    return 0;
}

}  // namespace CurlStream
