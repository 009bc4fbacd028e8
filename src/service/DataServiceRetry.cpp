// The request service's retries: running entries whose transfer ended in a
// transient failure wait, holding their place, and start again when their
// wait is over; the worker's wait is cut to the nearest one. Worker only.
#include "service/DataService.h"

#include <chrono>
#include <cstdio>

#include "transport/WaitLoop.h"

namespace Http {
namespace Data {

void DataService::RestartDue() {
    if (waitingToRetry == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0;; ++i) {
        Running* entry;
        {
            CriticalSectionGuard guard(cancelLock);
            if (i >= running.size()) return;
            entry = &running[i];
        }
        // Only the worker changes entries (see StartDue).
        if (!entry->waitingToRetry || entry->retryAt > now) continue;
        entry->waitingToRetry = false;
        --waitingToRetry;
        Base::HttpRequest* request = entry->request;
        // The body is sent again from its first byte.
        if (request->HasBody() && request->GetBody() != nullptr) request->GetBody()->Seek(0, SEEK_SET);
        StartTransfer(*entry);
    }
}

int DataService::WaitLimitMs() {
    if (waitingToRetry == 0) return Transport::kPollLimitMs;
    const auto now = std::chrono::steady_clock::now();
    long long limit = Transport::kPollLimitMs;
    CriticalSectionGuard guard(cancelLock);
    for (const Running& entry : running) {
        if (!entry.waitingToRetry) continue;
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.retryAt - now).count();
        if (left < limit) limit = left < 0 ? 0 : left;
    }
    return static_cast<int>(limit);
}

}  // namespace Data
}  // namespace Http
