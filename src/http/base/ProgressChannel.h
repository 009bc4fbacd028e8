// The host's progress function of one transfer (ZOPOPT_PROGRESS_FUNCTION):
// what libcurl reports while the transfer runs, passed on at most every
// kInterval, and once more at the end with the totals.
//
// Two ways to the host:
//   direct     (no poster) the synchronous calls: the host's function runs
//              on the transfer's own thread, inside libcurl's progress call
//              (Observe) and after the transfer (End).
//   posted     asynchronous requests and downloads: Observe notes the values
//              and hands the channel to the poster (the service layer's
//              ProgressDelivery), which posts a message to the start-up
//              thread; there DeliverReport runs the host's function. End
//              notes the end values; the completion delivers them
//              (DeliverEnd) just before its own function runs.
//
// A closed channel calls nobody: Close (a cancellation, a record destroyed
// undelivered), DeliverEnd (the completion follows) and a non-zero return of
// the host close it. The test and the call are not one step (no lock is held
// while the host runs), so a report whose delivery had begun may still run
// while another thread closes the channel, as with completions.
//
// A non-zero return asks for the transfer to end: Observe returns true from
// then on, and libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK.
//
// Threads: Observe and End on the transfer's thread; DeliverReport and
// DeliverEnd on the start-up thread; Close from any thread. The channel is
// shared (std::shared_ptr) by the request record, its response and the
// delivery queue, so whichever lets go last destroys it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "http/base/PostedChannel.h"
#include "system/thread/CriticalSection.h"
#include "zophttp.h"

namespace Http {
namespace Base {

struct ProgressValues {
    std::int64_t downNow = 0;
    std::int64_t downTotal = 0;
    std::int64_t upNow = 0;
    std::int64_t upTotal = 0;
    bool operator==(const ProgressValues& other) const {
        return downNow == other.downNow && downTotal == other.downTotal && upNow == other.upNow &&
               upTotal == other.upTotal;
    }
    bool operator!=(const ProgressValues& other) const { return !(*this == other); }
};

class ProgressChannel : public PostedChannel, public std::enable_shared_from_this<ProgressChannel> {
public:

    // The shortest time between two reports of one transfer.
    static constexpr std::chrono::milliseconds kInterval{100};

    ProgressChannel(ZopProgressCallback function, void* userData, Poster poster);
    ProgressChannel(const ProgressChannel&) = delete;
    ProgressChannel& operator=(const ProgressChannel&) = delete;

    // Transfer thread, from libcurl's progress function: true when the host
    // asked for the transfer to end.
    bool Observe(const ProgressValues& values);
    // Transfer thread, once the transfer has ended.
    void End(const ProgressValues& values);
    // Start-up thread: the queued report, if the channel is open.
    void DeliverReport() override;
    // Start-up thread: the end report, if the channel is open; closes it.
    void DeliverEnd();
    // Any thread: no call of the host's function begins after this returns.
    void Close();
    bool CancelRequested() const { return cancelRequested.load(); }

private:
    // Runs the host's function; true when it returned non-zero.
    bool Call(const ProgressValues& values);

    const ZopProgressCallback function;
    void* const userData;
    const Poster poster;
    // The transfer thread's own: when and what it reported last.
    std::chrono::steady_clock::time_point lastReport;
    bool reported = false;
    ProgressValues lastValues;

    CriticalSection lock;
    ProgressValues queuedValues GUARDED_BY(lock);
    ProgressValues endValues GUARDED_BY(lock);
    bool queued GUARDED_BY(lock) = false;
    bool ended GUARDED_BY(lock) = false;
    bool closed GUARDED_BY(lock) = false;
    std::atomic<bool> cancelRequested{false};
};

}  // namespace Base
}  // namespace Http
