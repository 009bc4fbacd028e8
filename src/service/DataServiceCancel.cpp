// The request service's cancellations: the list of cancelled identifiers,
// the room kept in it for every record held (so Cancel never allocates), and
// the passes that destroy the queued and finished records it names.
#include "service/DataService.h"

#include <algorithm>
#include <new>

namespace Http {
namespace Data {

bool DataService::ReserveCancellation() {
    std::size_t held = running.size();
    {
        CriticalSectionGuard guard(finishedLock);
        held += finishedRequests.size();
    }
    {
        CriticalSectionGuard guard(pendingLock);
        held += pendingRequests.size();
    }
    // Room for twice the records held, the new one included: the list
    // then fills up only with identifiers that name nothing or repeat, and
    // is cleared of them at most once per that many cancellations.
    const std::size_t wanted = 2 * (held + 1);
    if (cancelledIds.capacity() >= wanted) return true;
    try {
        cancelledIds.reserve(std::max(wanted, 2 * cancelledIds.capacity()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool DataService::Holds(std::uint32_t id) {
    if (IsRunning(id)) return true;
    {
        CriticalSectionGuard guard(pendingLock);
        if (FindWithId(pendingRequests, id) != pendingRequests.end()) return true;
    }
    CriticalSectionGuard guard(finishedLock);
    return FindWithId(finishedRequests, id) != finishedRequests.end();
}

void DataService::DropStaleCancellations() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cancelledIds.size(); ++i) {
        const std::uint32_t id = cancelledIds[i];
        const auto keptEnd = cancelledIds.begin() + static_cast<std::ptrdiff_t>(kept);
        if (std::find(cancelledIds.begin(), keptEnd, id) != keptEnd || !Holds(id)) continue;
        cancelledIds[kept++] = id;
    }
    cancelledIds.erase(cancelledIds.begin() + static_cast<std::ptrdiff_t>(kept), cancelledIds.end());
    listedCancellations.store(cancelledIds.size());
}

void DataService::Cancel(std::uint32_t id) {
    if (id == 0) return;
    CriticalSectionGuard guard(cancelLock);
    // Listing the identifier needs no memory, so a cancellation is never
    // lost (the export cannot report one): Enqueue keeps room for two per
    // record held. A full list holds identifiers that name nothing any
    // more, or repeats; without them it holds at most one per record, so
    // there is room for this one. With no room at all, nothing was ever
    // queued and the identifier names nothing.
    if (cancelledIds.size() == cancelledIds.capacity()) DropStaleCancellations();
    if (cancelledIds.size() < cancelledIds.capacity()) {
        cancelledIds.push_back(id);
        listedCancellations.store(cancelledIds.size());
    }
    // No progress report of the request begins once this returns: a running
    // or finished record is closed here, under the lock its moves take (a
    // queued one has sent none).
    for (const Running& entry : running)
        if (entry.request->GetId() == id) entry.request->CloseProgress();
    {
        CriticalSectionGuard finishedGuard(finishedLock);
        for (Base::HttpRequest* request : finishedRequests)
            if (request->GetId() == id) request->CloseProgress();
    }
    // A running transfer is abandoned at once, not after its next wait.
    if (runningMulti != nullptr && IsRunning(id)) curl_multi_wakeup(runningMulti);
}

bool DataService::IsRunning(std::uint32_t id) {
    for (const Running& entry : running)
        if (entry.request->GetId() == id) return true;
    return false;
}

std::deque<Base::HttpRequest*>::const_iterator DataService::FindWithId(const std::deque<Base::HttpRequest*>& list,
                                                                      std::uint32_t id) {
    return std::find_if(list.begin(), list.end(), [id](const Base::HttpRequest* r) { return r->GetId() == id; });
}

Base::HttpRequest* DataService::TakeFirstWithId(std::deque<Base::HttpRequest*>& list, std::uint32_t id) {
    const auto found = FindWithId(list, id);
    if (found == list.end()) return nullptr;
    Base::HttpRequest* request = *found;
    list.erase(found);
    return request;
}

// Destroys the queued and finished records that cancellations name and
// consumes identifiers that name nothing; a running request's stays listed.
// One record at a time, destroyed outside the locks; nothing is allocated, so
// a pass works also when memory has run out.
void DataService::ApplyCancellations() {
    for (;;) {
        Base::HttpRequest* request = nullptr;
        {
            CriticalSectionGuard cancelGuard(cancelLock);
            for (auto id = cancelledIds.begin(); id != cancelledIds.end() && request == nullptr;) {
                {
                    CriticalSectionGuard guard(pendingLock);
                    request = TakeFirstWithId(pendingRequests, *id);
                }
                if (request == nullptr) {
                    CriticalSectionGuard guard(finishedLock);
                    request = TakeFirstWithId(finishedRequests, *id);
                }
                if (request != nullptr || !IsRunning(*id)) {
                    id = cancelledIds.erase(id);
                    listedCancellations.store(cancelledIds.size());
                } else {
                    ++id;
                }
            }
        }
        if (request == nullptr) return;
        delete request;
    }
}

bool DataService::TakeCancellation(std::uint32_t id) {
    CriticalSectionGuard guard(cancelLock);
    auto found = std::find(cancelledIds.begin(), cancelledIds.end(), id);
    if (found == cancelledIds.end()) return false;
    cancelledIds.erase(found);
    listedCancellations.store(cancelledIds.size());
    return true;
}

}  // namespace Data
}  // namespace Http
