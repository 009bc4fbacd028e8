#include "service/FileService.h"

#include <algorithm>
#include <new>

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
    CriticalSectionGuard guard(downloadsLock);
    std::uint32_t id = lastDownloadId + 1;
    while (id == 0) ++id;
    FileRequest* download = nullptr;
    try {
        download = NewObject<FileRequest>(id, url, headerText, localPath, callback, userData, this);
        if (download == nullptr) return 0;
        if (options != nullptr) {
            download->SetOptions(*options);
            download->SetProgressChannel(Base::ProgressDelivery::MakeChannel(*options));
            download->SetDebugChannel(Base::ProgressDelivery::MakeDebugChannel(*options));
        }
        downloads.push_back(download);
    } catch (const std::bad_alloc&) {
        delete download;
        return 0;
    }
    lastDownloadId = id;
    // A download whose thread cannot start would never be delivered: refused.
    if (!download->Start()) {
        downloads.pop_back();
        delete download;
        return 0;
    }
    return id;
}

// Waits for the download's thread (woken first, if it still runs), then
// closes its handle.
void FileService::Retire(FileRequest* download) {
    download->Wait();
    download->Stop();
}

void FileService::CancelDownload(std::uint32_t id) {
    FileRequest* download = nullptr;
    {
        CriticalSectionGuard guard(downloadsLock);
        auto found = std::find_if(downloads.begin(), downloads.end(),
                                  [id](FileRequest* listed) { return listed->GetId() == id; });
        if (found == downloads.end()) return;
        download = *found;
        downloads.erase(found);
    }
    download->RequestStopAndWake();
    Retire(download);
    delete download;
}

int FileService::FinishedCountForTesting() {
    CriticalSectionGuard guard(downloadsLock);
    return static_cast<int>(std::count_if(downloads.begin(), downloads.end(), [](FileRequest* listed) {
        return listed->GetState() == FileRequest::StateFinished;
    }));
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
    // Every download is woken first, then each is taken out and waited for,
    // one at a time, so that nothing needs memory here.
    {
        CriticalSectionGuard guard(downloadsLock);
        for (FileRequest* download : downloads) download->RequestStopAndWake();
    }
    for (;;) {
        FileRequest* download;
        {
            CriticalSectionGuard guard(downloadsLock);
            if (downloads.empty()) return;
            download = downloads.front();
            downloads.pop_front();
        }
        Retire(download);
        delete download;
    }
}

}  // namespace File
}  // namespace Http
