// One asynchronous download: a thread of its own that runs a cache-aware
// download into a file (FileResponse) and then announces itself to its
// service with the completion message.
//
// States, written by the download's thread with release ordering and read by
// the service with acquire ordering, so a service that sees StateFinished
// sees the finished response:
//
//   StateCreated --Run--> StateRunning --transfer done, or answered from the cache--> StateFinished
//                                      --stop requested during the transfer-------> StateStopped
//   StateCreated --its thread could not be started (MarkNotStarted)-----------------> StateFinished
//
// A download may wait in its service, created but not started, for the
// download limits to let it run (see FileService); it holds no thread, no
// handle and no file until then. Without a limit it runs on a thread of its
// own, which, once it has done all its work and announced itself, gives its
// place back to the service (DownloadEnded), the last thing it does. Under a
// limit it runs instead on one of the service's runner threads (Execute),
// which takes the next admitted download when this one is done; the
// download is then marked as run by a runner, and whoever retires it waits
// until the runner has left it (WaitUntilLeft) instead of for a thread.
//
// Out of memory: a download whose response cannot be made, or whose
// preparation throws, is delivered without a response (a failure); a
// completion message that cannot be posted is posted again until one goes
// out or the service asks the thread to stop.
//
// Threads: Run on the download's own thread; RequestStopAndWake from any
// thread (it wakes a transfer waiting in its loop at once); everything else
// by the service under its lock.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "http/base/HttpRequest.h"
#include "platform/Platform.h"
#include "service/AsyncServiceBase.h"
#include "system/thread/CriticalSection.h"
#include "system/thread/Thread.h"

namespace Http {
namespace File {

class FileResponse;
class FileService;

class FileRequest : public System::Thread::Thread, public Base::HttpRequest {
public:
    enum State : std::int32_t { StateCreated = 0, StateRunning = 1, StateFinished = 2, StateStopped = 3 };

    // The stack reserved for each download's thread: 500 downloads take
    // 256 MiB of a 32-bit process's 2 GiB.
    static constexpr std::size_t kStackReservation = 512 * 1024;

    FileRequest(std::uint32_t id, const char* url, const char* headerText, const char* localPath,
                CompletionCallback callback, void* userData, FileService* service);
    ~FileRequest() override = default;

    State GetState() const { return state.load(std::memory_order_acquire); }
    // The origin the service counts the download under (Admission::OriginOf
    // of its URL); set before the thread starts, then only read.
    void SetOrigin(std::string text) { origin.swap(text); }
    const std::string& Origin() const { return origin; }
    // A download whose thread could not be started: finished, without a
    // response (delivered as a failure).
    void MarkNotStarted() { state.store(StateFinished, std::memory_order_release); }

    // The download itself, then (with `announce`) its completion posted:
    // what Run does on the download's own thread, or a runner thread of the
    // service does (which posts once it has left the download).
    void Execute(bool announce = true);
    // Posts the service's completion message. One that cannot be posted (a
    // full queue, no memory) is posted again until one goes out or `stopped`
    // says to give up; the pauses grow to a limit, so a post that keeps
    // failing costs little.
    template <typename Stopped>
    static void Announce(Base::AsyncServiceBase* service, Stopped stopped) {
        std::uint32_t pause = kRetryMs;
        while (!Base::AsyncServiceBase::PostCompletion(service) && !stopped()) {
            platform::SleepMilliseconds(pause);
            if (pause < kRetryLimitMs) pause *= 2;
        }
    }
    // Set by the service before a runner thread takes the download, and by
    // the runner once it no longer touches it (after Execute).
    void MarkOnRunner() { onRunner.store(true, std::memory_order_release); }
    void MarkRunnerLeft() { runnerLeft.store(true, std::memory_order_release); }
    // Returns once no runner thread runs the download (at once for one that
    // has a thread of its own, or none).
    void WaitUntilLeft() const;
    // Sets the stop flag and ends the wait of a running transfer.
    void RequestStopAndWake();

protected:
    std::uint32_t Run() override;

private:
    // The first and the longest pause before the thread tries again to post
    // its completion message (a stop waits at most that long).
    static constexpr std::uint32_t kRetryMs = 10;
    static constexpr std::uint32_t kRetryLimitMs = 160;

    // The download itself; the response is left on the record (none when
    // memory ran out).
    void RunDownload();
    static bool StopTest(void* request);
    static bool RunInLoop(FileResponse& response, void* context);
    // One attempt of the download: a new response on the record (resuming
    // with that validator, see FileResponse).
    void RunAttempt(const std::string& resumeValidator);
    // The wait before a retry, on a multi handle of its own so that
    // RequestStopAndWake ends it at once; false when a stop ended it.
    bool PauseBeforeRetry(std::uint32_t ms);

    std::string localPath;
    std::string origin;
    std::atomic<State> state{StateCreated};
    std::atomic<bool> onRunner{false};
    std::atomic<bool> runnerLeft{false};
    FileService* service;
    CriticalSection multiLock;
    CURLM* runningMulti GUARDED_BY(multiLock) = nullptr;
    bool abandoned = false;  // the download's own thread only
};

}  // namespace File
}  // namespace Http
