/*
 * Lends libcurl easy handles to transfers and keeps returned ones for reuse. TakeHandle counts a
 * handle out, and GiveHandle or DiscardHandle counts it back, so each handle taken must go through
 * exactly one of them. The highest count reached bounds the idle list. Handles are cleaned up only
 * after the pool's lock is released.
 */
#include "transport/HandlePool.h"

#include <algorithm>
#include <vector>

#include "platform/Immortal.h"
#include "system/thread/CriticalSection.h"
#include "transport/Transport.h"

namespace Transport {

namespace {

struct Pool {
    CriticalSection lock;
    std::vector<CURL*> idle GUARDED_BY(lock);
    CURLSH* share GUARDED_BY(lock) = nullptr;  // the share every idle handle is attached to
    std::size_t inUse GUARDED_BY(lock) = 0;    // taken and not yet given back or discarded
    std::size_t peakInUse GUARDED_BY(lock) = 0;
};

Pool& ThePool() {
    static Immortal<Pool> pool;
    return pool.Get();
}

void CleanUp(CURL* handle) {
    // Leave the share first, so the share handle can be cleaned up later.
    curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    curl_easy_cleanup(handle);
}

void NoteReturned(Pool& pool) REQUIRES(pool.lock) {
    // The count is unsigned, so going below 0 would wrap to a huge value.
    if (pool.inUse > 0) --pool.inUse;
}

}  // namespace

CURL* TakeHandle(CURLSH** share, bool* created) {
    CURLSH* current = ShareHandle();
    *share = current;
    *created = false;
    std::vector<CURL*> stale;
    CURL* handle = nullptr;
    Pool& pool = ThePool();
    {
        CriticalSectionGuard guard(pool.lock);
        // After the share changes, the idle handles still belong to the old one; they are moved
        // out here and cleaned up below.
        if (pool.share != current) {
            stale.swap(pool.idle);
            pool.share = current;
        }
        if (!pool.idle.empty()) {
            // The handle returned last is reused first, as its connections are the likeliest to be
            // still open.
            handle = pool.idle.back();
            pool.idle.pop_back();
        }
        // Counted before a new handle is made: a failed curl_easy_init gives
        // the count back below.
        pool.peakInUse = std::max(pool.peakInUse, ++pool.inUse);
    }
    for (CURL* old : stale) CleanUp(old);
    if (handle == nullptr) {
        handle = curl_easy_init();
        if (handle == nullptr) {
            CriticalSectionGuard guard(pool.lock);
            NoteReturned(pool);
            return nullptr;
        }
        if (current != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, current);
        *created = true;
    }
    return handle;
}

void DiscardHandle(CURL* handle) {
    if (handle == nullptr) return;
    {
        CriticalSectionGuard guard(ThePool().lock);
        NoteReturned(ThePool());
    }
    CleanUp(handle);
}

void GiveHandle(CURL* handle, CURLSH* share) {
    if (handle == nullptr) return;
    Pool& pool = ThePool();
    {
        CriticalSectionGuard guard(pool.lock);
        NoteReturned(pool);
        // With a peak of 3, three returned handles find 0, 1 and 2 idle and are all kept; with a
        // peak of 100 the limit is 64.
        const std::size_t keep = std::min(pool.peakInUse, kMaxIdle);
        if (share == ShareHandle() && share == pool.share && pool.idle.size() < keep) {
            try {
                // If the list cannot grow, the exception is swallowed and the handle is cleaned up
                // below instead of leaking.
                pool.idle.push_back(handle);
                return;
            } catch (...) {
            }
        }
    }
    CleanUp(handle);
}

void ClearHandles() {
    std::vector<CURL*> idle;
    {
        CriticalSectionGuard guard(ThePool().lock);
        idle.swap(ThePool().idle);
        // The next start-up's burst sets its own bound.
        ThePool().peakInUse = ThePool().inUse;
    }
    for (CURL* handle : idle) CleanUp(handle);
}

std::size_t IdleHandleCountForTesting() {
    CriticalSectionGuard guard(ThePool().lock);
    return ThePool().idle.size();
}

std::size_t PeakHandlesInUseForTesting() {
    CriticalSectionGuard guard(ThePool().lock);
    return ThePool().peakInUse;
}

}  // namespace Transport
