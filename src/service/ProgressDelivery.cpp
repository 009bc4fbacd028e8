#include "service/ProgressDelivery.h"

#include <new>

#include "platform/Immortal.h"
#include "service/AsyncServiceBase.h"

namespace Http {
namespace Base {

ProgressDelivery::Queue& ProgressDelivery::TheQueue() {
    // Never destroyed: a late message after static destruction still finds
    // a valid (empty) queue.
    static Immortal<Queue> queue;
    return queue.Get();
}

std::shared_ptr<ProgressChannel> ProgressDelivery::MakeChannel(const TransferOptions& options) {
    if (!options.progress.IsSet()) return nullptr;
    return std::make_shared<ProgressChannel>(options.progress.function, options.progress.userData,
                                             &ProgressDelivery::Post);
}

std::shared_ptr<DebugChannel> ProgressDelivery::MakeDebugChannel(const TransferOptions& options) {
    if (!options.debug.IsSet()) return nullptr;
    return std::make_shared<DebugChannel>(options.debug.function, options.debug.userData,
                                          options.debugBodies.set && options.debugBodies.value,
                                          options.debugCredentials.set && options.debugCredentials.value,
                                          &ProgressDelivery::Post);
}

void ProgressDelivery::PostReportMessage() {
    Queue& queue = TheQueue();
    if (queue.messageOutstanding.exchange(true)) return;
    // A message that cannot be posted (a full queue, no memory) is posted
    // by the next report; the end report travels with the completion.
    if (!platform::PostToThread(AsyncServiceBase::GetStartupThreadId(), ProgressMessage, 0,
                                static_cast<std::intptr_t>(ProgressMessage)))
        queue.messageOutstanding.store(false);
}

void ProgressDelivery::Post(const std::shared_ptr<PostedChannel>& channel, bool queue) {
    if (queue) {
        Queue& reports = TheQueue();
        CriticalSectionGuard guard(reports.lock);
        try {
            reports.channels.push_back(channel);
        } catch (const std::bad_alloc&) {
            // Without memory this report is left out; the channel stays
            // marked queued, and its end report still comes.
            return;
        }
    }
    PostReportMessage();
}

std::shared_ptr<PostedChannel> ProgressDelivery::TakeFirst() {
    Queue& queue = TheQueue();
    CriticalSectionGuard guard(queue.lock);
    if (queue.channels.empty()) return nullptr;
    std::shared_ptr<PostedChannel> channel;
    channel.swap(queue.channels.front());
    queue.channels.erase(queue.channels.begin());
    return channel;
}

void ProgressDelivery::DeliverAll() {
    Queue& queue = TheQueue();
    for (;;) {
        queue.messageOutstanding.store(true);
        std::shared_ptr<PostedChannel> channel = TakeFirst();
        if (!channel) {
            // Everything is out: the next report posts a message of its own;
            // one queued before the flag was cleared is taken here.
            queue.messageOutstanding.store(false);
            channel = TakeFirst();
            if (!channel) return;
        }
        // While the host's function runs, new reports post again.
        queue.messageOutstanding.store(false);
        channel->DeliverReport();
    }
}

void ProgressDelivery::Clear() {
    Queue& queue = TheQueue();
    std::vector<std::shared_ptr<PostedChannel>> taken;
    {
        CriticalSectionGuard guard(queue.lock);
        taken.swap(queue.channels);
    }
    queue.messageOutstanding.store(false);
}

}  // namespace Base
}  // namespace Http
