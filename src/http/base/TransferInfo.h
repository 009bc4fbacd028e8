// What zopGetHttpInfo tells of a response's transfer (zophttp.h's
// ZOPINFO_*): libcurl's figures, copied from the easy handle before it goes
// back to the pool (the next transfer on the handle replaces them), so a
// response the host keeps holds no handle. A transfer that never ran on the
// handle, and a download answered from the cache, capture nothing: zeros
// and empty texts, but for the bytes the cache copied (SetServedBytes).
//
// A value type, kept in the response: written by the transfer's thread
// before the host has the response, read by the host afterwards.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "zophttp.h"

namespace Http {
namespace Base {

class TransferInfo {
public:
    // Copies libcurl's figures of the transfer the handle last ran.
    // Needs no memory but for a redirect URL (left empty without it).
    // statusCode (0: not known) and sentBody (false: the request could not
    // have sent a body) let it skip what libcurl would answer with nothing:
    // the redirect URL of an answer outside 3xx, the redirect time without
    // a redirect followed, the upload figures of a request without a body.
    void Capture(CURL* handle, long statusCode = 0, bool sentBody = true);
    // A download answered from the cache: bytes copied into the
    // destination, nothing else.
    void SetServedBytes(std::int64_t bytes);
    // zopGetHttpInfo's answer; false for an unknown info (value zeroed).
    bool Get(std::int32_t info, ZopInfoValue* value) const;

private:
    static constexpr int kLastInfo = ZOPINFO_SCHEME;
    // The numbers by their ZOPINFO_* constant (texts have 0 there).
    std::int64_t numbers[kLastInfo + 1] = {};
    // Numeric addresses: at most 45 characters (IPv6 with IPv4), and a NUL.
    char remoteAddress[46] = {};
    char localAddress[46] = {};
    // "http" or "https" (libcurl names them in capitals); "" for none.
    char scheme[6] = {};
    std::string redirectUrl;
};

}  // namespace Base
}  // namespace Http
