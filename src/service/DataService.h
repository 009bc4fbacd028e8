// The request service: asynchronous in-memory requests, queued, performed one
// at a time on one worker thread (each on a multi handle of its own), and
// delivered to the host's completion function on the start-up thread.
//
// A request record is always in exactly one place:
//
//   Enqueue -> pendingRequests --Step--> worker (Perform) --Execute--> finishedRequests --Deliver--> host
//                 |                            |                             |
//                 +--ApplyCancellations--+     +--cancelled while running--+  +--ApplyCancellations--+
//                                        v                                 v                         v
//                                    destroyed, no callback            destroyed                 destroyed
//
// and at Stop, whatever is pending or finished is destroyed without callbacks.
//
// Threads and locks:
//   any host thread   Enqueue (pendingLock), Cancel (cancelLock)
//   worker            Step, ApplyCancellations, Perform/TransferLoop, Execute
//   start-up thread   Deliver (through the completion hook)
//   shutdown path     Stop, after the worker has ended
// Lock order: cancelLock before pendingLock and before finishedLock;
// pendingLock and finishedLock are never held together; no lock is held
// during a transfer, while posting, or while the host's function runs.
//
// The wait loop waits with curl_multi_poll, so an idle transfer costs no CPU
// and libcurl's phases without a descriptor (name resolution) are waited out
// properly; Cancel of the running request wakes it with curl_multi_wakeup.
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
    // The poll limit of the wait loop; the loop also wakes for socket
    // activity, libcurl's own timers and curl_multi_wakeup.
    static constexpr int kPollLimitMs = 1000;

    DataService();
    ~DataService() override;

    std::uint32_t Enqueue(const char* url, const char* headerText, CompletionCallback callback, void* userData,
                          std::int32_t ownsBody, CurlStream::CurlData* body);
    void Cancel(std::uint32_t id);
    void Step();
    void Deliver() override;
    void Stop();

    bool StartWorker() { return worker.Start(); }

    // For tests: the next identifier follows this one; how many wake-up
    // counts the semaphore refused at its maximum.
    void SetLastRequestIdForTesting(std::uint32_t id);
    std::uint32_t RefusedWakeupsForTesting() const { return refusedWakeups; }
    System::Thread::Thread& WorkerForTesting() { return worker; }

private:
    void ApplyCancellations();
    void Execute(Base::HttpRequest* request);
    bool Perform(Base::HttpRequest* request);
    bool TransferLoop(CURLM* multi, CURL* easy, std::uint32_t id);
    bool TakeCancellation(std::uint32_t id);
    static Base::HttpRequest* TakeFirstWithId(std::deque<Base::HttpRequest*>& list, std::uint32_t id);

    std::uint32_t lastRequestId = 0;
    std::deque<Base::HttpRequest*> pendingRequests;
    std::deque<Base::HttpRequest*> finishedRequests;
    std::deque<std::uint32_t> cancelledIds;
    CriticalSection pendingLock;
    CriticalSection finishedLock;
    CriticalSection cancelLock;
    Semaphore wakeup;
    DataServiceThread worker;

    // The running transfer, under cancelLock, so Cancel can wake it.
    CURLM* runningMulti = nullptr;
    std::uint32_t runningId = 0;
    std::uint32_t refusedWakeups = 0;  // under pendingLock
};

}  // namespace Data
}  // namespace Http
