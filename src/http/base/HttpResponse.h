// One HTTP transfer on one libcurl easy handle, and what came back.
//
// Every transfer runs: construction (easy handle with the library's defaults)
// -> configuration by the creator (SetUrl, AddRequestHeaders, method, upload
// source) -> Prepare -> the transfer (Perform, or a service's multi loop)
// -> Finish. The transfer's CURLcode is stored on the easy handle as its
// private value (CURLOPT_PRIVATE) by whoever ran it; IsSuccess reads it back.
//
// A response is used by one thread at a time: the thread that runs its
// transfer, then the host.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "curlstream/BufferWriter.h"
#include "http/base/ResponseHeaders.h"

namespace Http {
namespace Base {

class HttpResponse {
public:
    // The connect limit; no limit is set on a transfer's total duration.
    static constexpr long kConnectTimeoutSeconds = 15;

    HttpResponse();
    virtual ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    virtual bool Prepare();
    virtual bool Perform();
    virtual bool Finish();
    virtual bool IsSuccess();
    virtual const char* GetBody() { return nullptr; }
    virtual std::uint32_t GetBodyLength() { return 0; }

    void SetUrl(const char* url);
    // Appends the host's header lines (cut at every CR and LF, empty pieces
    // skipped, each piece sent unchanged) to requestHeaderList.
    void AddRequestHeaders(const char* headerText);

    const std::string& GetUrl() const { return url; }
    long GetStatusCode() const { return statusCode; }
    CURL* GetEasyHandle() const { return easyHandle; }
    const HeaderLines& GetHeaderLines() const { return headerLines; }
    const char* GetHeader(const char* name) const { return FindHeader(headerLines, name); }

    // Stores a transfer's outcome on the easy handle.
    static void StoreResult(CURL* easyHandle, CURLcode code);

protected:
    curl_slist* GetRequestHeaderList() const { return requestHeaderList; }
    void SetStatusCode(long code) { statusCode = code; }

private:
    HeaderLines headerLines;
    curl_slist* requestHeaderList = nullptr;
    CURL* easyHandle = nullptr;
    std::string url;
    long statusCode = 0;
    std::unique_ptr<CurlStream::BufferWriter> headerSink;
};

}  // namespace Base
}  // namespace Http
