// The process-wide transport: libcurl's global state and the one share
// handle through which every easy handle created after start-up shares its
// DNS cache and cookie data, guarded by one recursive lock that only libcurl
// takes (through ShareLockCallback and ShareUnlockCallback, on whatever
// thread runs a transfer).
//
// InitializeTransport runs in zopHttpStartup on the host's start-up thread;
// ReleaseTransport runs last in the shutdown sequence.
#pragma once

#include <curl/curl.h>

#include "system/thread/CriticalSection.h"

namespace Api {

void InitializeTransport();
void ReleaseTransport();

// The share handle, or null before start-up (transfers then share nothing).
CURLSH* ShareHandle();
CriticalSection* ShareLock();
bool TransportInitialized();

void ShareLockCallback(CURL* handle, curl_lock_data data, curl_lock_access access, void* userPointer);
void ShareUnlockCallback(CURL* handle, curl_lock_data data, void* userPointer);

}  // namespace Api
