// The request service's running list: starting queued requests as the
// admission rule and the limits allow (StartDue, ApplyLimits), their
// transfers on the worker's multi handle, marking them done, and abandoning
// the cancelled ones. Worker only, apart from the reads under cancelLock.
#include "service/DataService.h"

#include <cctype>
#include <new>

#include "http/data/DataResponse.h"
#include "system/NewObject.h"
#include "transport/WaitLoop.h"

namespace Http {
namespace Data {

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

}  // namespace Data
}  // namespace Http
