// The record of one piece of asynchronous work: what to send, whom to tell
// when it is done, the identifier by which the host can cancel it, and the
// response that carries the transfer.
//
// A record is created on the host's thread, performed on a worker, and either
// handed over on the start-up thread (Release, then Completion::Run) or
// destroyed undelivered (cancelled, or left at shutdown). Delivered or not,
// the record is destroyed before the host's function runs, and an undelivered
// one calls nobody.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "curlstream/CurlData.h"
#include "http/base/DebugChannel.h"
#include "http/base/HttpResponse.h"
#include "http/base/ProgressChannel.h"
#include "zophttp.h"

namespace Http {
namespace Base {

// What a finished request hands to the host: its response (null when it could
// not be allocated; every accessor reads null as a failed transfer), the
// host's function and its user data.
struct Completion {
    HttpResponse* response = nullptr;
    CompletionCallback callback = nullptr;
    void* userData = nullptr;
    // The host's progress function, if any: its end report runs just before
    // the completion function, and none after it.
    std::shared_ptr<ProgressChannel> progress;
    // The host's trace, if any: what is still queued of it runs before the
    // end report, and nothing after it.
    std::shared_ptr<DebugChannel> debug;

    // Calls the host's function with the response (the host then owns it),
    // or destroys the response when there is no function.
    void Run();
};

// Sets the request method on the response's handle: no method is GET, or
// POST with a body; "HEAD" asks for no body; any other method is sent as
// given, with the body when there is one. Anything but a GET is recorded on
// the response (HttpResponse::OptionMethod), to be put back with the handle,
// and whether the method is not a safe one (HttpResponse::SetUnsafeMethod).
void ApplyMethod(HttpResponse& response, const std::string& method, bool hasBody);
// A method is one or more token characters (letters, digits and
// !#$%&'*+-.^_`|~), so it cannot change the request line.
bool IsValidMethod(const char* method);
// Whether a method only reads (GET, HEAD, OPTIONS and TRACE, as spelled
// there: methods are case-sensitive); any other may change what the server
// holds. Empty counts as GET.
bool IsSafeMethod(const std::string& method);

class HttpRequest {
public:
    HttpRequest(std::uint32_t id, const char* url, const char* headerText, CompletionCallback callback,
                void* userData);
    virtual ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    void SetBody(CurlStream::CurlData* body, std::int32_t ownsBody);
    // The method to send; empty (the default) chooses GET or POST.
    void SetMethod(const std::string& newMethod) { method = newMethod; }
    void SetResponse(HttpResponse* response) { this->response = response; }
    // The host's options for the transfer (a copy), handed to the response
    // as it is prepared.
    void SetOptions(const TransferOptions& newOptions) { options = newOptions; }
    const TransferOptions& GetOptions() const { return options; }
    // The channel of the host's progress function (posted to the start-up
    // thread), handed to the response as it is prepared; closed when the
    // record is destroyed undelivered.
    void SetProgressChannel(const std::shared_ptr<ProgressChannel>& channel) { progressChannel = channel; }
    // The same for the host's trace.
    void SetDebugChannel(const std::shared_ptr<DebugChannel>& channel) { debugChannel = channel; }
    // Any thread, under the service's lock that keeps the record alive: no
    // progress report nor piece of the trace begins after this returns (a
    // cancellation).
    void CloseProgress() {
        if (progressChannel) progressChannel->Close();
        if (debugChannel) debugChannel->Close();
    }
    HttpResponse* TakeResponse();

    // Chooses the method, attaches the body and prepares the response.
    bool PrepareTransfer();
    // Detaches the body and finishes the response (nothing without a response).
    void FinishTransfer();
    // Destroys the record, its owned body with it, and returns what the host
    // is to receive.
    static Completion Release(HttpRequest* request);

    std::uint32_t GetId() const { return id; }
    const std::string& GetUrl() const { return url; }
    const std::string& GetHeaderText() const { return headerText; }
    CompletionCallback GetCallback() const { return callback; }
    void* GetUserData() const { return userData; }
    bool HasBody() const { return hasBody != 0; }
    CurlStream::CurlData* GetBody() const { return body; }
    HttpResponse* GetResponse() const { return response; }

private:
    std::uint32_t id;
    std::string url;
    std::string headerText;
    std::int32_t hasBody = 0;
    CompletionCallback callback;
    void* userData;
    CurlStream::CurlData* body = nullptr;
    HttpResponse* response = nullptr;
    std::int32_t ownsBody = 1;
    std::string method;
    TransferOptions options;
    std::shared_ptr<ProgressChannel> progressChannel;
    std::shared_ptr<DebugChannel> debugChannel;
};

}  // namespace Base
}  // namespace Http
