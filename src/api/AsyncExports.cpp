// Asynchronous requests: started from any thread, performed one after another
// on the request service's worker, delivered on the start-up thread.
// Each export refuses with 0 (or does nothing) before start-up and after
// shutdown, and for bad arguments.
#include "api/Library.h"
#include "api/RequestQueue.h"
#include "curlstream/BufferReader.h"
#include "service/DataService.h"
#include "system/NewObject.h"
#include "zophttp.h"

namespace Api {

RequestId QueueRequest(const char* method, const char* url, const char* headers, const void* data,
                       std::uint32_t length, CompletionCallback callback, void* userData,
                       const Http::Base::TransferOptions* options) {
    ExportUse use(ExportUse::Asynchronous);
    if (!use || use.RequestService() == nullptr) return 0;
    CurlStream::BufferReader* reader = nullptr;
    if (data != nullptr) {
        // The call returns before the transfer runs: the library sends its
        // own copy.
        reader = NewObject<CurlStream::BufferReader>();
        if (reader == nullptr || !reader->SetBuffer(data, length, true)) {
            delete reader;
            return 0;
        }
    }
    RequestId id = use.RequestService()->Enqueue(url, headers, callback, userData, 1, reader, method, options);
    if (id == 0) delete reader;
    return id;
}

}  // namespace Api

extern "C" {

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncGet(const char* url, const char* headers, CompletionCallback callback,
                                               void* userData) {
    if (url == nullptr || callback == nullptr) return 0;
    try {
        return Api::QueueRequest(nullptr, url, headers, nullptr, 0, callback, userData);
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncPost(const char* url, const char* headers, const void* data,
                                                uint32_t length, CompletionCallback callback, void* userData) {
    if (url == nullptr || data == nullptr || length == 0 || callback == nullptr) return 0;
    try {
        return Api::QueueRequest(nullptr, url, headers, data, length, callback, userData);
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API void ZOPHTTP_CALL zopAsyncCancel(RequestId id) {
    try {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        if (use && use.RequestService() != nullptr) use.RequestService()->Cancel(id);
    } catch (...) {
    }
}

}  // extern "C"
