#include "http/data/DataResponse.h"

#include <new>

#include "curlstream/BufferReader.h"
#include "http/base/HttpRequest.h"
#include "http/base/RetryPolicy.h"
#include "http/data/ForgetAfterWrite.h"
#include "system/NewObject.h"

namespace Http {
namespace Data {

bool DataResponse::Prepare() {
    if (!HttpResponse::Prepare()) return false;
    const Base::TransferOptions& options = GetOptions();
    if (options.body.IsSet()) {
        // The body goes to the host as it arrives; nothing is kept.
        if (!streamSink) {
            streamSink.reset(NewObject<CurlStream::CallbackWriter>(options.body.function, options.body.userData));
            if (!streamSink) return false;
        }
        streamSink->Attach(GetEasyHandle(), CurlStream::CurlData::RoleBody);
        BoundBody(*streamSink, false);
        if (curl_slist* headers = GetRequestHeaderList()) curl_easy_setopt(GetEasyHandle(), CURLOPT_HTTPHEADER, headers);
        return true;
    }
    if (!bodySink) {
        bodySink.reset(NewObject<CurlStream::BufferWriter>());
        if (!bodySink) return false;
        bodySink->UseDirectWrites();
    }
    bodySink->Attach(GetEasyHandle(), CurlStream::CurlData::RoleBody);
    BoundBody(*bodySink, true);
    bodySink->ReserveFromContentLength(GetEasyHandle());
    if (curl_slist* headers = GetRequestHeaderList()) curl_easy_setopt(GetEasyHandle(), CURLOPT_HTTPHEADER, headers);
    return true;
}

bool DataResponse::Finish() {
    if (!HttpResponse::Finish()) return false;
    if (bodySink) bodySink->Detach(GetEasyHandle());
    if (streamSink) streamSink->Detach(GetEasyHandle());
    ReturnHandle();
    // Every request, synchronous or not, ends here, on the thread that ran
    // it, before the host is given the response.
    ForgetAfterWrite(*this);
    return true;
}

const char* DataResponse::GetBody() { return bodySink ? bodySink->GetData() : nullptr; }

std::uint32_t DataResponse::GetBodyLength() {
    if (streamSink) return streamSink->GetDelivered();
    return bodySink ? bodySink->GetLength() : 0;
}

namespace {

// One attempt: a new response, prepared, performed and finished; null when
// no response could be made. upload: the body to send, or null.
DataResponse* AttemptOnce(const char* method, const char* url, const char* headerText,
                          CurlStream::CurlData* upload, bool detachUpload, const Base::TransferOptions* options) {
    // Owned here until it is returned: running out of memory on the way
    // (an exception from a copy) leaves nothing behind.
    std::unique_ptr<DataResponse> response(NewObject<DataResponse>());
    if (!response) return nullptr;
    if (options != nullptr) response->SetOptions(*options);
    response->SetUrl(url);
    response->AddRequestHeaders(headerText);
    if (method != nullptr)
        Base::ApplyMethod(*response, method, upload != nullptr);
    else if (upload != nullptr)
        response->SetUnsafeMethod(true);  // a form: a POST
    if (upload != nullptr) response->AttachUpload(*upload);
    // A response that could not be prepared (no sinks, a header line lost)
    // must not run: libcurl would send the request without what is missing,
    // or write the body to its default sink.
    if (response->Prepare())
        response->Perform();
    else
        response->MarkNotCompleted();
    // A borrowed body goes with the call; the handle must not keep reading it.
    if (upload != nullptr && detachUpload) upload->Detach(response->GetEasyHandle());
    response->Finish();
    return response.release();
}

// The attempts of a synchronous transfer: the first, and the host's retries
// after transient failures, each after its wait on the calling thread (a
// shutdown ends the wait, and the last answer is returned).
DataResponse* AttemptWithRetries(const char* method, const char* url, const char* headerText,
                                 CurlStream::CurlData* upload, bool detachUpload,
                                 const Base::TransferOptions* options, void (*rewind)(void*), void* rewindContext) {
    DataResponse* response = AttemptOnce(method, url, headerText, upload, detachUpload, options);
    if (options == nullptr) return response;
    Base::RetryPolicy retries(*options);
    std::uint32_t waitMs = 0;
    while (response != nullptr && retries.NextAttempt(*response, &waitMs) &&
           Base::RetryPolicy::WaitOnCallingThread(waitMs)) {
        if (rewind != nullptr) rewind(rewindContext);
        std::unique_ptr<DataResponse> earlier(response);
        response = AttemptOnce(method, url, headerText, upload, detachUpload, options);
        // Without memory for another attempt the last answer stands.
        if (response == nullptr) return earlier.release();
    }
    return response;
}

struct Buffer {
    CurlStream::BufferReader* reader;
    const void* data;
    std::uint32_t length;
};

void RewindBuffer(void* context) {
    auto* buffer = static_cast<Buffer*>(context);
    buffer->reader->SetBuffer(buffer->data, buffer->length, false);
}

}  // namespace

DataResponse* SyncRequest(const char* method, const char* url, const char* headerText, const void* data,
                          std::uint32_t length, const Base::TransferOptions* options) {
    CurlStream::BufferReader reader;
    const bool hasBody = data != nullptr;
    if (hasBody) reader.SetBuffer(data, length, false);
    Buffer buffer{&reader, data, length};
    return AttemptWithRetries(method, url, headerText, hasBody ? &reader : nullptr, true, options,
                              hasBody ? &RewindBuffer : nullptr, &buffer);
}

DataResponse* SyncPostForm(const char* url, const char* headerText, CurlStream::CurlData& form,
                           const Base::TransferOptions* options) {
    // The form is not detached: it keeps its parts and may be sent again.
    // The handle went back to the pool without the form (ReturnHandle takes
    // away the upload options), so it never reads the form later.
    return AttemptWithRetries(nullptr, url, headerText, &form, false, options, nullptr, nullptr);
}

DataResponse* SyncGet(const char* url, const char* headerText) {
    return SyncRequest("", url, headerText, nullptr, 0);
}

DataResponse* SyncPost(const char* url, const char* headerText, const void* data, std::uint32_t length) {
    return SyncRequest("", url, headerText, data, length);
}

}  // namespace Data
}  // namespace Http
