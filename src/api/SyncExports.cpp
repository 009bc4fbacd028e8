// Synchronous transfers and the accessors of every response, whatever made it.
// Each export tests its arguments and refuses with its zero value; no
// exception leaves an export.
#include "api/Library.h"
#include "http/base/Handles.h"
#include "http/base/HttpResponse.h"
#include "http/data/DataResponse.h"
#include "zophttp.h"

extern "C" {

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncGet(const char* url, const char* headers) {
    if (url == nullptr) return nullptr;
    try {
        // Declared before the transfer, so it is destroyed only after the handle to return has
        // been made: a shutdown outside the unload path waits for the whole transfer. The
        // constructor may sleep here until a running shutdown ends, then has libcurl initialised,
        // so the call works without zopHttpStartup.
        Api::ExportUse use(Api::ExportUse::Synchronous);
        return Http::Base::ToHandle(Http::Data::SyncGet(url, headers));
    } catch (...) {
        return nullptr;
    }
}

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncPost(const char* url, const char* headers, const void* data,
                                                    uint32_t length) {
    // An empty body is refused as well: data with length 0 gives null and no request is sent.
    if (url == nullptr || data == nullptr || length == 0) return nullptr;
    try {
        Api::ExportUse use(Api::ExportUse::Synchronous);
        return Http::Base::ToHandle(Http::Data::SyncPost(url, headers, data, length));
    } catch (...) {
        return nullptr;
    }
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpCode(ResponseHandle response) {
    if (response == nullptr) return 0;
    return static_cast<int32_t>(Http::Base::ToResponse(response)->GetStatusCode());
}

ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpBody(ResponseHandle response) {
    if (response == nullptr) return nullptr;
    return Http::Base::ToResponse(response)->GetBody();
}

ZOPHTTP_API uint32_t ZOPHTTP_CALL zopGetHttpBodyLen(ResponseHandle response) {
    if (response == nullptr) return 0;
    return Http::Base::ToResponse(response)->GetBodyLength();
}

ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpHeader(ResponseHandle response, const char* name) {
    if (response == nullptr || name == nullptr) return nullptr;
    return Http::Base::ToResponse(response)->GetHeader(name);
}

// A null handle counts as failure, so the result of a refused zopSyncGet can be passed on
// unchecked: this gives 0, zopGetHttpCode gives 0 and zopFreeHttp does nothing.
ZOPHTTP_API int32_t ZOPHTTP_CALL zopIsSuccess(ResponseHandle response) {
    if (response == nullptr) return 0;
    return Http::Base::ToResponse(response)->IsSuccess() ? 1 : 0;
}

// Deletes the response itself, so a handle may be passed once and to no accessor afterwards.
ZOPHTTP_API void ZOPHTTP_CALL zopFreeHttp(ResponseHandle response) {
    if (response == nullptr) return;
    delete Http::Base::ToResponse(response);
}

}  // extern "C"
