#include "http/data/DataResponse.h"

#include <new>

#include "curlstream/BufferReader.h"
#include "http/base/HttpRequest.h"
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
        if (curl_slist* headers = GetRequestHeaderList()) curl_easy_setopt(GetEasyHandle(), CURLOPT_HTTPHEADER, headers);
        return true;
    }
    if (!bodySink) {
        bodySink.reset(NewObject<CurlStream::BufferWriter>());
        if (!bodySink) return false;
    }
    bodySink->Attach(GetEasyHandle(), CurlStream::CurlData::RoleBody);
    bodySink->ReserveFromContentLength(GetEasyHandle());
    if (curl_slist* headers = GetRequestHeaderList()) curl_easy_setopt(GetEasyHandle(), CURLOPT_HTTPHEADER, headers);
    return true;
}

bool DataResponse::Finish() {
    if (!HttpResponse::Finish()) return false;
    if (bodySink) bodySink->Detach(GetEasyHandle());
    if (streamSink) streamSink->Detach(GetEasyHandle());
    ReturnHandle();
    return true;
}

const char* DataResponse::GetBody() { return bodySink ? bodySink->GetData() : nullptr; }

std::uint32_t DataResponse::GetBodyLength() {
    if (streamSink) return streamSink->GetDelivered();
    return bodySink ? bodySink->GetLength() : 0;
}

DataResponse* SyncRequest(const char* method, const char* url, const char* headerText, const void* data,
                          std::uint32_t length, const Base::TransferOptions* options) {
    // Owned here until it is returned: running out of memory on the way
    // (an exception from a copy) leaves nothing behind.
    std::unique_ptr<DataResponse> response(NewObject<DataResponse>());
    if (!response) return nullptr;
    CurlStream::BufferReader reader;
    const bool hasBody = data != nullptr;
    if (hasBody) reader.SetBuffer(data, length, false);
    if (options != nullptr) response->SetOptions(*options);
    response->SetUrl(url);
    response->AddRequestHeaders(headerText);
    Base::ApplyMethod(*response, method, hasBody);
    if (hasBody) response->AttachUpload(reader);
    // A response that could not be prepared (no sinks, a header line lost)
    // must not run: libcurl would send the request without what is missing,
    // or write the body to its default sink.
    if (response->Prepare())
        response->Perform();
    else
        response->MarkNotCompleted();
    // The reader goes with this call; the handle must not keep reading it.
    if (hasBody) reader.Detach(response->GetEasyHandle());
    response->Finish();
    return response.release();
}

DataResponse* SyncGet(const char* url, const char* headerText) {
    return SyncRequest("", url, headerText, nullptr, 0);
}

DataResponse* SyncPost(const char* url, const char* headerText, const void* data, std::uint32_t length) {
    return SyncRequest("", url, headerText, data, length);
}

}  // namespace Data
}  // namespace Http
