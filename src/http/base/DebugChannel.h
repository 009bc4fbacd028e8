// The host's trace of one transfer (ZOPOPT_DEBUG_FUNCTION): what libcurl's
// debug function reports, piece by piece, with credentials redacted unless
// the host asked for them (headers/TraceRedaction) and body bytes only when
// it asked for those (ZOPOPT_DEBUG_BODIES).
//
// Two ways to the host, as for the progress function (ProgressChannel):
//   direct     (no poster) the synchronous calls: the host's function runs
//              on the transfer's own thread, inside libcurl's debug call.
//   posted     asynchronous requests and downloads: Observe copies each
//              piece into the channel's queue and hands the channel to the
//              poster (ProgressDelivery) when it was not queued already;
//              on the start-up thread DeliverReport runs the host's function
//              for every piece queued, oldest first. The completion calls
//              DeliverEnd just before the end progress call and its own
//              function: what is still queued, then the channel closes.
//
// The queue holds at most kQueueBound bytes: a piece that does not fit is
// left out and counted, and the next piece queued (or the end) is preceded
// by a text line that says how many bytes were left out. A piece that
// cannot be copied for want of memory counts as left out too.
//
// A closed channel calls nobody: Close (a cancellation, a record destroyed
// undelivered) and DeliverEnd close it. Each piece is taken under the lock
// and delivered with it left, so a delivery that had begun may still run
// while another thread closes the channel, as with progress reports.
//
// Threads: Observe on the transfer's thread; DeliverReport and DeliverEnd on
// the start-up thread; Close from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/base/PostedChannel.h"
#include "system/thread/CriticalSection.h"
#include "zophttp.h"

namespace Http {
namespace Base {

class DebugChannel : public PostedChannel, public std::enable_shared_from_this<DebugChannel> {
public:
    static constexpr std::size_t kQueueBound = ZOPHTTP_DEBUG_QUEUE_BOUND;

    DebugChannel(ZopDebugCallback function, void* userData, bool bodies, bool credentials, Poster poster);
    DebugChannel(const DebugChannel&) = delete;
    DebugChannel& operator=(const DebugChannel&) = delete;

    // Whether pieces of that kind (ZOPHTTP_DEBUG_*) go to the host.
    bool Wants(int kind) const;
    // Transfer thread, from libcurl's debug function: one piece. Never throws.
    void Observe(int kind, const char* data, std::size_t size);
    // Start-up thread: every piece queued, if the channel is open.
    void DeliverReport() override;
    // Start-up thread: what is still queued, if the channel is open; closes it.
    void DeliverEnd();
    // Any thread: no call of the host's function begins after this returns.
    void Close();

private:
    struct Piece {
        int kind;
        std::string bytes;
    };
    void Call(int kind, const char* data, std::size_t size);
    // The note of what was left out, queued ahead of what comes next.
    void QueueLeftOutNote() REQUIRES(lock);
    // The oldest queued piece, moved out; false when none is left or the
    // channel is closed.
    bool TakeNext(Piece& piece);

    const ZopDebugCallback function;
    void* const userData;
    const bool bodies;
    const bool credentials;
    const Poster poster;

    CriticalSection lock;
    // Queued pieces from index `next` on; emptied once all are taken.
    std::vector<Piece> pieces GUARDED_BY(lock);
    std::size_t next GUARDED_BY(lock) = 0;
    std::size_t queuedBytes GUARDED_BY(lock) = 0;
    std::uint64_t leftOut GUARDED_BY(lock) = 0;
    bool queued GUARDED_BY(lock) = false;
    bool closed GUARDED_BY(lock) = false;
};

}  // namespace Base
}  // namespace Http
