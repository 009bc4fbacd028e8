#include "http/base/HttpResponse.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/Faults.h"
#include "system/NewObject.h"
#include "transport/HandlePool.h"
#include "transport/ProxySettings.h"
#include "transport/TransferSettings.h"
#include "transport/Transport.h"

namespace Http {
namespace Base {

namespace {

// A text field of the settings record ends at its first NUL, or one byte
// before the end of the field when it holds none.
std::string FieldText(const char* field, std::size_t fieldSize) {
    std::size_t length = 0;
    while (length < fieldSize - 1 && field[length] != '\0') ++length;
    return std::string(field, length);
}

// Whether libcurl was built with a CA file (Schannel builds use the system's
// store and have none).
bool HasDefaultCaFile(CURL* handle) {
    char* file = nullptr;
    return curl_easy_getinfo(handle, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr && *file != '\0';
}

bool IsInterim(long code) { return code >= 100 && code < 200; }

}  // namespace

HttpResponse::HttpResponse() {
    Transport::EnsureGlobalInit();
    easyHandle = Transport::TakeHandle(&handleShare);
    ApplyDefaults();
}

void HttpResponse::ApplyDefaults() {
    if (easyHandle == nullptr) return;
    curl_easy_setopt(easyHandle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easyHandle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easyHandle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easyHandle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easyHandle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // libcurl ignores SIGPIPE itself otherwise, around every call.
    curl_easy_setopt(easyHandle, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps its parsed CA store between connections only when no CA
    // directory is set; with a CA file known, the directory adds nothing.
    static const bool hasCaFile = HasDefaultCaFile(easyHandle);
    if (hasCaFile) curl_easy_setopt(easyHandle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
}

void HttpResponse::ReturnHandle() {
    if (easyHandle == nullptr) return;
    char* last = nullptr;
    // Kept only when a redirect led elsewhere: a live response stays small.
    if (curl_easy_getinfo(easyHandle, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last != nullptr && url != last) {
        try {
            effectiveUrl = last;
        } catch (...) {
        }
    }
    headerLines.shrink_to_fit();
    // The reason for a failure outlives the handle; a success keeps none.
    if (errorBuffer) {
        if (hasResult && result != CURLE_OK) {
            try {
                errorText = errorBuffer[0] != '\0' ? errorBuffer.get() : curl_easy_strerror(result);
            } catch (...) {
            }
        }
        curl_easy_setopt(easyHandle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        errorBuffer.reset();
    }
    if (headerSink) headerSink->Detach(easyHandle);
    CURL* handle = easyHandle;
    easyHandle = nullptr;
    Transport::GiveHandle(handle, handleShare);
}

HttpResponse::~HttpResponse() {
    headerSink.reset();
    if (requestHeaderList != nullptr) curl_slist_free_all(requestHeaderList);
    // A handle still held was not finished: it is not kept.
    Transport::DiscardHandle(easyHandle);
}

curl_slist* HttpResponse::AppendHeaderLine(curl_slist* list, const char* line) {
    // The allocation fault point stands in front of libcurl's copy.
    if (platform::FaultFires(platform::FaultPoint::Allocation)) return nullptr;
    return curl_slist_append(list, line);
}

void HttpResponse::ReplaceRequestHeaderList(curl_slist* list) {
    if (requestHeaderList != nullptr && requestHeaderList != list) curl_slist_free_all(requestHeaderList);
    requestHeaderList = list;
}

void HttpResponse::SetUrl(const char* newUrl) {
    curl_easy_setopt(easyHandle, CURLOPT_URL, newUrl);
    url = newUrl != nullptr ? newUrl : "";
}

void HttpResponse::AddRequestHeaders(const char* headerText) {
    if (headerText == nullptr) return;
    const char* position = headerText;
    while (*position != '\0') {
        while (*position == '\r' || *position == '\n') ++position;
        const char* end = position;
        while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
        if (end == position) break;
        // curl_slist_append copies the piece; a failed append keeps the list.
        std::string piece(position, end);
        if (curl_slist* longer = AppendHeaderLine(requestHeaderList, piece.c_str()))
            requestHeaderList = longer;
        else
            headerLineLost = true;
        position = end;
    }
}

bool HttpResponse::Prepare() {
    if (easyHandle == nullptr || headerLineLost) return false;
    if (!headerSink) {
        headerSink.reset(NewObject<CurlStream::BufferWriter>());
        if (!headerSink) return false;
    }
    headerSink->Attach(easyHandle, CurlStream::CurlData::RoleHeader);

    const ProxySettings settings = Transport::LoadProxySettings();
    if (settings.proxyType == ProxyTypeHttp)
        curl_easy_setopt(easyHandle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    else if (settings.proxyType == ProxyTypeSocks5)
        curl_easy_setopt(easyHandle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
    std::string proxy = FieldText(settings.proxy, sizeof settings.proxy);
    std::string credentials = FieldText(settings.proxyUserPassword, sizeof settings.proxyUserPassword);
    // libcurl copies option texts, so these locals may go.
    if (!proxy.empty()) curl_easy_setopt(easyHandle, CURLOPT_PROXY, proxy.c_str());
    if (!credentials.empty()) curl_easy_setopt(easyHandle, CURLOPT_PROXYUSERPWD, credentials.c_str());

    const Transport::TransferSettings transfer = Transport::LoadTransferSettings();
    curl_easy_setopt(easyHandle, CURLOPT_CONNECTTIMEOUT_MS,
                     transfer.connectMs != 0 ? static_cast<long>(transfer.connectMs) : kConnectTimeoutSeconds * 1000L);
    curl_easy_setopt(easyHandle, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.totalMs));
    // Idle: no byte in either direction for that long (see IdleWatch).
    idleWatch.Arm(easyHandle, transfer.idleMs, headerSink.get());
    if (!transfer.caBundle.empty()) {
        // libcurl verifies against this file alone (also with Schannel).
        curl_easy_setopt(easyHandle, CURLOPT_CAINFO, transfer.caBundle.c_str());
        curl_easy_setopt(easyHandle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    if (!errorBuffer) errorBuffer.reset(new (std::nothrow) char[CURL_ERROR_SIZE]);
    if (errorBuffer) {
        errorBuffer[0] = '\0';
        curl_easy_setopt(easyHandle, CURLOPT_ERRORBUFFER, errorBuffer.get());
    }
    curl_easy_setopt(easyHandle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easyHandle, CURLOPT_FOLLOWLOCATION, 1L);
    return true;
}

void HttpResponse::StoreResult(CURLcode code) {
    if (easyHandle == nullptr) return;
    // The idle limit ends a transfer through the progress function; what
    // happened is a time-out, reported as libcurl reports its own.
    if (code == CURLE_ABORTED_BY_CALLBACK && idleWatch.Expired()) {
        code = CURLE_OPERATION_TIMEDOUT;
        if (errorBuffer)
            std::snprintf(errorBuffer.get(), CURL_ERROR_SIZE, "No byte sent or received for %ld s (the idle limit)",
                          idleWatch.LimitSeconds());
    }
    curl_easy_setopt(easyHandle, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::intptr_t>(code)));
    result = code;
    hasResult = true;
    completed = true;
}

void HttpResponse::StoreFailure(CURLcode code, const char* reason) {
    if (easyHandle == nullptr) return;
    StoreResult(code);
    // ReturnHandle keeps the buffer's text; without a buffer libcurl's text
    // for the code stands in.
    if (errorBuffer && reason != nullptr) std::snprintf(errorBuffer.get(), CURL_ERROR_SIZE, "%s", reason);
}

void HttpResponse::MarkNotCompleted() {
    if (easyHandle == nullptr && hasResult) return;
    if (easyHandle != nullptr)
        curl_easy_setopt(easyHandle, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::intptr_t>(kNotCompleted)));
    result = kNotCompleted;
    hasResult = true;
    completed = false;
}

bool HttpResponse::Perform() {
    if (easyHandle == nullptr) return false;
    CURLcode code = curl_easy_perform(easyHandle);
    StoreResult(code);
    return code == CURLE_OK;
}

bool HttpResponse::Finish() {
    if (easyHandle == nullptr) return false;
    // An interim answer (1xx) is all libcurl has when the transfer ended
    // before the final one (a form whose file went missing after its 100
    // Continue, a server that closed after a 103): no status, and no header
    // lines, the host can use.
    if (statusCode == 0) {
        long code = 0;
        if (curl_easy_getinfo(easyHandle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && !IsInterim(code))
            statusCode = code;
    }
    if (headerSink) {
        headerSink->Detach(easyHandle);
        answerCodes.clear();
        ParseHeaders(headerSink->GetData(), headerLines, &answerCodes);
        headerSink.reset();
        if (IsInterim(StatusCodeFromHeaders(headerLines))) headerLines.clear();
    }
    return true;
}

std::int32_t HttpResponse::GetErrorCode() const {
    if (!hasResult || !completed) return kErrorNotCompleted;
    return static_cast<std::int32_t>(result);
}

const char* HttpResponse::GetErrorText() {
    if (!hasResult || !completed) return "the transfer did not complete";
    if (result == CURLE_OK) return "";
    if (!errorText.empty()) return errorText.c_str();
    // Still holding the handle (the text is copied when it goes back).
    if (errorBuffer && errorBuffer[0] != '\0') return errorBuffer.get();
    return curl_easy_strerror(result);
}

bool HttpResponse::IsSuccess() {
    // The result as stored (a handle on which nothing was stored reads 0).
    if (hasResult) return result == CURLE_OK;
    if (easyHandle == nullptr) return false;
    char* stored = nullptr;
    return curl_easy_getinfo(easyHandle, CURLINFO_PRIVATE, &stored) == CURLE_OK && stored == nullptr;
}

}  // namespace Base
}  // namespace Http
