/*
 * Carries one asynchronous transfer from its inputs to the host's completion function.
 * PrepareTransfer passes the record's options, channels, method and body to the response, and
 * FinishTransfer detaches the body and closes the transfer. Release then moves the response and
 * channels into a Completion and destroys the record, so Run works without it. A record deleted
 * without Release closes its channels and deletes its response itself.
 */
#include "http/base/HttpRequest.h"

#include <cstring>
#include <new>

#include "http/base/Handles.h"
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

void ApplyMethod(HttpResponse& response, const std::string& method, bool hasBody) {
    CURL* handle = response.GetEasyHandle();
    if (handle == nullptr) return;
    // IsSafeMethod counts an empty method as GET, so the empty method with a body, which becomes a
    // POST, is decided by hasBody instead.
    response.SetUnsafeMethod(method.empty() ? hasBody : !IsSafeMethod(method));
    if (method == "HEAD") {
        response.NoteChangedOptions(HttpResponse::OptionMethod);
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        return;
    }
    // "POST" without a body is not standard here: it skips CURLOPT_POST and is sent through
    // CURLOPT_CUSTOMREQUEST alone.
    bool standard = method.empty() || (hasBody ? method == "POST" : method == "GET");
    // A handle from the pool already asks for a GET.
    if (!hasBody && standard) return;
    response.NoteChangedOptions(HttpResponse::OptionMethod);
    if (hasBody) curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // This replaces only the word in the request line. "PUT" with a body therefore needs
    // CURLOPT_POST as well, which makes libcurl send the body.
    if (!standard) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
}

bool IsValidMethod(const char* method) {
    if (method == nullptr || *method == '\0') return false;
    for (const char* p = method; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // strchr also matches the terminating NUL, but the loop ends before c can be 0.
        bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!token) return false;
    }
    return true;
}

bool IsSafeMethod(const std::string& method) {
    return method.empty() || method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

void Completion::Run() {
    if (debug) {
        if (callback != nullptr)
            debug->DeliverEnd();
        else
            debug->Close();
    }
    if (progress) {
        if (callback != nullptr)
            progress->DeliverEnd();
        else
            progress->Close();
    }
    if (callback != nullptr)
        callback(ToHandle(response), userData);
    else
        delete response;
}

HttpRequest::HttpRequest(std::uint32_t id, const char* url, const char* headerText, CompletionCallback callback,
                         void* userData)
    : id(id), url(CopyText(url)), headerText(CopyText(headerText)), callback(callback), userData(userData) {}

HttpRequest::~HttpRequest() {
    // Undelivered (cancelled, or left at shutdown): its reports stop here.
    CloseProgress();
    if (body != nullptr && ownsBody != 0) {
        delete body;
        body = nullptr;
    }
    delete response;
}

void HttpRequest::SetBody(CurlStream::CurlData* newBody, std::int32_t owns) {
    // Set even when newBody is null: the request is then still a POST by default, with nothing
    // attached.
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
    // Options and channels go in before Prepare, which reads the options and creates a direct
    // channel of its own where none was set.
    response->SetOptions(options);
    if (progressChannel) response->SetProgressChannel(progressChannel);
    if (debugChannel) response->SetDebugChannel(debugChannel);
    ApplyMethod(*response, method, hasBody == 1);
    if (hasBody == 1 && body != nullptr && method != "HEAD") response->AttachUpload(*body);
    return response->Prepare();
}

void HttpRequest::FinishTransfer() {
    if (response == nullptr) return;
    // Detach needs the easy handle, so it runs while the response still holds it.
    if (hasBody == 1 && body != nullptr) body->Detach(response->GetEasyHandle());
    response->Finish();
}

Completion HttpRequest::Release(HttpRequest* request) {
    Completion completion;
    completion.response = request->TakeResponse();
    completion.callback = request->callback;
    completion.userData = request->userData;
    // Delivered: the completion closes the channel, after the end report.
    completion.progress.swap(request->progressChannel);
    completion.debug.swap(request->debugChannel);
    // The response and both channels have been moved out, so the destructor leaves them alone and
    // deletes only an owned body.
    delete request;
    return completion;
}

}  // namespace Base
}  // namespace Http
