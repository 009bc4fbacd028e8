// Progress reports and trace pieces of asynchronous requests and downloads,
// on their way to the host's start-up thread.
//
// A transfer's thread queues its channel (Post: a ProgressChannel or a
// DebugChannel, each a PostedChannel) and posts the thread message
// ProgressMessage (ZOPHTTP_PROGRESS_MESSAGE: no window, wParam 0, lParam =
// the message as a tag) unless one is outstanding; the completion hook
// (AsyncServiceBase::HookProc) sees it on the start-up thread and calls
// DeliverAll, which runs each queued report, oldest first, with no library
// lock held. As with completions, one message serves a burst: the flag is
// cleared once the queue is empty (and looked at once more), and while each
// host function runs, so a function that runs a message loop of its own
// still receives later reports.
//
// A channel is queued at most once at a time (the channel keeps the flag),
// so the queue holds at most two entries per running transfer (its progress
// and its trace); a progress channel queues at most every
// ProgressChannel::kInterval, a trace channel whenever a piece finds it
// unqueued (its pieces wait in the channel itself).
//
// Threads: Post from any transfer thread; DeliverAll on the start-up thread;
// Clear at shutdown, once the hook is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>
#include <memory>

#include "http/base/DebugChannel.h"
#include "http/base/PostedChannel.h"
#include "http/base/ProgressChannel.h"
#include "http/base/TransferOptions.h"
#include "system/thread/CriticalSection.h"
#include "zophttp.h"

namespace Http {
namespace Base {

class ProgressDelivery {
public:
    static constexpr std::uint32_t ProgressMessage = ZOPHTTP_PROGRESS_MESSAGE;

    // A channel posted through this queue for the host's progress function
    // of these options; null when they set none. Throws std::bad_alloc.
    static std::shared_ptr<ProgressChannel> MakeChannel(const TransferOptions& options);
    // The same for the host's trace (ZOPOPT_DEBUG_FUNCTION).
    static std::shared_ptr<DebugChannel> MakeDebugChannel(const TransferOptions& options);
    // The channels' poster (see PostedChannel::Poster).
    static void Post(const std::shared_ptr<PostedChannel>& channel, bool queue);
    // Runs every queued report and trace. Start-up thread only.
    static void DeliverAll();
    // Drops whatever is queued (its channels are closed by then).
    static void Clear();

private:
    // A vector, which holds no memory while empty: an unloaded library
    // leaves none behind.
    struct Queue {
        CriticalSection lock;
        std::vector<std::shared_ptr<PostedChannel>> channels GUARDED_BY(lock);
        std::atomic<bool> messageOutstanding{false};
    };
    static Queue& TheQueue();
    static std::shared_ptr<PostedChannel> TakeFirst();
    static void PostReportMessage();
};

}  // namespace Base
}  // namespace Http
