// What hosts need beyond the transfers themselves: why a transfer failed,
// time limits and trust, any request method, every header line, and the
// library's version. Each export refuses bad arguments with its zero value.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "api/Library.h"
#include "api/RequestQueue.h"
#include "http/base/Handles.h"
#include "http/base/HttpRequest.h"
#include "http/base/HttpResponse.h"
#include "http/data/DataResponse.h"
#include "service/ConcurrencyLimits.h"
#include "service/FileService.h"
#include "transport/CookieJar.h"
#include "transport/TransferSettings.h"
#include "zophttp.h"

namespace {

// A body needs its bytes; HEAD takes none.
bool AcceptsRequest(const char* method, const char* url, const void* data, uint32_t length) {
    if (url == nullptr || !Http::Base::IsValidMethod(method)) return false;
    // Null data with length 0 is a request without a body and passes; null data with length 5 is
    // refused, since there is nothing to read the five bytes from.
    if (data == nullptr && length != 0) return false;
    // The pointer decides, not the length: HEAD with non-null data is refused even when length is
    // 0. The comparison is case-sensitive, as HTTP method names are.
    if (data != nullptr && std::string(method) == "HEAD") return false;
    return true;
}

}  // namespace

extern "C" {

ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpError(ResponseHandle response) {
    // A null handle gives -1 here, not 0, so a caller can tell it from a response whose error code
    // is 0.
    if (response == nullptr) return -1;
    return Http::Base::ToResponse(response)->GetErrorCode();
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpCacheResult(ResponseHandle response) {
    if (response == nullptr) return ZOPHTTP_CACHE_UNUSED;
    return Http::Base::ToResponse(response)->GetCacheResult();
}

ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpErrorText(ResponseHandle response) {
    if (response == nullptr) return nullptr;
    return Http::Base::ToResponse(response)->GetErrorText();
}

// The three values are handed on unchecked, and the result is 1 whatever they are.
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetTimeouts(uint32_t connectMs, uint32_t totalMs, uint32_t idleMs) {
    Transport::StoreTimeouts(connectMs, totalMs, idleMs);
    return 1;
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetConcurrency(uint32_t total, uint32_t perHost) {
    return Http::Data::StoreConcurrencyLimits(total, perHost) ? 1 : 0;
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetDownloadConcurrency(uint32_t total, uint32_t perHost) {
    if (!Http::Data::StoreDownloadLimits(total, perHost)) return 0;
    try {
        // Downloads waiting for a lower limit start now, on this thread.
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        if (use && use.DownloadService() != nullptr) use.DownloadService()->LimitsChanged();
    } catch (...) {
    }
    return 1;
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetCaBundle(const char* path) {
    return Transport::StoreCaBundle(path) ? 1 : 0;
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetCookies(int32_t mode, const char* jarPath) {
    try {
        // Keeps shutdown, and with it the share holding the cookies, away.
        Api::ExportUse use(Api::ExportUse::Synchronous);
        return Transport::SetCookies(mode, jarPath) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpFlushCookies(void) {
    try {
        // Held for the same reason as in zopHttpSetCookies: the cookies must not go away while
        // they are being flushed.
        Api::ExportUse use(Api::ExportUse::Synchronous);
        return Transport::FlushCookies() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncRequestWith(OptionsHandle options, const char* method,
                                                           const char* url, const char* headers, const void* data,
                                                           uint32_t length) {
    if (!AcceptsRequest(method, url, data, length)) return nullptr;
    try {
        // Stays in scope until SyncRequest has returned. Options carrying a body function are let
        // through here, unlike in zopAsyncRequestWith.
        Api::ExportUse use(Api::ExportUse::Synchronous);
        return Http::Base::ToHandle(
            Http::Data::SyncRequest(method, url, headers, data, length, Http::Base::ToOptions(options)));
    } catch (...) {
        return nullptr;
    }
}

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncRequest(const char* method, const char* url, const char* headers,
                                                       const void* data, uint32_t length) {
    return zopSyncRequestWith(nullptr, method, url, headers, data, length);
}

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncRequestWith(OptionsHandle options, const char* method, const char* url,
                                                       const char* headers, const void* data, uint32_t length,
                                                       CompletionCallback callback, void* userData) {
    // The body and header functions stream synchronous requests only.
    if (!AcceptsRequest(method, url, data, length) || callback == nullptr ||
        (options != nullptr && Http::Base::ToOptions(options)->StreamsToHost()))
        return 0;
    try {
        return Api::QueueRequest(method, url, headers, data, length, callback, userData,
                                 Http::Base::ToOptions(options));
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncRequest(const char* method, const char* url, const char* headers,
                                                   const void* data, uint32_t length, CompletionCallback callback,
                                                   void* userData) {
    return zopAsyncRequestWith(nullptr, method, url, headers, data, length, callback, userData);
}

ZOPHTTP_API uint32_t ZOPHTTP_CALL zopGetHttpHeaderCount(ResponseHandle response) {
    if (response == nullptr) return 0;
    uint32_t count = 0;
    // The filter must match the one in zopGetHttpHeaderLine, or the indexes 0 to count - 1 would
    // no longer name exactly the counted lines.
    for (std::string_view line : Http::Base::ToResponse(response)->GetHeaderLines())
        if (Http::Base::IsHeaderLine(line)) ++count;
    return count;
}

ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpHeaderLine(ResponseHandle response, uint32_t index) {
    if (response == nullptr) return nullptr;
    for (std::string_view line : Http::Base::ToResponse(response)->GetHeaderLines()) {
        // Skipped lines do not use up an index. With one rejected line followed by headers A and
        // B, index 1 passes the rejected line unchanged, drops to 0 at A and returns B.
        if (!Http::Base::IsHeaderLine(line)) continue;
        if (index == 0) return line.data();  // each stored line ends in a NUL
        // Cannot wrap below zero, because an index of 0 has already returned on the line above.
        --index;
    }
    // Reached when the index is at or past the header count, so a caller can also walk up from 0
    // until it gets null. Each call scans from the first line again.
    return nullptr;
}

ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpUrl(ResponseHandle response) {
    if (response == nullptr) return nullptr;
    return Http::Base::ToResponse(response)->GetEffectiveUrl().c_str();
}

ZOPHTTP_API const char* ZOPHTTP_CALL zopHttpVersion(void) {
    // Made once, on first use (thread-safe), and kept for the process.
    static const std::string text = [] {
        // Caught inside the initializer so that no exception crosses the C boundary. The shorter
        // fallback text then counts as the initialized value and is kept, with no second attempt
        // on later calls.
        try {
            const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
            // Joined to the literal beside it at compile time, so ZOPHTTP_VERSION has to be a
            // string literal macro.
            std::string made = ZOPHTTP_VERSION " libcurl/";
            // A question mark fills the place when libcurl gives no version, which keeps the
            // libcurl entry in the text.
            made += curl != nullptr && curl->version != nullptr ? curl->version : "?";
            // Null when libcurl was built without TLS support; the entry and its leading space are
            // then left out together.
            if (curl != nullptr && curl->ssl_version != nullptr) {
                made += ' ';
                made += curl->ssl_version;
            }
            // The HTTP/2 library, when libcurl has one ("nghttp2/1.52.0").
            if (curl != nullptr && curl->age >= CURLVERSION_SIXTH && curl->nghttp2_version != nullptr) {
                // The age test has to come before the field is read: an older libcurl at run time
                // supplies a shorter structure that does not contain nghttp2_version.
                made += " nghttp2/";
                made += curl->nghttp2_version;
            }
            made += " sqlite/";
            // Asks the SQLite library in use at run time, which can differ from the header
            // compiled against. With neither TLS nor HTTP/2 present, the finished text holds just
            // the library's own version, the libcurl entry and the sqlite entry.
            made += sqlite3_libversion();
            return made;
        } catch (...) {
            return std::string(ZOPHTTP_VERSION);
        }
    }();
    // The string is never changed after its initialization, so every call returns the same
    // pointer, which the caller must not free.
    return text.c_str();
}

}  // extern "C"
