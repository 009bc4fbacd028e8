#include "service/DataService.h"

#include <algorithm>
#include <new>

#include "http/data/DataResponse.h"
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

std::uint32_t DataService::Enqueue(const char* url, const char* headerText, CompletionCallback callback,
                                   void* userData, std::int32_t ownsBody, CurlStream::CurlData* body,
                                   const char* method) {
    std::uint32_t id;
    {
        CriticalSectionGuard guard(pendingLock);
        id = lastRequestId + 1;
        while (id == 0) ++id;
        Base::HttpRequest* request = nullptr;
        try {
            request = NewObject<Base::HttpRequest>(id, url, headerText, callback, userData);
            if (request == nullptr) return 0;
            if (method != nullptr) request->SetMethod(method);
            pendingRequests.push_back(request);
        } catch (const std::bad_alloc&) {
            // The record never took the body: the caller still owns it.
            delete request;
            return 0;
        }
        if (body != nullptr) request->SetBody(body, ownsBody);
        lastRequestId = id;
    }
    // A refused release at the maximum loses nothing: one wake-up runs the
    // whole queue.
    if (!wakeup.Release()) {
        CriticalSectionGuard guard(pendingLock);
        ++refusedWakeups;
    }
    return id;
}

void DataService::Cancel(std::uint32_t id) {
    if (id == 0) return;
    CriticalSectionGuard guard(cancelLock);
    cancelledIds.push_back(id);
    // The running transfer is abandoned at once, not after its next wait.
    if (runningMulti != nullptr && runningId == id) curl_multi_wakeup(runningMulti);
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
    while (!worker.IsStopRequested()) {
        Base::HttpRequest* request = nullptr;
        {
            CriticalSectionGuard cancelGuard(cancelLock);
            {
                CriticalSectionGuard guard(pendingLock);
                if (pendingRequests.empty()) break;
                request = pendingRequests.front();
                pendingRequests.pop_front();
            }
            runningId = request->GetId();
        }
        Execute(request);
    }
    // With nothing more to run, what finished is announced now.
    if (!worker.IsStopRequested()) PostDueCompletion();
}

void DataService::PostDueCompletion() {
    if (completionDue) completionDue = !PostCompletion(this);
}

Base::HttpRequest* DataService::TakeFirstWithId(std::deque<Base::HttpRequest*>& list, std::uint32_t id) {
    auto found = std::find_if(list.begin(), list.end(), [id](Base::HttpRequest* r) { return r->GetId() == id; });
    if (found == list.end()) return nullptr;
    Base::HttpRequest* request = *found;
    list.erase(found);
    return request;
}

// Destroys the queued and finished records that cancellations name and
// consumes identifiers that name nothing; the running request's stays listed.
// One record at a time, destroyed outside the locks; nothing is allocated, so
// a pass works also when memory has run out.
void DataService::ApplyCancellations() {
    for (;;) {
        Base::HttpRequest* request = nullptr;
        {
            CriticalSectionGuard cancelGuard(cancelLock);
            for (auto id = cancelledIds.begin(); id != cancelledIds.end() && request == nullptr;) {
                {
                    CriticalSectionGuard guard(pendingLock);
                    request = TakeFirstWithId(pendingRequests, *id);
                }
                if (request == nullptr) {
                    CriticalSectionGuard guard(finishedLock);
                    request = TakeFirstWithId(finishedRequests, *id);
                }
                if (request != nullptr || *id != runningId)
                    id = cancelledIds.erase(id);
                else
                    ++id;
            }
        }
        if (request == nullptr) return;
        delete request;
    }
}

bool DataService::TakeCancellation(std::uint32_t id) {
    CriticalSectionGuard guard(cancelLock);
    auto found = std::find(cancelledIds.begin(), cancelledIds.end(), id);
    if (found == cancelledIds.end()) return false;
    cancelledIds.erase(found);
    return true;
}

bool DataService::ShouldAbandonRunning() {
    if (worker.IsStopRequested()) return true;
    CriticalSectionGuard guard(cancelLock);
    return TakeCancellation(runningId);
}

bool DataService::StopTest(void* service) {
    auto* self = static_cast<DataService*>(service);
    // The next request has been sent and its answer is awaited: the time to
    // announce the last one (see completionDue).
    self->PostDueCompletion();
    return self->ShouldAbandonRunning();
}

void DataService::Execute(Base::HttpRequest* request) {
    bool deliver = !ShouldAbandonRunning() && PerformGuarded(request);
    // A transfer that needed no wait pass has not announced the one before.
    PostDueCompletion();
    // The last test and the filing happen under cancelLock, so a
    // cancellation is either seen here or finds the record finished. Filing
    // may need memory; without it the worker tries again (the record stays
    // the running one, which a cancellation or Stop still reaches).
    bool filed = false;
    for (;;) {
        {
            CriticalSectionGuard cancelGuard(cancelLock);
            if (deliver && ShouldAbandonRunning()) deliver = false;
            if (deliver) {
                CriticalSectionGuard guard(finishedLock);
                try {
                    finishedRequests.push_back(request);
                    filed = true;
                } catch (const std::bad_alloc&) {
                }
            }
            if (filed || !deliver) {
                runningId = 0;
                break;
            }
        }
        platform::SleepMilliseconds(kRetryMs);
    }
    if (!filed) {
        delete request;
        return;
    }
    completionDue = true;
}

bool DataService::PerformGuarded(Base::HttpRequest* request) {
    try {
        return Perform(request);
    } catch (const std::bad_alloc&) {
        // Out of memory on the way: the response goes (its handle out of the
        // worker's multi handle first, the body unhooked from it), and the
        // host receives none, which reads as a failure.
        Base::HttpResponse* response = request->TakeResponse();
        CURL* easy = response != nullptr ? response->GetEasyHandle() : nullptr;
        if (easy != nullptr && workerMulti != nullptr) curl_multi_remove_handle(workerMulti, easy);
        if (request->HasBody() && request->GetBody() != nullptr) request->GetBody()->Detach(easy);
        delete response;
        return true;
    }
}

bool DataService::Perform(Base::HttpRequest* request) {
    // Without memory for a response the request is still delivered: the
    // host's function receives no response, which reads as a failure.
    auto* response = NewObject<DataResponse>();
    if (response == nullptr) return true;
    request->SetResponse(response);
    response->SetUrl(request->GetUrl().c_str());
    response->AddRequestHeaders(request->GetHeaderText().c_str());
    // A response that could not be prepared must not run (see SyncRequest).
    const bool prepared = request->PrepareTransfer();

    // One multi handle for the worker's life: its connections stay open
    // between transfers.
    if (prepared && workerMulti == nullptr) workerMulti = curl_multi_init();
    CURLM* multi = workerMulti;
    CURL* easy = response->GetEasyHandle();
    Transport::LoopEnd end = Transport::LoopEnd::NotCompleted;
    CURLcode result = CURLE_OK;
    if (prepared && multi != nullptr && easy != nullptr) {
        curl_multi_add_handle(multi, easy);
        {
            CriticalSectionGuard guard(cancelLock);
            runningMulti = multi;
        }
        end = Transport::RunTransfer(multi, easy, &DataService::StopTest, this, &result);
        {
            CriticalSectionGuard guard(cancelLock);
            runningMulti = nullptr;
        }
        curl_multi_remove_handle(multi, easy);
    }
    if (end == Transport::LoopEnd::Completed)
        response->StoreResult(result);
    else
        response->MarkNotCompleted();
    request->FinishTransfer();
    return end != Transport::LoopEnd::Abandoned;
}

bool DataService::TakeCompletion(Base::Completion& completion) {
    Base::HttpRequest* request = nullptr;
    {
        // Cancellations that returned before this point are applied first.
        CriticalSectionGuard cancelGuard(cancelLock);
        ApplyCancellations();
        CriticalSectionGuard guard(finishedLock);
        if (finishedRequests.empty()) return false;
        request = finishedRequests.front();
        finishedRequests.pop_front();
    }
    completion = Base::HttpRequest::Release(request);
    return true;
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

Base::HttpRequest* DataService::TakeFirstFinished() {
    CriticalSectionGuard guard(finishedLock);
    return TakeFirst(finishedRequests);
}

}  // namespace Data
}  // namespace Http
