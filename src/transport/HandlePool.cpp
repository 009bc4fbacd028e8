#include "transport/HandlePool.h"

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
};

Pool& ThePool() {
    static Immortal<Pool> pool;
    return pool.Get();
}

}  // namespace

CURL* TakeHandle(CURLSH** share) {
    CURLSH* current = ShareHandle();
    *share = current;
    std::vector<CURL*> stale;
    CURL* handle = nullptr;
    {
        CriticalSectionGuard guard(ThePool().lock);
        if (ThePool().share != current) {
            stale.swap(ThePool().idle);
            ThePool().share = current;
        }
        if (!ThePool().idle.empty()) {
            handle = ThePool().idle.back();
            ThePool().idle.pop_back();
        }
    }
    for (CURL* old : stale) DiscardHandle(old);
    if (handle == nullptr) {
        handle = curl_easy_init();
        if (handle != nullptr && current != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, current);
    }
    return handle;
}

void DiscardHandle(CURL* handle) {
    if (handle == nullptr) return;
    // Leave the share first, so the share handle can be cleaned up later.
    curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    curl_easy_cleanup(handle);
}

void GiveHandle(CURL* handle, CURLSH* share) {
    if (handle == nullptr) return;
    curl_easy_reset(handle);
    {
        CriticalSectionGuard guard(ThePool().lock);
        if (share == ShareHandle() && share == ThePool().share && ThePool().idle.size() < kMaxIdle) {
            try {
                ThePool().idle.push_back(handle);
                return;
            } catch (...) {
            }
        }
    }
    DiscardHandle(handle);
}

void ClearHandles() {
    std::vector<CURL*> idle;
    {
        CriticalSectionGuard guard(ThePool().lock);
        idle.swap(ThePool().idle);
    }
    for (CURL* handle : idle) DiscardHandle(handle);
}

std::size_t IdleHandleCountForTesting() {
    CriticalSectionGuard guard(ThePool().lock);
    return ThePool().idle.size();
}

}  // namespace Transport
