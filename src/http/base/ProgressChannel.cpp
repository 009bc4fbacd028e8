/*
 * Thins out a transfer's progress figures and passes them to the host's function, directly or
 * through the poster. Observe filters and then calls or queues; End sends or stores the totals.
 * The lock covers the flags and stored values and is released before the host or the poster runs,
 * so a host function that calls Close does not block on it.
 */
#include "http/base/ProgressChannel.h"

namespace Http {
namespace Base {

constexpr std::chrono::milliseconds ProgressChannel::kInterval;

ProgressChannel::ProgressChannel(ZopProgressCallback function, void* userData, Poster poster)
    : function(function), userData(userData), poster(poster) {}

bool ProgressChannel::Call(const ProgressValues& values) {
    if (function(userData, values.downNow, values.downTotal, values.upNow, values.upTotal) == 0) return false;
    cancelRequested.store(true);
    CriticalSectionGuard guard(lock);
    closed = true;
    return true;
}

bool ProgressChannel::Observe(const ProgressValues& values) {
    // A non-zero return from a posted report reaches libcurl here, at the next Observe. Close
    // alone does not set this flag.
    if (cancelRequested.load()) return true;
    // Nothing moved: nothing to tell (libcurl calls at least once a second).
    if (values == lastValues) return false;
    const auto now = std::chrono::steady_clock::now();
    // Values held back are not kept in lastValues: after a report at 0 ms, a change seen at 60 ms
    // is skipped but reported if seen again at 110 ms.
    if (reported && now - lastReport < kInterval) return false;
    reported = true;
    lastReport = now;
    lastValues = values;
    if (poster == nullptr) {
        {
            CriticalSectionGuard guard(lock);
            if (closed) return false;
        }
        return Call(values);
    }
    bool queue;
    {
        CriticalSectionGuard guard(lock);
        if (closed) return false;
        queuedValues = values;
        // A report still waiting for delivery carries these values instead.
        queue = !queued;
        queued = true;
    }
    poster(shared_from_this(), queue);
    return false;
}

void ProgressChannel::End(const ProgressValues& values) {
    if (poster == nullptr) {
        {
            CriticalSectionGuard guard(lock);
            if (closed) return;
            closed = true;
        }
        // The transfer has ended: a non-zero return changes nothing.
        function(userData, values.downNow, values.downTotal, values.upNow, values.upTotal);
        return;
    }
    CriticalSectionGuard guard(lock);
    endValues = values;
    ended = true;
}

void ProgressChannel::DeliverReport() {
    ProgressValues values;
    {
        CriticalSectionGuard guard(lock);
        if (!queued) return;
        // Cleared before the host runs, so an Observe during that call can queue the next report.
        queued = false;
        if (closed) return;
        values = queuedValues;
    }
    Call(values);
}

void ProgressChannel::DeliverEnd() {
    ProgressValues values;
    {
        CriticalSectionGuard guard(lock);
        const bool open = !closed && ended;
        // Closes even when End never ran, so a report still queued finds the channel closed.
        closed = true;
        if (!open) return;
        values = endValues;
    }
    function(userData, values.downNow, values.downTotal, values.upNow, values.upTotal);
}

void ProgressChannel::Close() {
    CriticalSectionGuard guard(lock);
    closed = true;
}

}  // namespace Base
}  // namespace Http
