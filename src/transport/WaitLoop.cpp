/*
 * Drives libcurl's multi interface, either for one transfer until it ends or in single steps that
 * an owner combines into its own loop. A perform moves the transfers on, the message queue then
 * yields their results, and a poll sleeps until there may be more to do. Nothing is kept between
 * calls except in the multi handle.
 */
#include "transport/WaitLoop.h"

#include <chrono>

namespace Transport {

namespace {

CURLMcode PerformAll(CURLM* multi, int* running) {
    CURLMcode performed;
    do {
        performed = curl_multi_perform(multi, running);
    } while (performed == CURLM_CALL_MULTI_PERFORM);
    return performed;
}

// Reads every waiting message; true when one reports `easy` done.
bool ReadDone(CURLM* multi, CURL* easy, CURLcode* result) {
    bool done = false;
    int left = 0;
    // The queue is emptied even after the match, and messages about other handles are dropped, so
    // their results cannot be read later.
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != easy) continue;
        *result = message->data.result;
        done = true;
    }
    return done;
}

}  // namespace

LoopEnd RunTransfer(CURLM* multi, CURL* easy, StopTest stop, void* context, CURLcode* result) {
    int running = 0;
    CURLMcode performed = PerformAll(multi, &running);
    for (;;) {
        // A transfer that ends inside the first perform is read here too.
        if (ReadDone(multi, easy, result)) return LoopEnd::Completed;
        // Asked only after the messages, so a transfer already done ends as Completed even if a
        // stop is wanted.
        if (stop != nullptr && stop(context)) return LoopEnd::Abandoned;
        // With nothing running and no result read, further waiting could not bring one.
        if (performed != CURLM_OK || running == 0) return LoopEnd::NotCompleted;
        if (curl_multi_poll(multi, nullptr, 0, kPollLimitMs, nullptr) != CURLM_OK) return LoopEnd::NotCompleted;
        performed = PerformAll(multi, &running);
    }
}

bool PerformTransfers(CURLM* multi) {
    int running = 0;
    return PerformAll(multi, &running) == CURLM_OK;
}

void ReadFinishedTransfers(CURLM* multi, DoneFunction done, void* context) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Read both before `done` may remove the handle, which frees the message.
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        done(context, easy, result);
    }
}

bool WaitForTransfers(CURLM* multi, int limitMs) {
    // Keeps the wait within 0 to 1000 ms: -1 becomes 0, 5000 becomes 1000.
    if (limitMs < 0) limitMs = 0;
    if (limitMs > kPollLimitMs) limitMs = kPollLimitMs;
    return curl_multi_poll(multi, nullptr, 0, limitMs, nullptr) == CURLM_OK;
}

bool PauseUnlessStopped(CURLM* multi, unsigned ms, StopTest stop, void* context) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stop(context)) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        // An undisturbed pause of 2500 ms is waited as about 1000, 1000 and 500, with the stop
        // test asked before each.
        const int limit = left < kPollLimitMs ? static_cast<int>(left) : kPollLimitMs;
        // A failed wait must not spin: the pause then ends at once.
        if (curl_multi_poll(multi, nullptr, 0, limit, nullptr) != CURLM_OK) return !stop(context);
    }
}

}  // namespace Transport
