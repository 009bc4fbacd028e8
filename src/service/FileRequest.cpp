#include "service/FileRequest.h"

#include "http/base/RetryPolicy.h"
#include "http/file/FileResponse.h"
#include "service/AsyncServiceBase.h"
#include "service/FileService.h"
#include "system/NewObject.h"
#include "transport/WaitLoop.h"

namespace Http {
namespace File {

FileRequest::FileRequest(std::uint32_t id, const char* url, const char* headerText, const char* localPath,
                         CompletionCallback callback, void* userData, FileService* service)
    : HttpRequest(id, url, headerText, callback, userData),
      localPath(localPath != nullptr ? localPath : ""),
      service(service) {
    SetStackReservation(kStackReservation);
}

void FileRequest::RequestStopAndWake() {
    RequestStop();
    CriticalSectionGuard guard(multiLock);
    if (runningMulti != nullptr) curl_multi_wakeup(runningMulti);
}

bool FileRequest::StopTest(void* request) { return static_cast<FileRequest*>(request)->IsStopRequested(); }

// Every transfer of the download, the repeat after a 304 included, runs in
// the wait loop, so a stop wakes and abandons it.
bool FileRequest::RunInLoop(FileResponse& response, void* context) {
    auto* self = static_cast<FileRequest*>(context);
    CURL* easy = response.GetEasyHandle();
    // The service's: a kept one under a download limit (with the connection
    // its last transfer left open), a new one otherwise.
    CURLM* multi = self->service->TakeMultiHandle();
    if (multi == nullptr || easy == nullptr) {
        self->service->GiveMultiHandle(multi);
        response.MarkNotCompleted();
        return false;
    }
    curl_multi_add_handle(multi, easy);
    {
        CriticalSectionGuard guard(self->multiLock);
        self->runningMulti = multi;
    }
    CURLcode result = CURLE_OK;
    Transport::LoopEnd end = Transport::RunTransfer(multi, easy, &FileRequest::StopTest, self, &result);
    {
        CriticalSectionGuard guard(self->multiLock);
        self->runningMulti = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
    self->service->GiveMultiHandle(multi);
    if (end == Transport::LoopEnd::Abandoned) self->abandoned = true;
    if (end != Transport::LoopEnd::Completed) {
        response.MarkNotCompleted();
        return false;
    }
    response.StoreResult(result);
    return result == CURLE_OK;
}

void FileRequest::Execute(bool announce) {
    // Stopped before a runner came to it (cancelled, or shut down): nothing
    // is touched, nothing delivered, as for a thread stopped before it ran.
    if (IsStopRequested()) {
        state.store(StateStopped, std::memory_order_release);
        return;
    }
    state.store(StateRunning, std::memory_order_release);
    RunDownload();
    state.store(abandoned ? StateStopped : StateFinished, std::memory_order_release);
    // The service stops waiting for this download when it delivers, cancels
    // or stops it, and asks its thread to end.
    if (announce) Announce(service, [this] { return IsStopRequested(); });
}

std::uint32_t FileRequest::Run() {
    Execute();
    // Its connection, handle and file were closed long before: the next
    // waiting download starts in its place, as late as this thread can
    // give it. (Whoever waits for this thread, to deliver, cancel or stop
    // it, holds no lock of the service meanwhile.)
    service->DownloadEnded(origin);
    return 0;
}

void FileRequest::WaitUntilLeft() const {
    while (onRunner.load(std::memory_order_acquire) && !runnerLeft.load(std::memory_order_acquire))
        platform::SleepMilliseconds(1);
}

void FileRequest::RunDownload() {
    Base::RetryPolicy retries(GetOptions());
    std::string validator;
    RunAttempt(validator);
    std::uint32_t waitMs = 0;
    while (!abandoned && GetResponse() != nullptr && retries.NextAttempt(*GetResponse(), &waitMs)) {
        // A resuming retry is tied to the version an earlier attempt began.
        const std::string seen = static_cast<FileResponse*>(GetResponse())->AnswerValidator();
        if (!seen.empty()) validator = seen;
        if (!PauseBeforeRetry(waitMs)) {
            // Stopped while waiting: the download ends as one stopped during
            // its transfer.
            abandoned = true;
            return;
        }
        // Each retry writes the destination again from its start (or
        // resumes it, with ZOPOPT_RESUME).
        delete TakeResponse();
        RunAttempt(validator);
    }
}

bool FileRequest::PauseBeforeRetry(std::uint32_t ms) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        // No handle to wait on: a plain sleep, in slices a stop can end.
        for (std::uint32_t left = ms; left > 0 && !IsStopRequested();) {
            const std::uint32_t slice = left < kRetryMs ? left : kRetryMs;
            platform::SleepMilliseconds(slice);
            left -= slice;
        }
        return !IsStopRequested();
    }
    {
        CriticalSectionGuard guard(multiLock);
        runningMulti = multi;
    }
    const bool waited = Transport::PauseUnlessStopped(multi, ms, &FileRequest::StopTest, this);
    {
        CriticalSectionGuard guard(multiLock);
        runningMulti = nullptr;
    }
    curl_multi_cleanup(multi);
    return waited;
}

void FileRequest::RunAttempt(const std::string& resumeValidator) {
    // Without memory for a response the download is still delivered, with
    // no response: every accessor reads that as a failure.
    auto* response = NewObject<FileResponse>();
    if (response == nullptr) return;
    SetResponse(response);
    try {
        response->SetTransferRunner(&FileRequest::RunInLoop, this);
        response->SetResumeValidator(resumeValidator);
        response->SetLocalPath(localPath.c_str());
        response->SetUrl(GetUrl().c_str());
        response->AddRequestHeaders(GetHeaderText().c_str());
        curl_easy_setopt(response->GetEasyHandle(), CURLOPT_HTTPGET, 1L);
        // False when the cache answered, or when the response could not be
        // prepared: nothing to transfer.
        if (PrepareTransfer()) response->RunTransfer();
        FinishTransfer();
    } catch (const std::bad_alloc&) {
        // Out of memory on the way (the wait loop has ended by then): the
        // response goes, and the host receives none.
        delete TakeResponse();
    }
}

}  // namespace File
}  // namespace Http
