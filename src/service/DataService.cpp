#include "service/DataService.h"

#include <algorithm>
#include <new>

#include "http/data/DataResponse.h"

namespace Http {
namespace Data {

namespace {
// Stored on an easy handle whose wait loop ended without libcurl reporting
// the transfer done (the poll failed): it did not complete, so the response
// must not read as a success.
constexpr CURLcode kTransferNotCompleted = CURLE_ABORTED_BY_CALLBACK;
}  // namespace

DataService::DataService() : worker(this) {
    wakeup.Create();
    Register();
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

std::uint32_t DataService::Enqueue(const char* url, const char* headerText, CompletionCallback callback,
                                   void* userData, std::int32_t ownsBody, CurlStream::CurlData* body) {
    std::uint32_t id;
    {
        CriticalSectionGuard guard(pendingLock);
        id = lastRequestId + 1;
        while (id == 0) ++id;
        auto* request = new (std::nothrow) Base::HttpRequest(id, url, headerText, callback, userData);
        if (request == nullptr) return 0;
        lastRequestId = id;
        if (body != nullptr) request->SetBody(body, ownsBody);
        pendingRequests.push_back(request);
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
    CriticalSectionGuard guard(cancelLock);
    cancelledIds.push_back(id);
    // The running transfer is abandoned at once, not after its next wait.
    if (runningMulti != nullptr && runningId == id) curl_multi_wakeup(runningMulti);
}

void DataService::Step() {
    std::uint32_t waited = wakeup.Wait();
    // Without a semaphore every wait fails at once; sleep instead of spinning.
    if (waited == platform::kWaitFailed) platform::SleepMilliseconds(Semaphore::kWaitLimitMs);
    if (waited != platform::kWaitObject0) return;
    ApplyCancellations();
    for (;;) {
        Base::HttpRequest* request = nullptr;
        {
            CriticalSectionGuard guard(pendingLock);
            if (!pendingRequests.empty()) {
                request = pendingRequests.front();
                pendingRequests.pop_front();
            }
        }
        if (request == nullptr) return;
        Execute(request);
    }
}

Base::HttpRequest* DataService::TakeFirstWithId(std::deque<Base::HttpRequest*>& list, std::uint32_t id) {
    auto found = std::find_if(list.begin(), list.end(), [id](Base::HttpRequest* r) { return r->GetId() == id; });
    if (found == list.end()) return nullptr;
    Base::HttpRequest* request = *found;
    list.erase(found);
    return request;
}

// Consumes every queued cancellation up to an identifier 0 (which ends the
// pass; those behind it wait for the next one). A running request is in
// neither list, so its cancellation is consumed here without effect.
void DataService::ApplyCancellations() {
    CriticalSectionGuard cancelGuard(cancelLock);
    while (!cancelledIds.empty()) {
        std::uint32_t id = cancelledIds.front();
        cancelledIds.pop_front();
        if (id == 0) return;
        Base::HttpRequest* pending;
        {
            CriticalSectionGuard guard(pendingLock);
            pending = TakeFirstWithId(pendingRequests, id);
        }
        delete pending;
        Base::HttpRequest* finished;
        {
            CriticalSectionGuard guard(finishedLock);
            finished = TakeFirstWithId(finishedRequests, id);
        }
        delete finished;
    }
}

void DataService::Execute(Base::HttpRequest* request) {
    if (Perform(request)) {
        {
            CriticalSectionGuard guard(finishedLock);
            finishedRequests.push_back(request);
        }
        PostCompletion(this);
    } else {
        delete request;
    }
}

bool DataService::Perform(Base::HttpRequest* request) {
    auto* response = new (std::nothrow) DataResponse;
    if (response == nullptr) return false;  // out of memory: dropped like a cancelled request
    request->SetResponse(response);
    response->SetUrl(request->GetUrl().c_str());
    response->AddRequestHeaders(request->GetHeaderText().c_str());
    request->PrepareTransfer();

    CURLM* multi = curl_multi_init();
    bool completed = true;
    if (multi == nullptr || response->GetEasyHandle() == nullptr) {
        Base::HttpResponse::StoreResult(response->GetEasyHandle(), kTransferNotCompleted);
    } else {
        curl_multi_add_handle(multi, response->GetEasyHandle());
        {
            CriticalSectionGuard guard(cancelLock);
            runningMulti = multi;
            runningId = request->GetId();
        }
        completed = TransferLoop(multi, response->GetEasyHandle(), request->GetId());
        {
            CriticalSectionGuard guard(cancelLock);
            runningMulti = nullptr;
            runningId = 0;
        }
    }
    request->FinishTransfer();
    // The easy handle stays added; it goes with the response.
    if (multi != nullptr) curl_multi_cleanup(multi);
    return completed;
}

bool DataService::TransferLoop(CURLM* multi, CURL* easy, std::uint32_t id) {
    bool done = false;
    auto readMessages = [&done, easy, multi] {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Base::HttpResponse::StoreResult(message->easy_handle, message->data.result);
            if (message->easy_handle == easy) done = true;
        }
    };
    int running = 0;
    auto perform = [multi, &running] {
        CURLMcode performed;
        do {
            performed = curl_multi_perform(multi, &running);
        } while (performed == CURLM_CALL_MULTI_PERFORM);
        return performed;
    };

    CURLMcode result = perform();
    while (running != 0 && result == CURLM_OK) {
        result = curl_multi_poll(multi, nullptr, 0, kPollLimitMs, nullptr);
        if (result != CURLM_OK) break;
        result = perform();
        readMessages();
        if (TakeCancellation(id)) return false;
    }
    // A transfer that ended in the first perform is read here.
    readMessages();
    if (!done) Base::HttpResponse::StoreResult(easy, kTransferNotCompleted);
    return true;
}

bool DataService::TakeCancellation(std::uint32_t id) {
    CriticalSectionGuard guard(cancelLock);
    auto found = std::find(cancelledIds.begin(), cancelledIds.end(), id);
    if (found == cancelledIds.end()) return false;
    cancelledIds.erase(found);
    return true;
}

void DataService::Deliver() {
    ApplyCancellations();
    Base::HttpRequest* request = nullptr;
    {
        CriticalSectionGuard guard(finishedLock);
        if (!finishedRequests.empty()) {
            request = finishedRequests.front();
            finishedRequests.pop_front();
        }
    }
    if (request != nullptr) Base::HttpRequest::Complete(request);
}

void DataService::Stop() {
    worker.Stop();
    std::deque<Base::HttpRequest*> dropped;
    {
        CriticalSectionGuard guard(pendingLock);
        dropped.swap(pendingRequests);
    }
    for (Base::HttpRequest* request : dropped) delete request;
    dropped.clear();
    {
        CriticalSectionGuard guard(finishedLock);
        dropped.swap(finishedRequests);
    }
    for (Base::HttpRequest* request : dropped) delete request;
}

}  // namespace Data
}  // namespace Http
