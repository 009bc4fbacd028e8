#include "service/DataService.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <new>

#include "http/data/DataResponse.h"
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

std::uint32_t DataService::Enqueue(const char* url, const char* headerText, CompletionCallback callback,
                                   void* userData, std::int32_t ownsBody, CurlStream::CurlData* body,
                                   const char* method, const Base::TransferOptions* options) {
    std::uint32_t id;
    {
        // The room kept for cancellations counts every record the service
        // holds; under cancelLock no other Enqueue adds one meanwhile.
        CriticalSectionGuard cancelGuard(cancelLock);
        if (!ReserveCancellation()) return 0;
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
            }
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
    // Side by side, a worker busy with transfers may have room for this one:
    // its wait is ended so it starts it now.
    if (LoadConcurrencyLimits().Concurrent()) {
        CriticalSectionGuard guard(cancelLock);
        if (runningMulti != nullptr) curl_multi_wakeup(runningMulti);
    }
    return id;
}

bool DataService::ReserveCancellation() {
    std::size_t held = running.size();
    {
        CriticalSectionGuard guard(finishedLock);
        held += finishedRequests.size();
    }
    {
        CriticalSectionGuard guard(pendingLock);
        held += pendingRequests.size();
    }
    // Room for twice the records held, the new one included: the list
    // then fills up only with identifiers that name nothing or repeat, and
    // is cleared of them at most once per that many cancellations.
    const std::size_t wanted = 2 * (held + 1);
    if (cancelledIds.capacity() >= wanted) return true;
    try {
        cancelledIds.reserve(std::max(wanted, 2 * cancelledIds.capacity()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool DataService::Holds(std::uint32_t id) {
    if (IsRunning(id)) return true;
    {
        CriticalSectionGuard guard(pendingLock);
        if (FindWithId(pendingRequests, id) != pendingRequests.end()) return true;
    }
    CriticalSectionGuard guard(finishedLock);
    return FindWithId(finishedRequests, id) != finishedRequests.end();
}

void DataService::DropStaleCancellations() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cancelledIds.size(); ++i) {
        const std::uint32_t id = cancelledIds[i];
        const auto keptEnd = cancelledIds.begin() + static_cast<std::ptrdiff_t>(kept);
        if (std::find(cancelledIds.begin(), keptEnd, id) != keptEnd || !Holds(id)) continue;
        cancelledIds[kept++] = id;
    }
    cancelledIds.erase(cancelledIds.begin() + static_cast<std::ptrdiff_t>(kept), cancelledIds.end());
    listedCancellations.store(cancelledIds.size());
}

void DataService::Cancel(std::uint32_t id) {
    if (id == 0) return;
    CriticalSectionGuard guard(cancelLock);
    // Listing the identifier needs no memory, so a cancellation is never
    // lost (the export cannot report one): Enqueue keeps room for two per
    // record held. A full list holds identifiers that name nothing any
    // more, or repeats; without them it holds at most one per record, so
    // there is room for this one. With no room at all, nothing was ever
    // queued and the identifier names nothing.
    if (cancelledIds.size() == cancelledIds.capacity()) DropStaleCancellations();
    if (cancelledIds.size() < cancelledIds.capacity()) {
        cancelledIds.push_back(id);
        listedCancellations.store(cancelledIds.size());
    }
    // No progress report of the request begins once this returns: a running
    // or finished record is closed here, under the lock its moves take (a
    // queued one has sent none).
    for (const Running& entry : running)
        if (entry.request->GetId() == id) entry.request->CloseProgress();
    {
        CriticalSectionGuard finishedGuard(finishedLock);
        for (Base::HttpRequest* request : finishedRequests)
            if (request->GetId() == id) request->CloseProgress();
    }
    // A running transfer is abandoned at once, not after its next wait.
    if (runningMulti != nullptr && IsRunning(id)) curl_multi_wakeup(runningMulti);
}

bool DataService::IsRunning(std::uint32_t id) {
    for (const Running& entry : running)
        if (entry.request->GetId() == id) return true;
    return false;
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

void DataService::RunQueue() {
    while (!worker.IsStopRequested()) {
        RestartDue();
        const bool listed = StartDue();
        bool inFlight = admission.Running() != 0;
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
        bool idle = runningCount == 0;
        if (idle) {
            CriticalSectionGuard pendingGuard(pendingLock);
            idle = pendingRequests.empty();
        }
        if (idle) return;
        if (!listed || !filedAll) {
            platform::SleepMilliseconds(kRetryMs);
            continue;
        }
        // Nothing in flight but work left: a request done without a transfer
        // waits to be filed, or the next one can start now.
        if (!inFlight) continue;
        // The wait ends by the nearest retry, and while a completion
        // message is due, by the time it is to go out.
        int limitMs = WaitLimitMs();
        if (completionDue && limitMs > static_cast<int>(kBurstPostMs)) limitMs = static_cast<int>(kBurstPostMs);
        if (!Transport::WaitForTransfers(workerMulti, limitMs)) platform::SleepMilliseconds(kRetryMs);
    }
    // Stopping: every running transfer is abandoned.
    AbandonCancelled();
}

bool DataService::IsHttps(const std::string& url) {
    static const char kScheme[] = "https://";
    if (url.size() < sizeof kScheme - 1) return false;
    for (std::size_t i = 0; i < sizeof kScheme - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

void DataService::ApplyLimits(const ConcurrencyLimits& limits) {
    if (limits.total == appliedLimits.total && limits.perHost == appliedLimits.perHost) return;
    // One at a time needs no connection limits: libcurl's own defaults keep
    // the connection cache as it always was. Side by side, libcurl holds to
    // the same limits the worker counts (requests in flight), and waits for
    // an HTTP/2 connection to multiplex on instead of opening another.
    const long perHost = limits.Concurrent() ? static_cast<long>(limits.perHost) : 0L;
    const long total = limits.Concurrent() ? static_cast<long>(limits.total) : 0L;
    curl_multi_setopt(workerMulti, CURLMOPT_MAX_HOST_CONNECTIONS, perHost);
    curl_multi_setopt(workerMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, total);
    curl_multi_setopt(workerMulti, CURLMOPT_MAX_CONCURRENT_STREAMS, limits.Concurrent() ? perHost : 100L);
    appliedLimits = limits;
}

bool DataService::StartDue() {
    for (;;) {
        if (worker.IsStopRequested()) return true;
        const ConcurrencyLimits limits = LoadConcurrencyLimits();
        Base::HttpRequest* cancelled = nullptr;
        {
            // One section under cancelLock from looking at the oldest queued
            // request to listing it as running: a cancellation pass (which
            // destroys queued records under this lock) cannot take it away
            // in between.
            CriticalSectionGuard cancelGuard(cancelLock);
            if (admission.TotalReached(limits)) return true;
            Base::HttpRequest* request;
            {
                CriticalSectionGuard guard(pendingLock);
                if (pendingRequests.empty()) return true;
                request = pendingRequests.front();
            }
            // Cancelled while queued (after the last pass): never started.
            if (TakeCancellation(request->GetId())) {
                CriticalSectionGuard guard(pendingLock);
                pendingRequests.pop_front();
                cancelled = request;
            } else {
                std::string origin;
                if (limits.LimitsHosts()) {
                    origin = Base::Admission::OriginOf(request->GetUrl());
                    if (origin.empty()) return false;
                }
                // Only the oldest is offered: under the strict order it waits
                // for its origin, and nothing younger passes it.
                const std::string* oldest = &origin;
                if (admission.Next(limits, oldest, oldest + 1, [](const std::string& o) -> const std::string& {
                        return o;
                    }) == Base::Admission::kNone)
                    return true;
                // Listed and counted first (which may need memory), then
                // taken off the queue (which needs none), so a failure leaves
                // it queued.
                try {
                    running.emplace_back();
                } catch (const std::bad_alloc&) {
                    return false;
                }
                if (!admission.Started(origin)) {
                    running.pop_back();
                    return false;
                }
                running.back().request = request;
                running.back().origin.swap(origin);
                running.back().retries = Base::RetryPolicy(request->GetOptions());
                ++runningCount;
                CriticalSectionGuard guard(pendingLock);
                pendingRequests.pop_front();
            }
        }
        if (cancelled != nullptr) {
            delete cancelled;
            continue;
        }
        if (workerMulti == nullptr) workerMulti = curl_multi_init();
        if (workerMulti != nullptr) {
            CriticalSectionGuard cancelGuard(cancelLock);
            runningMulti = workerMulti;
        }
        if (workerMulti != nullptr) ApplyLimits(limits);
        // Only the worker changes entries, so it may use this one unlocked;
        // the list's other readers only read identifiers and flags.
        Running* entry;
        {
            CriticalSectionGuard cancelGuard(cancelLock);
            entry = &running.back();
        }
        StartTransfer(*entry);
        // One at a time: the next starts only once this one is done.
        if (!limits.Concurrent()) return true;
    }
}

void DataService::StartTransfer(Running& entry) {
    Base::HttpRequest* request = entry.request;
    try {
        // Without memory for a response the request is still delivered: the
        // host's function receives no response, which reads as a failure.
        auto* response = NewObject<DataResponse>();
        if (response == nullptr) {
            SetDone(entry);
            return;
        }
        request->SetResponse(response);
        response->SetUrl(request->GetUrl().c_str());
        response->AddRequestHeaders(request->GetHeaderText().c_str());
        // A response that could not be prepared must not run (see SyncRequest).
        const bool prepared = request->PrepareTransfer();
        CURL* easy = response->GetEasyHandle();
        if (!prepared || workerMulti == nullptr || easy == nullptr) {
            FinishEntry(entry, false, CURLE_OK);
            return;
        }
        // Side by side over HTTPS, a request waits for the TLS handshake of
        // a connection being opened to its origin (ALPN tells whether it
        // speaks HTTP/2) and then shares it instead of opening another.
        // Plain HTTP is always HTTP/1.1, which libcurl learns only from the
        // first answer: waiting there would hold every request behind it.
        if (appliedLimits.Concurrent() && IsHttps(request->GetUrl())) response->WaitToShareConnection();
        if (curl_multi_add_handle(workerMulti, easy) != CURLM_OK) {
            FinishEntry(entry, false, CURLE_OK);
            return;
        }
        entry.easy = easy;
    } catch (const std::bad_alloc&) {
        FinishEntry(entry, false, CURLE_OUT_OF_MEMORY);
        // Out of memory on the way: the host receives no response.
        delete request->TakeResponse();
    }
}

void DataService::RestartDue() {
    if (waitingToRetry == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0;; ++i) {
        Running* entry;
        {
            CriticalSectionGuard guard(cancelLock);
            if (i >= running.size()) return;
            entry = &running[i];
        }
        // Only the worker changes entries (see StartDue).
        if (!entry->waitingToRetry || entry->retryAt > now) continue;
        entry->waitingToRetry = false;
        --waitingToRetry;
        Base::HttpRequest* request = entry->request;
        // The body is sent again from its first byte.
        if (request->HasBody() && request->GetBody() != nullptr) request->GetBody()->Seek(0, SEEK_SET);
        StartTransfer(*entry);
    }
}

int DataService::WaitLimitMs() {
    if (waitingToRetry == 0) return Transport::kPollLimitMs;
    const auto now = std::chrono::steady_clock::now();
    long long limit = Transport::kPollLimitMs;
    CriticalSectionGuard guard(cancelLock);
    for (const Running& entry : running) {
        if (!entry.waitingToRetry) continue;
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.retryAt - now).count();
        if (left < limit) limit = left < 0 ? 0 : left;
    }
    return static_cast<int>(limit);
}

void DataService::TransferDone(void* service, CURL* easy, CURLcode result) {
    static_cast<DataService*>(service)->MarkDone(easy, result);
}

void DataService::MarkDone(CURL* easy, CURLcode result) {
    Running* found = nullptr;
    {
        CriticalSectionGuard guard(cancelLock);
        for (Running& entry : running)
            if (!entry.done && entry.easy == easy) found = &entry;
    }
    if (found != nullptr) FinishEntry(*found, true, result);
}

void DataService::FinishEntry(Running& entry, bool completed, CURLcode result) {
    if (entry.waitingToRetry) {
        // Ended during its wait (a multi handle found broken).
        entry.waitingToRetry = false;
        --waitingToRetry;
    }
    Base::HttpRequest* request = entry.request;
    Base::HttpResponse* response = request->GetResponse();
    if (entry.easy != nullptr) {
        curl_multi_remove_handle(workerMulti, entry.easy);
        entry.easy = nullptr;
    }
    try {
        if (response != nullptr) {
            if (completed)
                response->StoreResult(result);
            else
                response->MarkNotCompleted();
        }
        request->FinishTransfer();
    } catch (const std::bad_alloc&) {
        // Out of memory while finishing: the response goes (its body
        // unhooked from the handle first), and the host receives none.
        response = request->TakeResponse();
        CURL* easy = response != nullptr ? response->GetEasyHandle() : nullptr;
        if (request->HasBody() && request->GetBody() != nullptr) request->GetBody()->Detach(easy);
        delete response;
        response = nullptr;
    }
    // A transient failure with retries left: the entry waits, without its
    // response, and starts again when its wait is over (RestartDue). Not
    // once the service stops.
    std::uint32_t waitMs = 0;
    if (completed && response != nullptr && request->GetResponse() == response && !worker.IsStopRequested() &&
        entry.retries.NextAttempt(*response, &waitMs)) {
        delete request->TakeResponse();
        entry.waitingToRetry = true;
        ++waitingToRetry;
        entry.retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        return;
    }
    SetDone(entry);
}

void DataService::SetDone(Running& entry) {
    if (entry.done) return;
    entry.done = true;
    admission.Ended(entry.origin);
}

void DataService::Abandon(Running& entry) {
    if (entry.waitingToRetry) {
        entry.waitingToRetry = false;
        --waitingToRetry;
    }
    if (entry.done) return;
    if (entry.easy != nullptr) {
        curl_multi_remove_handle(workerMulti, entry.easy);
        entry.easy = nullptr;
    }
    if (Base::HttpResponse* response = entry.request->GetResponse()) response->MarkNotCompleted();
    try {
        entry.request->FinishTransfer();
    } catch (...) {
    }
    SetDone(entry);
}

void DataService::AbandonCancelled() {
    for (;;) {
        Running taken;
        {
            const bool stopping = worker.IsStopRequested();
            // Nothing to abandon: no cancellation is listed (see TakeCompletion).
            if (!stopping && listedCancellations.load() == 0) return;
            CriticalSectionGuard guard(cancelLock);
            auto found = running.end();
            for (auto entry = running.begin(); entry != running.end() && found == running.end(); ++entry)
                if (stopping || TakeCancellation(entry->request->GetId())) found = entry;
            if (found == running.end()) return;
            // Moved out (no allocation: the origin's buffer moves with it).
            taken.request = found->request;
            taken.easy = found->easy;
            taken.done = found->done;
            taken.waitingToRetry = found->waitingToRetry;
            taken.origin.swap(found->origin);
            running.erase(found);
            --runningCount;
        }
        Abandon(taken);
        delete taken.request;
    }
}

bool DataService::FileDone() {
    for (;;) {
        Base::HttpRequest* abandoned = nullptr;
        {
            // The last test and the filing happen under cancelLock, so a
            // cancellation is either seen here or finds the record finished.
            CriticalSectionGuard cancelGuard(cancelLock);
            if (running.empty() || !running.front().done) return true;
            Base::HttpRequest* request = running.front().request;
            if (worker.IsStopRequested() || TakeCancellation(request->GetId())) {
                abandoned = request;
            } else {
                CriticalSectionGuard guard(finishedLock);
                try {
                    finishedRequests.push_back(request);
                } catch (const std::bad_alloc&) {
                    // Stays the oldest running record, which a cancellation
                    // or Stop still reaches; the worker tries again.
                    return false;
                }
            }
            running.pop_front();
            --runningCount;
        }
        if (abandoned != nullptr)
            delete abandoned;
        else
            completionDue = true;
    }
}

void DataService::PostDueCompletion(bool burst) {
    if (!completionDue) return;
    const auto now = std::chrono::steady_clock::now();
    // While transfers keep running, what finishes within kBurstPostMs of the
    // last message goes with the next one: the start-up thread wakes once
    // for them all instead of once each.
    if (burst && now - lastPost < std::chrono::milliseconds(kBurstPostMs)) return;
    completionDue = !PostCompletion(this);
    if (!completionDue) lastPost = now;
}

std::deque<Base::HttpRequest*>::const_iterator DataService::FindWithId(const std::deque<Base::HttpRequest*>& list,
                                                                      std::uint32_t id) {
    return std::find_if(list.begin(), list.end(), [id](const Base::HttpRequest* r) { return r->GetId() == id; });
}

Base::HttpRequest* DataService::TakeFirstWithId(std::deque<Base::HttpRequest*>& list, std::uint32_t id) {
    const auto found = FindWithId(list, id);
    if (found == list.end()) return nullptr;
    Base::HttpRequest* request = *found;
    list.erase(found);
    return request;
}

// Destroys the queued and finished records that cancellations name and
// consumes identifiers that name nothing; a running request's stays listed.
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
                if (request != nullptr || !IsRunning(*id)) {
                    id = cancelledIds.erase(id);
                    listedCancellations.store(cancelledIds.size());
                } else {
                    ++id;
                }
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
    listedCancellations.store(cancelledIds.size());
    return true;
}

bool DataService::TakeCompletion(Base::Completion& completion) {
    Base::HttpRequest* request = nullptr;
    if (listedCancellations.load() == 0) {
        // No cancellation is listed, so none has returned that is still to
        // be applied (Cancel lists its identifier before it returns; only a
        // pass or the worker consumes it, having handled its record): the
        // finished list alone decides, and the worker's cancel lock is not
        // taken.
        CriticalSectionGuard guard(finishedLock);
        if (finishedRequests.empty()) return false;
        request = finishedRequests.front();
        finishedRequests.pop_front();
    } else {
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

Base::HttpRequest* DataService::TakeFirstFinished() {
    CriticalSectionGuard guard(finishedLock);
    return TakeFirst(finishedRequests);
}

}  // namespace Data
}  // namespace Http
