// The idle limit of one transfer: the transfer ends when no byte has moved
// in either direction for the limit (whole seconds, rounded up).
//
// libcurl's low-speed limit cannot say this: it compares an average over
// the last seconds, in whole bytes per second, with its limit, so a body
// that arrives at one byte a second reads as 0 bytes a second and is ended
// although a byte came every second. The watch is checked from the
// transfer's progress function instead (HttpResponse installs it, and also
// passes the counts on to the host's progress function when there is one),
// which libcurl calls at least once a second
// while a transfer runs, and notes the time whenever the bytes received
// (body or header lines) or sent change. Once the limit has passed without
// a change it ends the transfer; libcurl reports CURLE_ABORTED_BY_CALLBACK,
// which the response turns into the time-out it is (Expired tells them
// apart).
//
// The time before the request goes out (resolving, connecting, a TLS
// handshake) belongs to the connect limit and does not count as idle.
//
// One transfer at a time, on the thread that performs it; Arm before the
// transfer, Expired after it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>

#include "curlstream/BufferWriter.h"

namespace Http {
namespace Base {

class IdleWatch {
public:
    // Sets the limit for the transfer about to run on the handle: true for
    // a limit (the caller then has Check called from the progress
    // function), false for 0. headerBytes is the transfer's header sink
    // (may be null); it must live until the transfer ends.
    bool Arm(CURL* handle, std::uint32_t idleMs, const CurlStream::BufferWriter* headerBytes);
    // From the progress function while armed: non-zero ends the transfer.
    int Check(curl_off_t downloaded, curl_off_t uploaded);
    bool Armed() const { return limit.count() != 0; }
    // Whether the watch ended the last transfer.
    bool Expired() const { return expired; }
    // The limit as applied, in seconds.
    long LimitSeconds() const { return static_cast<long>(limit.count() / 1000); }

private:

    CURL* handle = nullptr;
    const CurlStream::BufferWriter* headerBytes = nullptr;
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point lastActivity;
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;
    std::uint32_t lastHeaderBytes = 0;
    bool expired = false;
};

}  // namespace Base
}  // namespace Http
