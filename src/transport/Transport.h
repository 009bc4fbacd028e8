// The process-wide transport: libcurl's global state and the one share
// handle through which every easy handle created after start-up shares its
// DNS cache, cookie data and TLS sessions, guarded by one lock for each kind
// of data (ShareLocks) that only libcurl takes (through ShareLockCallback
// and ShareUnlockCallback, on whatever thread runs a transfer). Connections
// are not shared: libcurl 7.88 does not support a shared connection cache
// used from several threads.
//
// libcurl's global state is initialised by the library itself, once, before
// its first easy handle (at start-up, or by the first synchronous call before
// it), so the library's shutdown and unload can balance it: libcurl would
// otherwise initialise itself in curl_easy_init and never be released.
//
// InitializeTransport runs in zopHttpStartup on the host's start-up thread;
// ReleaseTransport runs last in the shutdown sequence. EnsureGlobalInit may
// run on any thread.
#pragma once

#include <curl/curl.h>

#include "system/thread/CriticalSection.h"
#include "transport/ShareLocks.h"

namespace Transport {

// curl_global_init, unless the library has already called it.
void EnsureGlobalInit();
// curl_global_cleanup, if the library called curl_global_init.
void ReleaseGlobal();
bool GlobalInitialized();

void InitializeTransport();
void ReleaseTransport();

// The share handle, or null before start-up (transfers then share nothing).
CURLSH* ShareHandle();
ShareLocks* ShareLocksOfShare();
bool TransportInitialized();

// libcurl's lock and unlock functions of the share: userPointer is
// ShareLocksOfShare(), and the kind of data names the lock. Not checked by
// the analysis: a lock is entered in one callback and left in the other,
// through a pointer libcurl hands back.
void ShareLockCallback(CURL* handle, curl_lock_data data, curl_lock_access access, void* userPointer)
    NO_THREAD_SAFETY_ANALYSIS;
void ShareUnlockCallback(CURL* handle, curl_lock_data data, void* userPointer) NO_THREAD_SAFETY_ANALYSIS;

}  // namespace Transport
