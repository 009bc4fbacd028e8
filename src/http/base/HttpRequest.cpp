#include "http/base/HttpRequest.h"

#include <new>

#include "platform/Faults.h"

namespace Http {
namespace Base {

namespace {
// A copy of the host's text (none counts as empty). The allocation fault
// point stands in front of the copy, which throws std::bad_alloc when memory
// runs out, as the copy itself would.
std::string CopyText(const char* text) {
    if (platform::FaultFires(platform::FaultPoint::Allocation)) throw std::bad_alloc();
    return text != nullptr ? text : "";
}
}  // namespace

void Completion::Run() {
    if (callback != nullptr)
        callback(reinterpret_cast<ResponseHandle>(response), userData);
    else
        delete response;
}

HttpRequest::HttpRequest(std::uint32_t id, const char* url, const char* headerText, CompletionCallback callback,
                         void* userData)
    : id(id), url(CopyText(url)), headerText(CopyText(headerText)), callback(callback), userData(userData) {}

HttpRequest::~HttpRequest() {
    if (body != nullptr && ownsBody != 0) {
        delete body;
        body = nullptr;
    }
    delete response;
}

void HttpRequest::SetBody(CurlStream::CurlData* newBody, std::int32_t owns) {
    hasBody = 1;
    body = newBody;
    ownsBody = owns;
}

HttpResponse* HttpRequest::TakeResponse() {
    HttpResponse* taken = response;
    response = nullptr;
    return taken;
}

bool HttpRequest::PrepareTransfer() {
    CURL* handle = response->GetEasyHandle();
    if (hasBody == 1) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        if (body != nullptr) body->Attach(handle, CurlStream::CurlData::RoleUpload);
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    return response->Prepare();
}

void HttpRequest::FinishTransfer() {
    if (response == nullptr) return;
    if (hasBody == 1 && body != nullptr) body->Detach(response->GetEasyHandle());
    response->Finish();
}

Completion HttpRequest::Release(HttpRequest* request) {
    Completion completion;
    completion.response = request->TakeResponse();
    completion.callback = request->callback;
    completion.userData = request->userData;
    delete request;
    return completion;
}

}  // namespace Base
}  // namespace Http
