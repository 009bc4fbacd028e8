// The wait loop of every asynchronous transfer: one easy handle on a multi
// handle, performed until libcurl reports it done or the owner asks to
// abandon it.
//
// Each pass: perform, read libcurl's messages (the transfer's result is
// taken from its CURLMSG_DONE), then ask the stop test; then wait in
// curl_multi_poll, which costs no CPU while the transfer is idle and also
// covers libcurl's phases without a descriptor (name resolution, back-off).
// Another thread ends a wait at once with curl_multi_wakeup on the same
// multi handle (a cancellation, a shutdown).
//
// Threads: RunTransfer runs on the thread that owns the transfer; the stop
// test runs there too, once per pass. Only curl_multi_wakeup may be called
// from elsewhere while it runs.
#pragma once

#include <curl/curl.h>

namespace Transport {

enum class LoopEnd {
    Completed,     // libcurl reported the transfer done; *result holds its code
    Abandoned,     // the stop test asked to abandon it
    NotCompleted,  // waiting failed before libcurl reported it done
};

// True when the transfer must be abandoned. Called once per pass.
using StopTest = bool (*)(void* context);

// The longest single wait; a wake-up, socket activity or one of libcurl's
// own timers ends it sooner.
constexpr int kPollLimitMs = 1000;

// Runs `easy`, already added to `multi`, until one of the three ends.
LoopEnd RunTransfer(CURLM* multi, CURL* easy, StopTest stop, void* context, CURLcode* result);

// The pieces of the same loop for an owner that runs several transfers on
// one multi handle and decides itself when to add, abandon or stop
// (the request service's worker running requests side by side).
//
// One pass of libcurl's work on every transfer of `multi`; false when
// libcurl reports the multi handle itself broken.
bool PerformTransfers(CURLM* multi);
// Hands every transfer libcurl has reported done since the last call to
// `done`, with its result. `done` may remove the handle from `multi`.
using DoneFunction = void (*)(void* context, CURL* easy, CURLcode result);
void ReadFinishedTransfers(CURLM* multi, DoneFunction done, void* context);
// Waits (at most limitMs, itself at most kPollLimitMs) for socket activity,
// one of libcurl's timers or curl_multi_wakeup; false when waiting failed.
bool WaitForTransfers(CURLM* multi, int limitMs = kPollLimitMs);
// Waits ms on `multi` (with no transfer, or with transfers of its own),
// ended at once by curl_multi_wakeup once the stop test says so; false when
// the stop test ended it.
bool PauseUnlessStopped(CURLM* multi, unsigned ms, StopTest stop, void* context);

}  // namespace Transport
