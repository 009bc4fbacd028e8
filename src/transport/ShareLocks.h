// The locks of the share handle: one for each kind of data libcurl shares
// (curl_lock_data), so a transfer resolving a name does not wait for one
// storing a TLS session or a cookie. libcurl takes them through the share's
// lock callbacks (Transport::ShareLockCallback), on whatever thread runs a
// transfer, and holds each only inside its own calls. A kind libcurl may add
// later shares the lock of CURL_LOCK_DATA_NONE.
#pragma once

#include <curl/curl.h>

#include "system/thread/CriticalSection.h"

namespace Transport {

class ShareLocks {
public:
    CriticalSection& For(curl_lock_data kind) {
        const int index = static_cast<int>(kind);
        return locks[index > 0 && index < CURL_LOCK_DATA_LAST ? index : 0];
    }

private:
    CriticalSection locks[CURL_LOCK_DATA_LAST];
};

}  // namespace Transport
