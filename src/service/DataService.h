// The request service: asynchronous in-memory requests, queued, performed one
// at a time on one worker thread (on one multi handle for its life), and
// delivered to the host's completion function on the start-up thread.
//
// A request record is always in exactly one place:
//
//   Enqueue -> pendingRequests --Step--> worker (running) --Execute--> finishedRequests --TakeCompletion--> host
//                 |                            |                             |
//          cancellation pass          cancellation test             cancellation pass
//                 v                            v                             v
//             destroyed, no callback       destroyed                     destroyed
//
// and at Stop, whatever is pending, running or finished is destroyed without
// callbacks.
//
// Cancellation: once Cancel(id) has returned for a request that is queued,
// running, or finished and undelivered, its completion function never runs.
// A pass (the worker's at each wake-up, the start-up thread's before each
// delivery) destroys the queued and finished records it names and consumes
// identifiers that name nothing; the identifier of the running request stays
// listed for the worker, which tests for it before the transfer, after every
// wait pass, and once more as it files the finished record. The running
// identifier is set and cleared under cancelLock, together with taking the
// record from the queue and filing it, so no pass can see the request in
// none of the three places.
//
// Stop abandons: nothing queued starts after it begins, the running transfer
// is woken and abandoned, and the worker is woken from its idle wait.
//
// Out of memory: a request whose response cannot be made, or whose
// preparation throws, is delivered without a response (a failure); a
// finished record that cannot be filed stays the running one while the
// worker tries again; a completion message that cannot be posted is posted
// again at the worker's next pass. Cancellation passes and Stop move one
// record at a time and need no memory.
//
// The worker runs every transfer on one multi handle that lives as long as
// it does, so connections stay open from one request to the next; easy
// handles come from the library's pool and go back with each response.
//
// Threads and locks:
//   any host thread   Enqueue (pendingLock), Cancel (cancelLock)
//   worker            Step, Execute, the wait loop
//   start-up thread   TakeCompletion (through the completion hook)
//   shutdown path     Stop
// Lock order: cancelLock before pendingLock and before finishedLock;
// pendingLock and finishedLock are never held together; no lock is held
// during a transfer, while posting, or while the host's function runs.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>

#include "http/base/HttpRequest.h"
#include "service/AsyncServiceBase.h"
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
    std::uint32_t Enqueue(const char* url, const char* headerText, CompletionCallback callback, void* userData,
                          std::int32_t ownsBody, CurlStream::CurlData* body, const char* method = nullptr);
    // 0 names no request and is ignored.
    void Cancel(std::uint32_t id);
    void Step();
    // Abandons all work and ends the worker; no callback runs.
    void Stop();

    // False when the worker cannot run (no thread, or no semaphore to wake it).
    bool StartWorker();

    // For tests: the next identifier follows this one; how many wake-up
    // counts the semaphore refused at its maximum; whether a finished record
    // waits for delivery, and how many do.
    void SetLastRequestIdForTesting(std::uint32_t id);
    std::uint32_t RefusedWakeupsForTesting();
    std::size_t FinishedCountForTesting();
    bool HasFinishedForTesting() { return FinishedCountForTesting() != 0; }
    System::Thread::Thread& WorkerForTesting() { return worker; }

protected:
    bool TakeCompletion(Base::Completion& completion) override;

private:
    // Takes cancelLock, also when TakeCompletion already holds it (the lock
    // is recursive, so this carries no EXCLUDES; likewise below).
    void ApplyCancellations();
    void Execute(Base::HttpRequest* request);
    // False when the transfer was abandoned (cancelled, or the service stops).
    bool Perform(Base::HttpRequest* request);
    // Perform; when memory runs out on the way, the request keeps no
    // response and is to be delivered.
    bool PerformGuarded(Base::HttpRequest* request);
    // Takes cancelLock, which its one caller, ShouldAbandonRunning, holds.
    bool TakeCancellation(std::uint32_t id);
    // Takes cancelLock, also when Execute already holds it.
    bool ShouldAbandonRunning();
    void PostDueCompletion();
    static bool StopTest(void* service);
    static Base::HttpRequest* TakeFirstWithId(std::deque<Base::HttpRequest*>& list, std::uint32_t id);
    // The first record of the list (null when it is empty), taken out.
    static Base::HttpRequest* TakeFirst(std::deque<Base::HttpRequest*>& list);
    Base::HttpRequest* TakeFirstPending() EXCLUDES(pendingLock);
    Base::HttpRequest* TakeFirstFinished() EXCLUDES(finishedLock);

    std::uint32_t lastRequestId GUARDED_BY(pendingLock) = 0;
    std::deque<Base::HttpRequest*> pendingRequests GUARDED_BY(pendingLock);
    std::deque<Base::HttpRequest*> finishedRequests GUARDED_BY(finishedLock);
    std::deque<std::uint32_t> cancelledIds GUARDED_BY(cancelLock);
    CriticalSection pendingLock;
    CriticalSection finishedLock;
    CriticalSection cancelLock ACQUIRED_BEFORE(pendingLock, finishedLock);
    Semaphore wakeup;
    DataServiceThread worker;

    // The running request and its transfer, under cancelLock, so a pass
    // keeps its cancellation and Cancel and Stop can wake it.
    std::uint32_t runningId GUARDED_BY(cancelLock) = 0;
    CURLM* runningMulti GUARDED_BY(cancelLock) = nullptr;
    CURLM* workerMulti = nullptr;  // the worker's own, for its whole life
    std::uint32_t refusedWakeups GUARDED_BY(pendingLock) = 0;
    bool hasWakeup = false;
    // The pause before the worker tries again to file a finished record.
    static constexpr std::uint32_t kRetryMs = 10;
    // Worker only: a filed record waits for its completion message. With
    // more requests queued the message is posted once the next request has
    // been sent (in its first wait pass), so posting and the host's delivery
    // overlap the wait for that answer instead of delaying it; with none
    // queued it is posted at once. A post that fails (a full queue, no
    // memory) is tried again at every pass. One message delivers every
    // filed record.
    bool completionDue = false;
};

}  // namespace Data
}  // namespace Http
