#include "transport/HandlePool.h"

#include <algorithm>
#include <vector>

#include "platform/Immortal.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"
#include "transport/Transport.h"

namespace Transport {

namespace {

// An idle handle and the thread that gave it back (its last user).
struct Idle {
    CURL* handle;
    std::uint32_t thread;
    SettingsCache* cache;
};

struct Pool {
    CriticalSection lock;
    std::vector<Idle> idle GUARDED_BY(lock);
    CURLSH* share GUARDED_BY(lock) = nullptr;  // the share every idle handle is attached to
    std::size_t inUse GUARDED_BY(lock) = 0;    // taken and not yet given back or discarded
    std::size_t peakInUse GUARDED_BY(lock) = 0;
};

Pool& ThePool() {
    static Immortal<Pool> pool;
    return pool.Get();
}

void CleanUp(CURL* handle, SettingsCache* cache) {
    delete cache;
    // Leave the share first, so the share handle can be cleaned up later.
    curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    curl_easy_cleanup(handle);
}

void NoteReturned(Pool& pool) REQUIRES(pool.lock) {
    // The count is unsigned, so going below 0 would wrap to a huge value.
    if (pool.inUse > 0) --pool.inUse;
}

}  // namespace

CURL* TakeHandle(CURLSH** share, bool* created, SettingsCache** cache) {
    SettingsCache* kept = nullptr;
    CURLSH* current = ShareHandle();
    *share = current;
    *created = false;
    std::vector<Idle> stale;
    CURL* handle = nullptr;
    const std::uint32_t thread = platform::CurrentThreadId();
    Pool& pool = ThePool();
    {
        CriticalSectionGuard guard(pool.lock);
        if (pool.share != current) {
            stale.swap(pool.idle);
            pool.share = current;
        }
        if (!pool.idle.empty()) {
            // The handle this thread gave back last, with its connection,
            // before any other (the one given back last of all): threads
            // that each run transfers keep their own handles.
            auto chosen = pool.idle.end() - 1;
            for (auto it = pool.idle.end(); it != pool.idle.begin();) {
                --it;
                if (it->thread == thread) {
                    chosen = it;
                    break;
                }
            }
            handle = chosen->handle;
            kept = chosen->cache;
            pool.idle.erase(chosen);
        }
        // Counted before a new handle is made: a failed curl_easy_init gives
        // the count back below.
        pool.peakInUse = std::max(pool.peakInUse, ++pool.inUse);
    }
    for (const Idle& old : stale) CleanUp(old.handle, old.cache);
    if (cache != nullptr)
        *cache = kept;
    else
        delete kept;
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

void DiscardHandle(CURL* handle, SettingsCache* cache) {
    if (handle == nullptr) {
        delete cache;
        return;
    }
    {
        CriticalSectionGuard guard(ThePool().lock);
        NoteReturned(ThePool());
    }
    CleanUp(handle, cache);
}

void GiveHandle(CURL* handle, CURLSH* share, SettingsCache* cache) {
    if (handle == nullptr) {
        delete cache;
        return;
    }
    Pool& pool = ThePool();
    {
        CriticalSectionGuard guard(pool.lock);
        NoteReturned(pool);
        const std::size_t keep = std::min(pool.peakInUse, kMaxIdle);
        if (share == ShareHandle() && share == pool.share && pool.idle.size() < keep) {
            try {
                pool.idle.push_back(Idle{handle, platform::CurrentThreadId(), cache});
                return;
            } catch (...) {
            }
        }
    }
    CleanUp(handle, cache);
}

void ClearHandles() {
    std::vector<Idle> idle;
    {
        CriticalSectionGuard guard(ThePool().lock);
        idle.swap(ThePool().idle);
        // The next start-up's burst sets its own bound.
        ThePool().peakInUse = ThePool().inUse;
    }
    for (const Idle& old : idle) CleanUp(old.handle, old.cache);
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
