/*
 * Detects a stalled transfer by comparing byte counts between progress calls: Arm resets the
 * counts and starts the clock, then Check restarts it on any change or aborts once the limit has
 * passed.
 */
#include "http/base/IdleWatch.h"

namespace Http {
namespace Base {

bool IdleWatch::Arm(CURL* newHandle, std::uint32_t idleMs, const CurlStream::BufferWriter* newHeaderBytes) {
    handle = newHandle;
    headerBytes = newHeaderBytes;
    expired = false;
    // Widened to 64 bits first, so adding 999 cannot wrap; 1 and 1000 give 1000 ms, 1001 gives
    // 2000, and 0 stays 0, meaning no limit.
    limit = std::chrono::milliseconds((static_cast<std::uint64_t>(idleMs) + 999) / 1000 * 1000);
    lastActivity = std::chrono::steady_clock::now();
    lastDownloaded = 0;
    lastUploaded = 0;
    lastHeaderBytes = 0;
    return handle != nullptr && limit.count() != 0;
}

int IdleWatch::Check(curl_off_t downloaded, curl_off_t uploaded) {
    const auto now = std::chrono::steady_clock::now();
    const std::uint32_t headers = headerBytes != nullptr ? headerBytes->GetLength() : 0;
    // Until the request is about to go out, the connect limit governs.
    curl_off_t pretransfer = 0;
    const bool requesting = curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
                            pretransfer > 0;
    // Tests for inequality, not growth, so a count that starts again from zero also counts as
    // activity.
    if (!requesting || downloaded != lastDownloaded || uploaded != lastUploaded || headers != lastHeaderBytes) {
        lastDownloaded = downloaded;
        lastUploaded = uploaded;
        lastHeaderBytes = headers;
        lastActivity = now;
        return 0;
    }
    if (now - lastActivity < limit) return 0;
    expired = true;
    return 1;
}

}  // namespace Base
}  // namespace Http
