// The request service: asynchronous in-memory requests, queued, performed on
// one worker thread (on one multi handle for its life), and delivered to the
// host's completion function on the start-up thread, in the order they were
// queued.
//
// How many run at once is the process-wide ConcurrencyLimits, applied by the
// Admission rule the download service shares (here in its strict order, the
// running requests counted by origin): by default one
// at a time; with a higher total, the worker starts queued requests, oldest
// first, while fewer than the total are in flight and fewer than the
// per-host limit go to the oldest one's origin (it never starts a younger
// request past an older one, so requests start in queue order too). A
// freed place is filled at once: a pass of the worker's loop in which a
// transfer ended goes straight on to the next, and the worker waits for its
// transfers only while no queued request may start (BeginWait). A
// request whose transfer has ended waits in the running list until every
// older one has been filed, so records reach the finished list, and the
// host, in queue order whatever order their answers arrived in.
//
// A request record is always in exactly one place:
//
//   Enqueue -> pendingRequests --start--> running (in flight, then done) --file, oldest first--> finishedRequests --TakeCompletion--> host
//                 |                            |                                                       |
//          cancellation pass          cancellation test                                       cancellation pass
//                 v                            v                                                       v
//             destroyed, no callback       abandoned, destroyed                                    destroyed
//
// and at Stop, whatever is pending, running or finished is destroyed without
// callbacks.
//
// Cancellation: once Cancel(id) has returned for a request that is queued,
// running, or finished and undelivered, its completion function never runs.
// A pass (the worker's at each wake-up, the start-up thread's before each
// delivery) destroys the queued and finished records it names and consumes
// identifiers that name nothing; the identifier of a running request stays
// listed for the worker, which tests for it before the transfer starts,
// after every wait pass, and once more as it files the finished record.
// A record moves from the queue to the running list and from there to the
// finished list under cancelLock, so no pass can see a request in none of
// the three places. Cancel wakes the worker's wait when it names a running
// request, so its transfer is abandoned at once.
//
// Stop abandons: nothing queued starts after it begins, the running
// transfers are woken and abandoned, and the worker is woken from its idle
// wait.
//
// Retries (the host's ZOPOPT_RETRIES, see RetryPolicy): a request whose
// transfer ended in a transient failure stays in the running list, holding
// its place and its share of the concurrency limit, without a response and
// without a transfer, until its wait is over; then it starts again with a
// new response. The worker's wait in curl_multi_poll ends when the nearest
// wait is over, so a Cancel or Stop (which wake it) ends a wait at once, as
// it ends a transfer. One at a time (the default), the requests queued
// behind a waiting one wait with it.
//
// Out of memory: a request whose response cannot be made, or whose
// preparation or finishing throws, is delivered without a response (a
// failure); a request that cannot be listed as running stays queued, and a
// finished record that cannot be filed stays in the running list, while the
// worker tries again; a completion message that cannot be posted is posted
// again at the worker's next pass. Cancellation passes and Stop move one
// record at a time and need no memory, and neither does Cancel: Enqueue
// keeps room in the list of cancelled identifiers for every record held
// (and refuses the request when it cannot), so a cancellation, which the
// export cannot report as failed, is never lost.
//
// The worker runs every transfer on one multi handle that lives as long as
// it does, so connections stay open from one request to the next (and
// HTTP/2 streams share one); easy handles come from the library's pool and
// go back with each response.
//
// Threads and locks:
//   any host thread   Enqueue (cancelLock with pendingLock inside; the
//                     multi handle's wake-up under cancelLock, the
//                     semaphore's with no lock), Cancel (cancelLock)
//   worker            Step and everything it calls
//   start-up thread   TakeCompletion (through the completion hook)
//   shutdown path     Stop
// Lock order: cancelLock before pendingLock and before finishedLock;
// pendingLock and finishedLock are never held together; no lock is held
// during a libcurl pass, while posting, or while the host's function runs.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "http/base/HttpRequest.h"
#include "http/base/RetryPolicy.h"
#include "service/Admission.h"
#include "service/AsyncServiceBase.h"
#include "service/ConcurrencyLimits.h"
#include "service/DataServiceThread.h"
#include "system/thread/CriticalSection.h"
#include "system/thread/Semaphore.h"

namespace Http {
namespace Data {

class DataService : public Base::AsyncServiceBase {
public:
    DataService();
    ~DataService() override;

    // Files a request; 0 when it cannot be recorded (out of memory): the
    // caller then keeps the body.
    // method: null for GET, or POST with a body.
    // options: the host's for this request (copied), or null.
    std::uint32_t Enqueue(const char* url, const char* headerText, CompletionCallback callback, void* userData,
                          std::int32_t ownsBody, CurlStream::CurlData* body, const char* method = nullptr,
                          const Base::TransferOptions* options = nullptr);
    // 0 names no request and is ignored.
    void Cancel(std::uint32_t id);
    void Step();
    // Abandons all work and ends the worker; no callback runs.
    void Stop();

    // False when the worker cannot run (no thread, or no semaphore to wake it).
    bool StartWorker();

    // For tests: the next identifier follows this one; how many wake-up
    // counts the semaphore refused at its maximum; how many wake-ups Enqueue
    // sent (semaphore releases and curl_multi_wakeup calls); how many passes
    // of the worker ended with a request they had seen queued still free to
    // start (caught before the wait, see BeginWait); whether a finished
    // record waits for delivery, and how many do.
    void SetLastRequestIdForTesting(std::uint32_t id);
    std::uint32_t RefusedWakeupsForTesting();
    std::uint32_t WakeupsSentForTesting();
    std::uint32_t MissedStartsForTesting();
    std::size_t FinishedCountForTesting();
    bool HasFinishedForTesting() { return FinishedCountForTesting() != 0; }
    System::Thread::Thread& WorkerForTesting() { return worker; }

protected:
    bool TakeCompletion(Base::Completion& completion) override;

private:
    // A request the worker has started: in flight until `done`, then waiting
    // to be filed once every older one has been.
    struct Running {
        Base::HttpRequest* request = nullptr;
        // In the worker's multi handle while in flight; null when the
        // transfer never ran (it could not be prepared).
        CURL* easy = nullptr;
        // scheme://host:port, kept only while a per-host limit applies
        // (empty otherwise): what the admission counts it under.
        std::string origin;
        bool done = false;
        // The host's retries; while waitingToRetry the entry has no
        // response and no transfer, and starts again at retryAt.
        Base::RetryPolicy retries;
        bool waitingToRetry = false;
        std::chrono::steady_clock::time_point retryAt;
    };

    // Takes cancelLock, also when TakeCompletion already holds it (the lock
    // is recursive, so this carries no EXCLUDES; likewise below).
    void ApplyCancellations();
    // Runs the queue until it is empty and nothing is running, or the
    // service stops.
    void RunQueue();
    // Starts queued requests as the limits allow; false when one could not
    // be listed for want of memory (the worker pauses, then tries again).
    bool StartDue();
    // Prepares the request's transfer and adds it to the multi handle; an
    // entry that cannot run is left done (to be delivered as a failure).
    void StartTransfer(Running& entry);
    // Starts again the entries whose wait before a retry is over.
    void RestartDue();
    // How long the worker may wait before the nearest retry is due.
    int WaitLimitMs();
    // The worker takes the queue at the top of each pass: a wake-up sent
    // from here on is for a request this pass may not have seen.
    void TakeQueue() EXCLUDES(pendingLock);
    // Before each wait for the transfers: false when the oldest queued
    // request may start now (the worker goes on instead); otherwise notes,
    // in the same section of pendingLock, that the worker waits and with
    // how many in flight, so an Enqueue that finds room under the limits
    // ends the wait.
    bool BeginWait() EXCLUDES(pendingLock);
    void MarkDone(CURL* easy, CURLcode result);
    static void TransferDone(void* service, CURL* easy, CURLcode result);
    // Ends a transfer that completed, failed to start or was abandoned:
    // takes the handle out of the multi handle and finishes the response.
    void FinishEntry(Running& entry, bool completed, CURLcode result);
    // Files the done entries at the head of the running list; false when
    // one could not be filed for want of memory.
    bool FileDone();
    // Abandons and destroys the running requests that a cancellation names,
    // or all of them once the service stops.
    void AbandonCancelled();
    void Abandon(Running& entry);
    // Marks the entry's transfer ended (counted out of the admission once).
    void SetDone(Running& entry);
    bool IsRunning(std::uint32_t id) REQUIRES(cancelLock);
    // Makes room in cancelledIds for two cancellations per record held, the
    // one about to be queued included; false without memory for it.
    bool ReserveCancellation() REQUIRES(cancelLock);
    // Whether the identifier names a record that is queued, running or
    // finished and undelivered.
    bool Holds(std::uint32_t id) REQUIRES(cancelLock);
    // Takes out of cancelledIds the identifiers that name no record held,
    // and repeats; allocates nothing.
    void DropStaleCancellations() REQUIRES(cancelLock);
    // Takes cancelLock, which its callers hold.
    bool TakeCancellation(std::uint32_t id);
    // Posts the completion message if one is due; with `burst` (transfers
    // still in flight) not sooner than kBurstPostMs after the last one.
    void PostDueCompletion(bool burst = false);
    // Sets libcurl's connection limits of the multi handle to these, when
    // they differ from those applied last.
    void ApplyLimits(const ConcurrencyLimits& limits);
    static bool IsHttps(const std::string& url);
    // The first record of list with that identifier, or list.end().
    static std::deque<Base::HttpRequest*>::const_iterator FindWithId(const std::deque<Base::HttpRequest*>& list,
                                                                     std::uint32_t id);
    static Base::HttpRequest* TakeFirstWithId(std::deque<Base::HttpRequest*>& list, std::uint32_t id);
    // The first record of the list (null when it is empty), taken out.
    static Base::HttpRequest* TakeFirst(std::deque<Base::HttpRequest*>& list);
    Base::HttpRequest* TakeFirstPending() EXCLUDES(pendingLock);
    Base::HttpRequest* TakeFirstFinished() EXCLUDES(finishedLock);

    std::uint32_t lastRequestId GUARDED_BY(pendingLock) = 0;
    std::deque<Base::HttpRequest*> pendingRequests GUARDED_BY(pendingLock);
    std::deque<Base::HttpRequest*> finishedRequests GUARDED_BY(finishedLock);
    // Its capacity is kept at twice the records held or more (see
    // ReserveCancellation), so Cancel never allocates.
    std::vector<std::uint32_t> cancelledIds GUARDED_BY(cancelLock);
    CriticalSection pendingLock;
    CriticalSection finishedLock;
    CriticalSection cancelLock ACQUIRED_BEFORE(pendingLock, finishedLock);
    Semaphore wakeup;
    DataServiceThread worker;

    // The started requests, oldest first, under cancelLock so a pass keeps
    // their cancellations; only the worker adds, removes or changes entries.
    std::deque<Running> running GUARDED_BY(cancelLock);
    // The worker's multi handle once made, so Cancel, Enqueue and Stop can
    // wake its wait; cleared by Stop after the worker has ended.
    CURLM* runningMulti GUARDED_BY(cancelLock) = nullptr;
    CURLM* workerMulti = nullptr;  // the worker's own, for its whole life
    ConcurrencyLimits appliedLimits;  // worker only
    // Worker only: entries in the running list; those of them in flight (a
    // retry's wait included) are counted by the admission, each under its
    // origin, which decides what starts next (in queue order, strictly).
    std::size_t runningCount = 0;
    Base::Admission admission{Base::Admission::Order::Strict};
    // The size of cancelledIds, written under cancelLock wherever it
    // changes, so a delivery or the worker sees without the lock that no
    // cancellation waits to be applied.
    std::atomic<std::size_t> listedCancellations{0};
    std::uint32_t refusedWakeups GUARDED_BY(pendingLock) = 0;
    // One wake-up per burst of Enqueue calls, and none the worker cannot
    // use. workerIdle is set when the worker found nothing to do and goes
    // back to its semaphore (the next Enqueue releases it); workerWaiting
    // when it waits for its transfers, with runningAtWait of them in flight
    // (an Enqueue ends that wait when the total lets one more start).
    // wakeupSent is set by the Enqueue that woke it, so the calls after it
    // wake nothing: the worker's next look at the queue sees their requests
    // too. The worker clears all three as it takes the queue (TakeQueue),
    // noting how many requests had been queued by then (takenCount).
    bool workerIdle GUARDED_BY(pendingLock) = true;
    bool workerWaiting GUARDED_BY(pendingLock) = false;
    std::size_t runningAtWait GUARDED_BY(pendingLock) = 0;
    bool wakeupSent GUARDED_BY(pendingLock) = false;
    std::uint32_t enqueuedCount GUARDED_BY(pendingLock) = 0;
    std::uint32_t takenCount GUARDED_BY(pendingLock) = 0;
    std::uint32_t wakeupsSent GUARDED_BY(pendingLock) = 0;
    std::atomic<std::uint32_t> missedStarts{0};  // counted by the worker
    bool hasWakeup = false;
    // The pause before the worker tries again to list or file a record.
    static constexpr std::uint32_t kRetryMs = 10;
    // Worker only: a filed record waits for its completion message. It is
    // posted in the pass after the one that filed it, once the requests
    // started in that pass have been sent, so posting and the host's
    // delivery overlap the wait for their answers instead of delaying them;
    // with nothing left to run it is posted at once. A post that fails (a
    // full queue, no memory) is tried again at every pass. One message
    // delivers every filed record.
    bool completionDue = false;
    // How long a due message may wait for more finished work while
    // transfers keep running; the worker's wait is cut to it meanwhile, so
    // no completion waits longer.
    static constexpr std::uint32_t kBurstPostMs = 2;
    std::chrono::steady_clock::time_point lastPost{};  // worker only
    // Worker only: how many running entries wait to try again, so that a
    // pass without any costs nothing more than it did before retries.
    std::uint32_t waitingToRetry = 0;
};

}  // namespace Data
}  // namespace Http
