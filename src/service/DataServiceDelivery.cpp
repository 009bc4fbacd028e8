// The request service's delivery: done entries filed, oldest first, on the
// finished list; the completion message posted (in bursts while transfers
// run); and the records taken on the start-up thread for the host.
#include "service/DataService.h"

#include <chrono>
#include <new>

namespace Http {
namespace Data {

bool DataService::FileDone() {
    for (;;) {
        Base::HttpRequest* abandoned = nullptr;
        {
            // The last test and the filing happen under cancelLock, so a
            // cancellation is either seen here or finds the record finished.
            CriticalSectionGuard cancelGuard(cancelLock);
            if (running.empty() || !running.front().done) return true;
            Base::HttpRequest* request = running.front().request;
            if (worker.IsStopRequested() || TakeCancellation(request->GetId())) {
                abandoned = request;
            } else {
                CriticalSectionGuard guard(finishedLock);
                try {
                    finishedRequests.push_back(request);
                } catch (const std::bad_alloc&) {
                    // Stays the oldest running record, which a cancellation
                    // or Stop still reaches; the worker tries again.
                    return false;
                }
            }
            running.pop_front();
            --runningCount;
        }
        if (abandoned != nullptr)
            delete abandoned;
        else
            completionDue = true;
    }
}

void DataService::PostDueCompletion(bool burst) {
    if (!completionDue) return;
    const auto now = std::chrono::steady_clock::now();
    // While transfers keep running, what finishes within kBurstPostMs of the
    // last message goes with the next one: the start-up thread wakes once
    // for them all instead of once each.
    if (burst && now - lastPost < std::chrono::milliseconds(kBurstPostMs)) return;
    completionDue = !PostCompletion(this);
    if (!completionDue) lastPost = now;
}

bool DataService::TakeCompletion(Base::Completion& completion) {
    Base::HttpRequest* request = nullptr;
    if (listedCancellations.load() == 0) {
        // No cancellation is listed, so none has returned that is still to
        // be applied (Cancel lists its identifier before it returns; only a
        // pass or the worker consumes it, having handled its record): the
        // finished list alone decides, and the worker's cancel lock is not
        // taken.
        CriticalSectionGuard guard(finishedLock);
        if (finishedRequests.empty()) return false;
        request = finishedRequests.front();
        finishedRequests.pop_front();
    } else {
        // Cancellations that returned before this point are applied first.
        CriticalSectionGuard cancelGuard(cancelLock);
        ApplyCancellations();
        CriticalSectionGuard guard(finishedLock);
        if (finishedRequests.empty()) return false;
        request = finishedRequests.front();
        finishedRequests.pop_front();
    }
    completion = Base::HttpRequest::Release(request);
    return true;
}

Base::HttpRequest* DataService::TakeFirstFinished() {
    CriticalSectionGuard guard(finishedLock);
    return TakeFirst(finishedRequests);
}

}  // namespace Data
}  // namespace Http
