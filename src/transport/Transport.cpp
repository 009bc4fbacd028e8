#include "transport/Transport.h"

#include <atomic>
#include <new>

#include "platform/Immortal.h"
#include "system/NewObject.h"
#include "transport/CookieJar.h"
#include "transport/HandlePool.h"
#include "transport/ProxySettings.h"
#include "transport/TransferSettings.h"

namespace Transport {

namespace {
std::atomic<bool> transportInitialized{false};
std::atomic<CURLSH*> shareHandle{nullptr};
ShareLocks* shareLocks = nullptr;
std::atomic<bool> globalInitialized{false};

CriticalSection& GlobalLock() {
    static Immortal<CriticalSection> lock;
    return lock.Get();
}
}  // namespace

void EnsureGlobalInit() {
    if (globalInitialized.load(std::memory_order_acquire)) return;
    CriticalSectionGuard guard(GlobalLock());
    if (globalInitialized.load(std::memory_order_relaxed)) return;
    curl_global_init(CURL_GLOBAL_ALL);
    globalInitialized.store(true, std::memory_order_release);
}

void ReleaseGlobal() {
    CriticalSectionGuard guard(GlobalLock());
    if (!globalInitialized.load(std::memory_order_relaxed)) return;
    ClearHandles();
    curl_global_cleanup();
    globalInitialized.store(false, std::memory_order_release);
}

bool GlobalInitialized() { return globalInitialized.load(std::memory_order_acquire); }

CURLSH* ShareHandle() { return shareHandle.load(); }
ShareLocks* ShareLocksOfShare() { return shareLocks; }
bool TransportInitialized() { return transportInitialized.load(); }

void ShareLockCallback(CURL*, curl_lock_data kind, curl_lock_access, void* userPointer) {
    // A critical section has no shared mode: every access takes it whole.
    if (userPointer != nullptr) static_cast<ShareLocks*>(userPointer)->For(kind).Enter();
}

void ShareUnlockCallback(CURL*, curl_lock_data kind, void* userPointer) {
    if (userPointer != nullptr) static_cast<ShareLocks*>(userPointer)->For(kind).Leave();
}

void InitializeTransport() {
    if (transportInitialized) return;
    transportInitialized = true;
    EnsureGlobalInit();
    if (shareHandle.load() != nullptr) return;
    // A share is never used without its locks, nor with only some of its
    // parts: without memory for any of it, transfers share nothing.
    if (shareLocks == nullptr) shareLocks = NewObject<ShareLocks>();
    if (shareLocks == nullptr) return;
    CURLSH* share = curl_share_init();
    if (share == nullptr) return;
    bool complete = curl_share_setopt(share, CURLSHOPT_USERDATA, shareLocks) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLockCallback) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareUnlockCallback) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK &&
                    // TLS sessions are resumed across handles and threads.
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!complete) {
        curl_share_cleanup(share);
        return;
    }
    shareHandle = share;
}

void ReleaseTransport() {
    // The jar is written while the share still holds its cookies; then the
    // default (off) is back.
    ReleaseCookies();
    // Idle handles are attached to the share and hold connections.
    ClearHandles();
    CURLSH* share = shareHandle.load();
    // libcurl refuses while easy handles still use the share (responses the
    // host has not released); the handle and its locks then stay allocated.
    if (share != nullptr && curl_share_cleanup(share) == CURLSHE_OK) {
        shareHandle = nullptr;
        delete shareLocks;
        shareLocks = nullptr;
    }
    ReleaseGlobal();
    ClearProxySettings();
    ClearTransferSettings();
    // A later start-up initialises the transport again.
    transportInitialized = false;
}

}  // namespace Transport
