// The library's idle easy handles. A transfer takes one (or a new one) and
// its response gives it back once everything the host may read has been
// copied out, so a live response holds no handle and no socket. Handles keep
// their connections (for transfers run with curl_easy_perform), their DNS
// entries and TLS sessions across uses. The pool does not touch a handle's
// options: the response that held it puts back what its transfer changed
// (HttpResponse::ReturnHandle) before it is given back, so nothing of one
// transfer leaks into the next, and a new handle gets the library's defaults
// once, from the response that made it.
//
// A thread gets back the handle it gave back last (and with it the
// connection that handle holds), where that one is idle, before any other;
// otherwise the one given back last. So threads that each run transfers
// keep their handles and connections instead of trading them.
//
// Bounded: as many idle handles are kept as were ever in use at once (so a
// burst of N threads finds N warm handles again), and never more than
// kMaxIdle; beyond that a returned one is cleaned up.
// A handle stays attached to the share handle it was made with (none before
// start-up) for its whole life: libcurl loses a handle's own TLS session
// cache when the handle later joins a share, so a handle whose share is no
// longer the current one is cleaned up instead of kept. Clear runs at
// shutdown, before the share handle goes.
//
// Each pooled handle may carry a SettingsCache (the process-wide settings as
// the last transfer on it read them, see TransferSettings.h): taken and
// given back with the handle, deleted with it.
//
// Threads: any; the pool has its own lock, and a handle is used by one
// thread at a time (the one that took it).
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "transport/TransferSettings.h"

namespace Transport {

constexpr std::size_t kMaxIdle = 64;

// An idle handle or a new one, attached to the current share handle (given
// in *share); *created is true for a new one (its options are libcurl's
// own). Null when libcurl cannot make one.
// With cache, *cache is the handle's settings cache (null for a new handle
// or one given back without one; the taker may make one).
CURL* TakeHandle(CURLSH** share, bool* created, SettingsCache** cache = nullptr);
// Keeps the handle, or cleans it up when the pool is full or the share it
// was taken with is gone. The handle must not be in a multi handle, and its
// options must be what TakeHandle's caller made of a new one.
// cache (may be null) goes with the handle: kept beside it, or deleted.
void GiveHandle(CURL* handle, CURLSH* share, SettingsCache* cache = nullptr);
// Cleans up every idle handle (they leave the share first).
void ClearHandles();
// Cleans up a taken handle that is not to be kept.
void DiscardHandle(CURL* handle, SettingsCache* cache = nullptr);
std::size_t IdleHandleCountForTesting();
// The most handles taken and not yet given back or discarded at once.
std::size_t PeakHandlesInUseForTesting();

}  // namespace Transport
