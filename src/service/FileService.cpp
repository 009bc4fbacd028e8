#include "service/FileService.h"

#include <algorithm>
#include <new>

#include "service/ConcurrencyLimits.h"
#include "service/ProgressDelivery.h"
#include "system/NewObject.h"

namespace Http {
namespace File {

FileService::FileService() { Register(); }

FileService::~FileService() {
    Unregister();
    StopAll();
}

void FileService::SetLastDownloadIdForTesting(std::uint32_t id) {
    CriticalSectionGuard guard(downloadsLock);
    lastDownloadId = id;
}

std::uint32_t FileService::StartDownload(const char* url, const char* headerText, const char* localPath,
                                         CompletionCallback callback, void* userData,
                                         const Base::TransferOptions* options) {
    // Outside the lock: libcurl parses the URL.
    std::string origin = Base::Admission::OriginOf(url != nullptr ? url : "");
    if (origin.empty()) return 0;
    CriticalSectionGuard guard(downloadsLock);
    std::uint32_t id = lastDownloadId + 1;
    while (id == 0) ++id;
    const Data::ConcurrencyLimits limits = Data::LoadDownloadLimits();
    FileRequest* download = nullptr;
    try {
        download = NewObject<FileRequest>(id, url, headerText, localPath, callback, userData, this);
        if (download == nullptr) return 0;
        download->SetOrigin(std::move(origin));
        if (options != nullptr) {
            download->SetOptions(*options);
            download->SetProgressChannel(Base::ProgressDelivery::MakeChannel(*options));
            download->SetDebugChannel(Base::ProgressDelivery::MakeDebugChannel(*options));
        }
        if (limits.Limited())
            waiting.push_back(download);
        else
            downloads.push_back(download);
    } catch (const std::bad_alloc&) {
        delete download;
        return 0;
    }
    lastDownloadId = id;
    if (limits.Limited()) {
        AdmitDue();
        return id;
    }
    // No limit: it starts at once, and one whose thread cannot start would
    // never be delivered, so it is refused.
    if (!admission.Started(download->Origin())) {
        downloads.pop_back();
        delete download;
        return 0;
    }
    if (!download->Start()) {
        admission.Ended(download->Origin());
        downloads.pop_back();
        delete download;
        return 0;
    }
    return id;
}

DownloadRunner::DownloadRunner(FileService* service, FileRequest* first) : service(service), first(first) {
    SetStackReservation(FileRequest::kStackReservation);
}

std::uint32_t DownloadRunner::Run() {
    for (FileRequest* download = first; download != nullptr;) {
        download->Execute(false);
        download = service->RunnerDone(download);
        // Posted once the runner has left it, so the start-up thread never
        // waits for the runner as it delivers; StopAll ends a post that
        // keeps failing.
        FileRequest::Announce(service, [this] { return quit.load(std::memory_order_acquire); });
    }
    ended.store(true, std::memory_order_release);
    return 0;
}

FileRequest* FileService::TakeAdmissible() {
    if (stopping) return nullptr;
    const Data::ConcurrencyLimits limits = Data::LoadDownloadLimits();
    const std::size_t next = admission.Next(limits, waiting.begin(), waiting.end(),
                                            [](const FileRequest* d) -> const std::string& { return d->Origin(); });
    if (next == Base::Admission::kNone) return nullptr;
    FileRequest* download = waiting[next];
    // Listed as admitted first (which may need memory), then taken off the
    // waiting list (which needs none): without memory it keeps waiting, for
    // the next download that ends or the next change.
    try {
        downloads.push_back(download);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!admission.Started(download->Origin())) {
        downloads.pop_back();
        return nullptr;
    }
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(next));
    return download;
}

void FileService::AdmitDue() {
    while (FileRequest* download = TakeAdmissible()) {
        DownloadRunner* runner = NewObject<DownloadRunner>(this, download);
        bool listed = false;
        if (runner != nullptr) {
            try {
                runners.push_back(runner);
                listed = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (listed) {
            download->MarkOnRunner();
            if (runner->Start()) continue;
            runners.pop_back();
        }
        delete runner;
        // Its identifier was handed out long ago: it is delivered, as a
        // failure without a response (no runner ever had it). A message
        // that cannot be posted now goes out with the next completion of
        // the service.
        download->MarkRunnerLeft();
        admission.Ended(download->Origin());
        download->MarkNotStarted();
        PostCompletion(this);
    }
}

FileRequest* FileService::RunnerDone(FileRequest* done) {
    FileRequest* next = nullptr;
    {
        CriticalSectionGuard guard(downloadsLock);
        admission.Ended(done->Origin());
        // From here on `done` may be retired and destroyed by whoever
        // delivers, cancels or stops it.
        done->MarkRunnerLeft();
        next = TakeAdmissible();
        if (next != nullptr) next->MarkOnRunner();
        // Raised limits may let more start than this runner takes.
        AdmitDue();
    }
    ReapRunners();
    return next;
}

void FileService::ReapRunners() {
    for (;;) {
        DownloadRunner* ended = nullptr;
        {
            CriticalSectionGuard guard(downloadsLock);
            for (auto runner = runners.begin(); runner != runners.end(); ++runner)
                if ((*runner)->HasEnded()) {
                    ended = *runner;
                    runners.erase(runner);
                    break;
                }
        }
        if (ended == nullptr) return;
        ended->Stop();
        delete ended;
    }
}

CURLM* FileService::TakeMultiHandle() {
    {
        CriticalSectionGuard guard(multisLock);
        if (!idleMultis.empty()) {
            CURLM* multi = idleMultis.back();
            idleMultis.pop_back();
            return multi;
        }
    }
    return curl_multi_init();
}

void FileService::GiveMultiHandle(CURLM* multi) {
    if (multi == nullptr) return;
    const Data::ConcurrencyLimits limits = Data::LoadDownloadLimits();
    bool kept = false;
    if (limits.Limited()) {
        // One idle connection at most: a handle keeps the one its last
        // transfer used, for the next download to that origin.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
        CriticalSectionGuard guard(multisLock);
        if (idleMultis.size() < limits.total) {
            try {
                idleMultis.push_back(multi);
                kept = true;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    // Its connections close with it.
    if (!kept) curl_multi_cleanup(multi);
}

void FileService::LimitsChanged() {
    CriticalSectionGuard guard(downloadsLock);
    AdmitDue();
}

void FileService::DownloadEnded(const std::string& origin) {
    {
        CriticalSectionGuard guard(downloadsLock);
        admission.Ended(origin);
        AdmitDue();
    }
    ReapRunners();
}

// Waits for the download's thread (woken first, if it still runs), then
// closes its handle.
void FileService::Retire(FileRequest* download) {
    download->Wait();
    download->Stop();
    download->WaitUntilLeft();
}

void FileService::CancelDownload(std::uint32_t id) {
    FileRequest* download = nullptr;
    bool waited = false;
    {
        CriticalSectionGuard guard(downloadsLock);
        auto named = [id](FileRequest* listed) { return listed->GetId() == id; };
        auto found = std::find_if(downloads.begin(), downloads.end(), named);
        if (found != downloads.end()) {
            download = *found;
            downloads.erase(found);
        } else {
            // A waiting download has no thread and has touched nothing: it
            // is only taken out.
            auto queued = std::find_if(waiting.begin(), waiting.end(), named);
            if (queued == waiting.end()) return;
            download = *queued;
            waiting.erase(queued);
            waited = true;
        }
    }
    if (!waited) {
        download->RequestStopAndWake();
        Retire(download);
    }
    delete download;
}

int FileService::FinishedCountForTesting() {
    CriticalSectionGuard guard(downloadsLock);
    return static_cast<int>(std::count_if(downloads.begin(), downloads.end(), [](FileRequest* listed) {
        return listed->GetState() == FileRequest::StateFinished;
    }));
}

std::vector<std::uint32_t> FileService::WaitingIdsForTesting() {
    std::vector<std::uint32_t> ids;
    CriticalSectionGuard guard(downloadsLock);
    for (const FileRequest* download : waiting) ids.push_back(download->GetId());
    return ids;
}

std::size_t FileService::RunningCountForTesting() {
    CriticalSectionGuard guard(downloadsLock);
    return admission.Running();
}

bool FileService::TakeCompletion(Base::Completion& completion) {
    FileRequest* download = nullptr;
    {
        CriticalSectionGuard guard(downloadsLock);
        auto found = std::find_if(downloads.begin(), downloads.end(), [](FileRequest* listed) {
            return listed->GetState() == FileRequest::StateFinished;
        });
        if (found == downloads.end()) return false;
        download = *found;
        downloads.erase(found);
    }
    // Finished: its thread has posted and is ending, or is still trying to
    // post (for want of memory), which the stop request ends.
    download->RequestStop();
    Retire(download);
    completion = Base::HttpRequest::Release(download);
    return true;
}

void FileService::StopAll() {
    // Nothing is admitted from here on; every running download is woken
    // first, then each is taken out and waited for, one at a time, so that
    // nothing needs memory here. The waiting ones go without a thread ever
    // started, their destinations untouched.
    {
        CriticalSectionGuard guard(downloadsLock);
        stopping = true;
        for (FileRequest* download : downloads) download->RequestStopAndWake();
        for (DownloadRunner* runner : runners) runner->Quit();
    }
    for (;;) {
        FileRequest* download;
        {
            CriticalSectionGuard guard(downloadsLock);
            if (waiting.empty()) break;
            download = waiting.front();
            waiting.pop_front();
        }
        delete download;
    }
    for (;;) {
        FileRequest* download;
        {
            CriticalSectionGuard guard(downloadsLock);
            if (downloads.empty()) break;
            download = downloads.front();
            downloads.pop_front();
        }
        Retire(download);
        delete download;
    }
    // Every download has been left: each runner ends as it asks for the
    // next one, and is joined here.
    for (;;) {
        DownloadRunner* runner;
        {
            CriticalSectionGuard guard(downloadsLock);
            if (runners.empty()) break;
            runner = runners.front();
            runners.pop_front();
        }
        runner->Stop();
        delete runner;
    }
    // Every download has ended: the kept handles and their connections go.
    CloseIdleMultis();
}

void FileService::CloseIdleMultis() {
    for (;;) {
        CURLM* multi;
        {
            CriticalSectionGuard guard(multisLock);
            if (idleMultis.empty()) break;
            multi = idleMultis.back();
            idleMultis.pop_back();
        }
        curl_multi_cleanup(multi);
    }
    CriticalSectionGuard guard(multisLock);
    std::vector<CURLM*>().swap(idleMultis);
}

}  // namespace File
}  // namespace Http
