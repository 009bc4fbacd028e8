#include "http/base/HttpRequest.h"

namespace Http {
namespace Base {

HttpRequest::HttpRequest(std::uint32_t id, const char* url, const char* headerText, CompletionCallback callback,
                         void* userData)
    : id(id),
      url(url != nullptr ? url : ""),
      headerText(headerText != nullptr ? headerText : ""),
      callback(callback),
      userData(userData) {}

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

void HttpRequest::Complete(HttpRequest* request) {
    HttpResponse* response = request->TakeResponse();
    CompletionCallback callback = request->callback;
    void* userData = request->userData;
    delete request;
    if (callback != nullptr)
        callback(reinterpret_cast<ResponseHandle>(response), userData);
    else
        delete response;
}

}  // namespace Base
}  // namespace Http
