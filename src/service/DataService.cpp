// The request service's queue and its worker loop: Enqueue, the worker's
// Step and RunQueue, and Stop. Its other concerns have rooms of their own:
// the running list and its limits (DataServiceRunning.cpp), retries
// (DataServiceRetry.cpp), cancellations (DataServiceCancel.cpp), filing and
// delivery (DataServiceDelivery.cpp); which queued request starts next is
// the Admission rule (Admission.h), shared with the download service.
#include "service/DataService.h"

#include <chrono>
#include <new>

#include "service/ProgressDelivery.h"
#include "system/NewObject.h"
#include "transport/WaitLoop.h"

namespace Http {
namespace Data {

DataService::DataService() : worker(this) {
    hasWakeup = wakeup.Create();
    Register();
}

bool DataService::StartWorker() {
    // Without its semaphore the worker would never see a request.
    return hasWakeup && worker.Start();
}

DataService::~DataService() {
    Unregister();
    Stop();
    // Stop found no thread, or ended it; the worker's destructor closes a
    // handle that might be left, the Semaphore's closes wakeup.
    wakeup.Close();
}

void DataService::SetLastRequestIdForTesting(std::uint32_t id) {
    CriticalSectionGuard guard(pendingLock);
    lastRequestId = id;
}

std::uint32_t DataService::RefusedWakeupsForTesting() {
    CriticalSectionGuard guard(pendingLock);
    return refusedWakeups;
}

std::size_t DataService::FinishedCountForTesting() {
    CriticalSectionGuard guard(finishedLock);
    return finishedRequests.size();
}

std::uint32_t DataService::WakeupsSentForTesting() {
    CriticalSectionGuard guard(pendingLock);
    return wakeupsSent;
}

std::uint32_t DataService::MissedStartsForTesting() { return missedStarts.load(); }

std::uint32_t DataService::Enqueue(const char* url, const char* headerText, CompletionCallback callback,
                                   void* userData, std::int32_t ownsBody, CurlStream::CurlData* body,
                                   const char* method, const Base::TransferOptions* options) {
    std::uint32_t id;
    bool releaseSemaphore = false;
    {
        // The room kept for cancellations counts every record the service
        // holds; under cancelLock no other Enqueue adds one meanwhile.
        CriticalSectionGuard cancelGuard(cancelLock);
        if (!ReserveCancellation()) return 0;
        bool wakeMulti = false;
        {
            CriticalSectionGuard guard(pendingLock);
            id = lastRequestId + 1;
            while (id == 0) ++id;
            Base::HttpRequest* request = nullptr;
            try {
                request = NewObject<Base::HttpRequest>(id, url, headerText, callback, userData);
                if (request == nullptr) return 0;
                if (method != nullptr) request->SetMethod(method);
                if (options != nullptr) {
                    request->SetOptions(*options);
                    request->SetProgressChannel(Base::ProgressDelivery::MakeChannel(*options));
                    request->SetDebugChannel(Base::ProgressDelivery::MakeDebugChannel(*options));
                }
                pendingRequests.push_back(request);
            } catch (const std::bad_alloc&) {
                // The record never took the body: the caller still owns it.
                delete request;
                return 0;
            }
            if (body != nullptr) request->SetBody(body, ownsBody);
            lastRequestId = id;
            ++enqueuedCount;
            // One wake-up per burst (see wakeupSent). An idle worker waits on
            // its semaphore. A busy one looks at the queue again before it
            // waits or goes idle; a waiting one is woken only when the limits
            // let this request start (at the total it would wait anyway, and
            // the end of a transfer ends its wait).
            if (!wakeupSent) {
                if (workerIdle) {
                    releaseSemaphore = true;
                } else if (workerWaiting && runningMulti != nullptr &&
                           runningAtWait < LoadConcurrencyLimits().total) {
                    wakeMulti = true;
                }
                if (releaseSemaphore || wakeMulti) {
                    wakeupSent = true;
                    ++wakeupsSent;
                }
            }
        }
        if (wakeMulti) curl_multi_wakeup(runningMulti);
    }
    // A refused release at the maximum loses nothing: one wake-up runs the
    // whole queue.
    if (releaseSemaphore && !wakeup.Release()) {
        CriticalSectionGuard guard(pendingLock);
        ++refusedWakeups;
    }
    return id;
}

void DataService::Step() {
    std::uint32_t waited = wakeup.Wait();
    // Without a semaphore every wait fails at once; sleep instead of spinning.
    if (waited == platform::kWaitFailed) platform::SleepMilliseconds(Semaphore::kWaitLimitMs);
    // A completion message that could not be posted is posted again at every
    // pass until one goes out; one message delivers everything finished.
    PostDueCompletion();
    if (waited != platform::kWaitObject0) return;
    ApplyCancellations();
    RunQueue();
    // With nothing more to run, what finished is announced now.
    if (!worker.IsStopRequested()) PostDueCompletion();
}

void DataService::TakeQueue() {
    CriticalSectionGuard guard(pendingLock);
    workerIdle = false;
    workerWaiting = false;
    wakeupSent = false;
    takenCount = enqueuedCount;
}

bool DataService::BeginWait() {
    const ConcurrencyLimits limits = LoadConcurrencyLimits();
    const bool room = !admission.TotalReached(limits);
    // Under cancelLock no cancellation pass destroys the oldest queued
    // record while its origin is read.
    CriticalSectionGuard cancelGuard(cancelLock);
    CriticalSectionGuard guard(pendingLock);
    if (room && !pendingRequests.empty()) {
        bool mayStart = !limits.LimitsHosts();
        if (!mayStart) {
            try {
                const std::string origin = Base::Admission::OriginOf(pendingRequests.front()->GetUrl());
                // An origin that cannot be made for want of memory: StartDue
                // reports it and the worker pauses before it tries again.
                mayStart = origin.empty() || admission.MayStart(limits, origin);
            } catch (const std::bad_alloc&) {
                mayStart = true;
            }
        }
        if (mayStart) {
            // Queued before this pass took the queue: the pass should have
            // started it (requests queued since are the next pass's).
            if (takenCount == enqueuedCount) missedStarts.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    workerWaiting = true;
    runningAtWait = admission.Running();
    return true;
}

void DataService::RunQueue() {
    while (!worker.IsStopRequested()) {
        // Whatever is queued from here on either is seen by this pass or
        // wakes the next wait.
        TakeQueue();
        RestartDue();
        const bool listed = StartDue();
        const std::size_t started = admission.Running();
        bool inFlight = started != 0;
        if (inFlight && !Transport::PerformTransfers(workerMulti)) {
            // A multi handle libcurl calls broken runs nothing more: what is
            // in flight ends as not completed, and is delivered so.
            CriticalSectionGuard guard(cancelLock);
            for (Running& entry : running)
                if (!entry.done) FinishEntry(entry, false, CURLE_OK);
        }
        // The requests just started have been sent: the time to announce
        // what the pass before filed (see completionDue), unless a burst
        // lets it wait for more.
        PostDueCompletion(inFlight);
        if (inFlight) Transport::ReadFinishedTransfers(workerMulti, &DataService::TransferDone, this);
        AbandonCancelled();
        const bool filedAll = FileDone();
        inFlight = admission.Running() != 0;
        // A transfer that ended in this pass freed its place: requests
        // queued behind it start in the next pass at once, not after a wait
        // for the transfers still running.
        const bool slotFreed = admission.Running() < started;
        bool idle = runningCount == 0;
        bool queued;
        {
            CriticalSectionGuard pendingGuard(pendingLock);
            queued = !pendingRequests.empty();
            if (idle && !queued) {
                // Back to the semaphore: the next Enqueue releases it.
                workerIdle = true;
                wakeupSent = false;
            }
        }
        if (idle && !queued) return;
        if (!listed || !filedAll) {
            platform::SleepMilliseconds(kRetryMs);
            continue;
        }
        // Nothing in flight but work left: a request done without a transfer
        // waits to be filed, or the next one can start now.
        if (!inFlight || (slotFreed && queued) || !BeginWait()) continue;
        // The wait ends by the nearest retry, and while a completion
        // message is due, by the time it is to go out. After a transfer
        // ended it is short too: libcurl (7.88) may already have read the
        // frames of other HTTP/2 streams of its connection and not report
        // them pending, so no socket event would come for them (under Wine
        // such a wait lasted the whole poll limit); the next pass runs
        // every transfer.
        int limitMs = WaitLimitMs();
        if ((completionDue || slotFreed) && limitMs > static_cast<int>(kBurstPostMs))
            limitMs = static_cast<int>(kBurstPostMs);
        if (!Transport::WaitForTransfers(workerMulti, limitMs)) platform::SleepMilliseconds(kRetryMs);
    }
    // Stopping: every running transfer is abandoned.
    AbandonCancelled();
}

void DataService::Stop() {
    worker.RequestStop();
    {
        CriticalSectionGuard guard(cancelLock);
        if (runningMulti != nullptr) curl_multi_wakeup(runningMulti);
    }
    // An idle worker waits on the semaphore; wake it instead of letting it
    // notice at its next time-out. (At the maximum count it wakes anyway.)
    wakeup.Release();
    worker.Stop();
    {
        CriticalSectionGuard guard(cancelLock);
        runningMulti = nullptr;
    }
    // The worker has ended: its connections go with its multi handle.
    if (workerMulti != nullptr) {
        curl_multi_cleanup(workerMulti);
        workerMulti = nullptr;
    }
    // One record at a time, so that nothing needs memory here: the queued
    // ones, then the finished ones.
    while (Base::HttpRequest* request = TakeFirstPending()) delete request;
    while (Base::HttpRequest* request = TakeFirstFinished()) delete request;
}

Base::HttpRequest* DataService::TakeFirst(std::deque<Base::HttpRequest*>& list) {
    if (list.empty()) return nullptr;
    Base::HttpRequest* request = list.front();
    list.pop_front();
    return request;
}

Base::HttpRequest* DataService::TakeFirstPending() {
    CriticalSectionGuard guard(pendingLock);
    return TakeFirst(pendingRequests);
}

}  // namespace Data
}  // namespace Http
