// A host function of one asynchronous transfer whose calls wait for the
// start-up thread: the progress function (ProgressChannel) and the trace
// (DebugChannel). The transfer's thread hands the channel to its poster (the
// service layer's ProgressDelivery), which queues it and posts one thread
// message; on the start-up thread the delivery runs DeliverReport of each
// channel queued.
//
// Threads: the poster from the transfer's thread; DeliverReport on the
// start-up thread only. A channel is shared (std::shared_ptr) by its
// request record, its response and the delivery queue.
#pragma once

#include <memory>

namespace Http {
namespace Base {

class PostedChannel {
public:
    // Queues the channel for the start-up thread (queue true), or only
    // makes sure a message is on its way for what is queued (false).
    using Poster = void (*)(const std::shared_ptr<PostedChannel>& channel, bool queue);

    virtual ~PostedChannel() = default;
    // Start-up thread: runs the host's function for what the channel holds,
    // if it is open, with no library lock held.
    virtual void DeliverReport() = 0;
};

}  // namespace Base
}  // namespace Http
