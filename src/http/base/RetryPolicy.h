// When a transfer is tried again, and after how long, as curl's command-line
// tool does it (libcurl itself never retries): up to the host's number of
// retries (ZOPOPT_RETRIES) after a transient failure:
//
//   libcurl's 28 (time-out), 6 (host not resolved), 5 (proxy not resolved),
//   and 7 (connection refused) only when the host asks for it too
//   (ZOPOPT_RETRY_CONNREFUSED); a completed answer with status 408, 429,
//   500, 502, 503 or 504.
//
// The wait before each retry: what the answer's Retry-After asks for (0
// included) when it has one, otherwise a back-off that starts at 1 s and
// doubles; either way at most ZOPOPT_RETRY_MAX_WAIT_MS (10 minutes unless
// set). A transfer that did not complete (cancelled, abandoned, stopped)
// is never tried again.
//
// Each kind of transfer waits its own way, so that a cancellation or a
// shutdown ends the wait at once: synchronous calls with WaitOnCallingThread
// (ended by InterruptWaits), the request service and the download threads
// in curl_multi_poll (ended by curl_multi_wakeup).
//
// One policy per transfer, used by the thread running it; the testing hook
// and the interruption are process-wide atomics.
#pragma once

#include <cstdint>

#include "http/base/HttpResponse.h"
#include "http/base/TransferOptions.h"

namespace Http {
namespace Base {

class RetryPolicy {
public:
    static constexpr std::uint32_t kFirstDelayMs = 1000;
    static constexpr std::uint32_t kDefaultMaxWaitMs = 10 * 60 * 1000;

    // No retries.
    RetryPolicy() : RetryPolicy(TransferOptions()) {}
    explicit RetryPolicy(const TransferOptions& options);

    // After an attempt has finished (its handle back): true when another
    // attempt follows, with the wait before it in *waitMs.
    bool NextAttempt(const HttpResponse& finished, std::uint32_t* waitMs);
    // Whether the outcome is one that is tried again (retries left or not).
    bool IsTransient(const HttpResponse& finished) const;
    std::uint32_t RetriesDone() const { return retriesDone; }

    // Sleeps for ms on the calling thread; false when InterruptWaits ended
    // the wait early (the caller then stops trying).
    static bool WaitOnCallingThread(std::uint32_t ms);
    // Shutdown ends every synchronous wait at once, and no new one begins,
    // until it is over (false again).
    static void InterruptWaits(bool interrupt);

    // For tests: the first back-off in place of kFirstDelayMs (0: the default).
    static void SetFirstDelayForTesting(std::uint32_t ms);

private:
    std::uint32_t retriesAllowed;
    std::uint32_t retriesDone = 0;
    bool connectionRefused;
    std::uint32_t maxWaitMs;
    std::uint32_t nextBackOffMs;
};

}  // namespace Base
}  // namespace Http
