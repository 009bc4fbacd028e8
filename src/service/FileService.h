// The download service: every asynchronous download is a FileRequest, a
// thread of its own once it runs; the service keeps the downloads that have
// been neither delivered nor cancelled, finds them by identifier, and on the
// start-up thread hands each finished one to the host's completion function.
//
//   StartDownload --no limit, or room now--> downloads (thread running) --finished--> TakeCompletion --> host
//        |                                        ^
//        +--under the limits--> waiting ----------+ admitted (AdmitDue), oldest first, as downloads end
//                                  |
//         CancelDownload / StopAll: a waiting one is taken out and destroyed (it has no thread);
//         a running one taken out, stopped (its wait woken), waited for, destroyed; no callback
//
// The limits are the process-wide download limits (zopHttpSetDownloadConcurrency,
// ConcurrencyLimits.h), applied by the same Admission rule the request
// service uses, with held origins passed: a waiting download starts once
// fewer than `total` run and fewer than `perHost` go to its origin, and
// never past an older waiting one that the limits would let start. Without
// a limit (the default) every download starts at once, as it always did.
// A waiting download is only a record: no thread, no easy handle, no
// connection, no open file. Under a limit an admitted download runs on a
// runner thread of the service (DownloadRunner) rather than one of its own:
// when it is done (its completion posted), the runner gives its place back
// and takes the next admitted download itself (RunnerDone), so downloads
// that follow one another need no new thread each; a runner with nothing to
// take ends, and more start when more may run. So no more threads run than
// downloads do. A download counts as running from the moment it is admitted
// until its work is done and its completion posted; a change of the limits
// admits from the thread that changed them (LimitsChanged). A download
// started without a limit keeps its own thread, which gives its place back
// as its last step (DownloadEnded).
//
// Under a limit the service also keeps the multi handles of downloads that
// have ended, at most `total` of them, each with at most one idle connection
// (CURLMOPT_MAXCONNECTS 1): the next download takes one instead of making
// its own, so it skips the handle's set-up (on Windows a loopback socket
// pair for its wake-up) and goes out on a connection already open to its
// origin, as a client of one multi handle would. At most `total` handles
// run or wait, so no more connections than that stay open. Without a limit
// each download makes its own and closes it, as it always did.
//
// A finished download is delivered by any completion message of this
// service, its own or an earlier one; each delivery takes one out of the
// list under downloadsLock and the host's function runs with no lock held,
// so it may start, cancel or wait for anything.
//
// Threads: StartDownload, CancelDownload and LimitsChanged from any thread;
// DownloadEnded on a download's own thread; TakeCompletion on the start-up
// thread; StopAll on the shutdown path. Download threads take downloadsLock
// only in DownloadEnded, never while the service waits for them:
// CancelDownload, TakeCompletion and StopAll wait for download threads to
// end with the lock left. Threads are started under downloadsLock.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "service/Admission.h"
#include "service/AsyncServiceBase.h"
#include "service/FileRequest.h"
#include "system/thread/CriticalSection.h"

namespace Http {
namespace File {

class FileService;

// A thread of the download service that runs admitted downloads one after
// another, from the one it was started for to the last its service hands
// it; it ends when there is none. Its service joins and destroys it.
class DownloadRunner : public System::Thread::Thread {
public:
    DownloadRunner(FileService* service, FileRequest* first);
    ~DownloadRunner() override = default;
    // True once its last download is done and it touches nothing more.
    bool HasEnded() const { return ended.load(std::memory_order_acquire); }
    // Gives up a completion message that cannot be posted (at shutdown).
    void Quit() { quit.store(true, std::memory_order_release); }

protected:
    std::uint32_t Run() override;

private:
    FileService* service;
    FileRequest* first;
    std::atomic<bool> ended{false};
    std::atomic<bool> quit{false};
};

class FileService : public Base::AsyncServiceBase {
public:
    FileService();
    ~FileService() override;

    // 0 when the download cannot be recorded (out of memory), or, with no
    // limit set, when its thread cannot be started. Under the limits the
    // download may wait; one whose thread cannot be started once admitted
    // is delivered as a failure.
    // options: the host's for this download (copied), or null.
    std::uint32_t StartDownload(const char* url, const char* headerText, const char* localPath,
                                CompletionCallback callback, void* userData,
                                const Base::TransferOptions* options = nullptr);
    // Returns once the download's thread has ended (at once for a waiting
    // one); nothing for an identifier that names no listed download.
    void CancelDownload(std::uint32_t id);
    // Stops every download (the waiting ones dropped, the running ones all
    // at once, then waits for each); no callback.
    void StopAll();
    // The limits have changed: starts what they now let start.
    void LimitsChanged();
    // A download's thread has finished its work: its place goes to the next.
    void DownloadEnded(const std::string& origin);
    // A runner has finished a download (its completion posted): its place
    // goes to the next; the download this runner runs next, or null (it
    // then ends). The runner never touches `done` again.
    FileRequest* RunnerDone(FileRequest* done);
    // A multi handle for a download's transfer (null without memory), and
    // back once the transfer has left it: kept for the next download under
    // a limit, cleaned up otherwise. Any thread.
    CURLM* TakeMultiHandle();
    void GiveMultiHandle(CURLM* multi);

    void SetLastDownloadIdForTesting(std::uint32_t id);
    int FinishedCountForTesting();
    // The downloads waiting for the limits, oldest first; how many are
    // counted as running.
    std::vector<std::uint32_t> WaitingIdsForTesting();
    std::size_t RunningCountForTesting();

protected:
    bool TakeCompletion(Base::Completion& completion) override;

private:
    static void Retire(FileRequest* download);
    // Starts the waiting downloads the limits let start, oldest first, each
    // on a new runner.
    void AdmitDue() REQUIRES(downloadsLock);
    // The oldest waiting download the limits let start, counted in and
    // listed as admitted; null when none may (or no memory).
    FileRequest* TakeAdmissible() REQUIRES(downloadsLock);
    // Joins and destroys the runners that have ended (with the lock left).
    void ReapRunners() EXCLUDES(downloadsLock);
    // Cleans up the kept multi handles (at the end of StopAll).
    void CloseIdleMultis();

    std::uint32_t lastDownloadId GUARDED_BY(downloadsLock) = 0;
    // Admitted (running, finished or stopped), not yet delivered or cancelled.
    std::deque<FileRequest*> downloads GUARDED_BY(downloadsLock);
    // Waiting for the limits, oldest first; none has a thread.
    std::deque<FileRequest*> waiting GUARDED_BY(downloadsLock);
    Base::Admission admission GUARDED_BY(downloadsLock){Base::Admission::Order::PassHeldOrigins};
    // The runner threads started and not yet joined.
    std::deque<DownloadRunner*> runners GUARDED_BY(downloadsLock);
    // Set by StopAll: nothing more is admitted.
    bool stopping GUARDED_BY(downloadsLock) = false;
    CriticalSection downloadsLock;
    // Idle multi handles kept under a limit (see above); taken and given
    // under their own lock, never together with downloadsLock.
    std::vector<CURLM*> idleMultis GUARDED_BY(multisLock);
    CriticalSection multisLock;
};

}  // namespace File
}  // namespace Http
