// The download service: every asynchronous download is a FileRequest, a
// thread of its own; the service keeps the downloads that have been neither
// delivered nor cancelled, finds them by identifier, and on the start-up
// thread hands each finished one to the host's completion function.
//
//   StartDownload -> downloads (thread running) --finished--> TakeCompletion --> host
//                        |                                          
//         CancelDownload / StopAll: taken out, stopped (its wait woken), waited for, destroyed; no callback
//
// A finished download is delivered by any completion message of this
// service, its own or an earlier one; each delivery takes one out of the
// list under downloadsLock and the host's function runs with no lock held,
// so it may start, cancel or wait for anything.
//
// Threads: StartDownload and CancelDownload from any thread; TakeCompletion
// on the start-up thread; StopAll on the shutdown path. Download threads
// never take downloadsLock. CancelDownload, TakeCompletion and StopAll wait
// for download threads to end, never while holding a lock a download needs.
#pragma once

#include <cstdint>
#include <deque>

#include "service/AsyncServiceBase.h"
#include "service/FileRequest.h"
#include "system/thread/CriticalSection.h"

namespace Http {
namespace File {

class FileService : public Base::AsyncServiceBase {
public:
    FileService();
    ~FileService() override;

    // 0 when the download cannot be recorded (out of memory).
    // options: the host's for this download (copied), or null.
    std::uint32_t StartDownload(const char* url, const char* headerText, const char* localPath,
                                CompletionCallback callback, void* userData,
                                const Base::TransferOptions* options = nullptr);
    // Returns once the download's thread has ended; nothing for an
    // identifier that names no listed download.
    void CancelDownload(std::uint32_t id);
    // Stops every download (all at once, then waits for each); no callback.
    void StopAll();

    void SetLastDownloadIdForTesting(std::uint32_t id);
    int FinishedCountForTesting();

protected:
    bool TakeCompletion(Base::Completion& completion) override;

private:
    static void Retire(FileRequest* download);

    std::uint32_t lastDownloadId GUARDED_BY(downloadsLock) = 0;
    std::deque<FileRequest*> downloads GUARDED_BY(downloadsLock);
    CriticalSection downloadsLock;
};

}  // namespace File
}  // namespace Http
