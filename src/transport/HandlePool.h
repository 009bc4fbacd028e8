// The library's idle easy handles. A transfer takes one (or a new one) and
// its response gives it back once everything the host may read has been
// copied out, so a live response holds no handle and no socket. Handles keep
// their connections (for transfers run with curl_easy_perform), their DNS
// entries and TLS sessions across uses; curl_easy_reset clears every option
// before a handle is kept, so nothing of one transfer leaks into the next.
//
// Bounded: beyond kMaxIdle idle handles a returned one is cleaned up.
// A handle stays attached to the share handle it was made with (none before
// start-up) for its whole life: libcurl loses a handle's own TLS session
// cache when the handle later joins a share, so a handle whose share is no
// longer the current one is cleaned up instead of kept. Clear runs at
// shutdown, before the share handle goes.
//
// Threads: any; the pool has its own lock, and a handle is used by one
// thread at a time (the one that took it).
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace Transport {

constexpr std::size_t kMaxIdle = 8;

// An idle handle or a new one, attached to the current share handle (given
// in *share); null when libcurl cannot make one.
CURL* TakeHandle(CURLSH** share);
// Resets the handle and keeps it, or cleans it up when the pool is full or
// the share it was taken with is gone. The handle must not be in a multi
// handle.
void GiveHandle(CURL* handle, CURLSH* share);
// Cleans up every idle handle (they leave the share first).
void ClearHandles();
// Cleans up a handle that is not to be kept.
void DiscardHandle(CURL* handle);
std::size_t IdleHandleCountForTesting();

}  // namespace Transport
