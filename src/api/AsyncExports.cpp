// Asynchronous requests: started from any thread, performed one after another
// on the request service's worker, delivered on the start-up thread.
// Each export refuses with 0 (or does nothing) before start-up and after
// shutdown, and for bad arguments.
#include "api/Library.h"
#include "curlstream/BufferReader.h"
#include "service/DataService.h"
#include "system/NewObject.h"
#include "zophttp.h"

extern "C" {

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncGet(const char* url, const char* headers, CompletionCallback callback,
                                               void* userData) {
    if (url == nullptr || callback == nullptr) return 0;
    try {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        if (!use) return 0;
        return use.RequestService()->Enqueue(url, headers, callback, userData, 1, nullptr);
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncPost(const char* url, const char* headers, const void* data,
                                                uint32_t length, CompletionCallback callback, void* userData) {
    if (url == nullptr || data == nullptr || length == 0 || callback == nullptr) return 0;
    try {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        if (!use) return 0;
        // The call returns before the transfer runs: the library sends its
        // own copy, so the caller may free its bytes at once.
        auto* reader = NewObject<CurlStream::BufferReader>();
        if (reader == nullptr || !reader->SetBuffer(data, length, true)) {
            delete reader;
            return 0;
        }
        RequestId id = use.RequestService()->Enqueue(url, headers, callback, userData, 1, reader);
        if (id == 0) delete reader;
        return id;
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API void ZOPHTTP_CALL zopAsyncCancel(RequestId id) {
    try {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        if (use) use.RequestService()->Cancel(id);
    } catch (...) {
    }
}

}  // extern "C"
