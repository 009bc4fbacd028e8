/*
 * Decides after each finished attempt whether another follows and how long to wait before it.
 * NextAttempt spends one retry from the budget fixed at construction and works out the wait; a
 * synchronous caller then passes that wait to WaitOnCallingThread. The back-off state belongs to
 * one policy object, while the two atomics are shared by the whole process.
 */
#include "http/base/RetryPolicy.h"

#include <atomic>

#include "platform/Platform.h"

namespace Http {
namespace Base {

namespace {

std::atomic<std::uint32_t> firstDelayForTesting{0};
std::atomic<bool> waitsInterrupted{false};

// The slice a synchronous wait sleeps before it looks at the interruption.
constexpr std::uint32_t kWaitSliceMs = 20;

bool IsRetriedStatus(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

RetryPolicy::RetryPolicy(const TransferOptions& options)
    : retriesAllowed(options.retries.set ? options.retries.value : 0),
      connectionRefused(options.retryConnectionRefused.set && options.retryConnectionRefused.value),
      maxWaitMs(options.retryMaxWaitMs.set ? options.retryMaxWaitMs.value : kDefaultMaxWaitMs) {
    // Read once, so a changed testing delay reaches only policies built afterwards.
    const std::uint32_t first = firstDelayForTesting.load(std::memory_order_relaxed);
    nextBackOffMs = first != 0 ? first : kFirstDelayMs;
}

void RetryPolicy::SetFirstDelayForTesting(std::uint32_t ms) { firstDelayForTesting = ms; }

void RetryPolicy::InterruptWaits(bool interrupt) { waitsInterrupted = interrupt; }

bool RetryPolicy::IsTransient(const HttpResponse& finished) const {
    const std::int32_t error = finished.GetErrorCode();
    switch (error) {
        case CURLE_OK:
        // ZOPOPT_FAIL_ON_ERROR: the answer's status failed the transfer.
        case CURLE_HTTP_RETURNED_ERROR: return IsRetriedStatus(finished.GetStatusCode());
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return true;
        case CURLE_COULDNT_CONNECT: return connectionRefused;
        default: return false;
    }
}

// When it returns false, neither the retry count, the back-off nor *waitMs has been touched.
bool RetryPolicy::NextAttempt(const HttpResponse& finished, std::uint32_t* waitMs) {
    if (retriesDone >= retriesAllowed || !IsTransient(finished)) return false;
    ++retriesDone;
    std::uint32_t wait;
    const std::int32_t error = finished.GetErrorCode();
    if ((error == CURLE_OK || error == CURLE_HTTP_RETURNED_ERROR) && finished.GetHeader("Retry-After") != nullptr) {
        // The server's wish (a date already past, or text libcurl cannot
        // read, counts as 0), up to the cap.
        const std::int64_t seconds = finished.GetRetryAfterSeconds();
        // Comparing in seconds first keeps the 32-bit product from overflowing. With a cap of 1500
        // ms, 1 s gives 1000 and 2 s or more gives 1500.
        wait = seconds >= static_cast<std::int64_t>(maxWaitMs) / 1000 + 1 ? maxWaitMs
                                                                           : static_cast<std::uint32_t>(seconds) * 1000;
    } else {
        wait = nextBackOffMs;
        // Testing against half the cap avoids overflow in the doubling. A cap of 5000 gives waits
        // of 1000, 2000, 4000, then 5000.
        nextBackOffMs = nextBackOffMs > maxWaitMs / 2 ? maxWaitMs : nextBackOffMs * 2;
    }
    *waitMs = wait < maxWaitMs ? wait : maxWaitMs;
    return true;
}

bool RetryPolicy::WaitOnCallingThread(std::uint32_t ms) {
    for (;;) {
        // Tested before the zero check, so even a wait of 0 is refused during an interruption.
        if (waitsInterrupted.load()) return false;
        if (ms == 0) return true;
        const std::uint32_t slice = ms < kWaitSliceMs ? ms : kWaitSliceMs;
        platform::SleepMilliseconds(slice);
        ms -= slice;
    }
}

}  // namespace Base
}  // namespace Http
