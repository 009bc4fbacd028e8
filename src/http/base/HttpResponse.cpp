#include "http/base/HttpResponse.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "curlstream/HeaderRelay.h"
#include "platform/Faults.h"
#include "platform/Immortal.h"
#include "platform/Platform.h"
#include "system/NewObject.h"
#include "transport/CookieJar.h"
#include "transport/HandlePool.h"
#include "transport/ProxySettings.h"
#include "transport/SystemProxy.h"
#include "transport/SystemTrustStore.h"
#include "transport/TransferSettings.h"
#include "transport/Transport.h"

// The error numbers the public header names are libcurl's own.
static_assert(ZOPHTTP_E_UNSUPPORTED_PROTOCOL == CURLE_UNSUPPORTED_PROTOCOL && ZOPHTTP_E_OK == CURLE_OK &&
                  ZOPHTTP_E_COULDNT_RESOLVE_PROXY == CURLE_COULDNT_RESOLVE_PROXY &&
                  ZOPHTTP_E_COULDNT_RESOLVE_HOST == CURLE_COULDNT_RESOLVE_HOST &&
                  ZOPHTTP_E_COULDNT_CONNECT == CURLE_COULDNT_CONNECT && ZOPHTTP_E_PARTIAL_FILE == CURLE_PARTIAL_FILE &&
                  ZOPHTTP_E_HTTP_RETURNED_ERROR == CURLE_HTTP_RETURNED_ERROR &&
                  ZOPHTTP_E_WRITE_ERROR == CURLE_WRITE_ERROR && ZOPHTTP_E_READ_ERROR == CURLE_READ_ERROR &&
                  ZOPHTTP_E_OPERATION_TIMEDOUT == CURLE_OPERATION_TIMEDOUT &&
                  ZOPHTTP_E_RANGE_ERROR == CURLE_RANGE_ERROR && ZOPHTTP_E_SSL_CONNECT_ERROR == CURLE_SSL_CONNECT_ERROR &&
                  ZOPHTTP_E_ABORTED_BY_CALLBACK == CURLE_ABORTED_BY_CALLBACK &&
                  ZOPHTTP_E_TOO_MANY_REDIRECTS == CURLE_TOO_MANY_REDIRECTS && ZOPHTTP_E_GOT_NOTHING == CURLE_GOT_NOTHING &&
                  ZOPHTTP_E_RECV_ERROR == CURLE_RECV_ERROR &&
                  ZOPHTTP_E_PEER_FAILED_VERIFICATION == CURLE_PEER_FAILED_VERIFICATION &&
                  ZOPHTTP_E_FILESIZE_EXCEEDED == CURLE_FILESIZE_EXCEEDED &&
                  ZOPHTTP_E_SSL_CACERT_BADFILE == CURLE_SSL_CACERT_BADFILE && ZOPHTTP_E_HTTP2_STREAM == CURLE_HTTP2_STREAM &&
                  ZOPHTTP_E_AUTH_ERROR == CURLE_AUTH_ERROR,
              "zophttp.h's error numbers are libcurl's");
static_assert(ZOPHTTP_AUTH_BASIC == CURLAUTH_BASIC && ZOPHTTP_AUTH_DIGEST == CURLAUTH_DIGEST &&
                  ZOPHTTP_AUTH_NEGOTIATE == CURLAUTH_NEGOTIATE && ZOPHTTP_AUTH_NTLM == CURLAUTH_NTLM,
              "zophttp.h's ZOPOPT_AUTH values are libcurl's CURLAUTH_* bits");

namespace Http {
namespace Base {

namespace {

// A limit in milliseconds as libcurl takes it: one longer than
// kLongestLimitMs (24.8 days) is cut to it rather than wrapping to a
// negative long on Windows, which libcurl refuses, leaving the handle's
// previous limit in force.
long LimitMs(std::uint32_t milliseconds) {
    return static_cast<long>(milliseconds > kLongestLimitMs ? kLongestLimitMs : milliseconds);
}

// libcurl's built-in CA file and directory, read from a new handle once
// (Schannel builds use the system's store and have neither).
struct DefaultTrust {
    std::string caFile;
    std::string caPath;
};

const DefaultTrust& TheDefaultTrust(CURL* handle) {
    static const DefaultTrust trust = [handle] {
        DefaultTrust found;
        char* text = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) found.caFile = text;
        text = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) found.caPath = text;
        return found;
    }();
    return trust;
}

const char* TextOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The trust every transfer starts from: the system's certificates, parsed
// once for the process where the TLS library allows (SystemTrustStore), or
// libcurl's CA file; with a CA file known, the CA directory adds nothing and
// would keep libcurl from reusing its parsed store between connections.
void ApplyDefaultTrust(CURL* handle) {
    const DefaultTrust& trust = TheDefaultTrust(handle);
    if (Transport::UseSystemTrustStore(handle)) return;
    curl_easy_setopt(handle, CURLOPT_CAINFO, TextOrNull(trust.caFile));
    curl_easy_setopt(handle, CURLOPT_CAPATH, trust.caFile.empty() ? TextOrNull(trust.caPath) : nullptr);
}

bool IsInterim(long code) { return code >= 100 && code < 200; }

}  // namespace

const TransferOptions& DefaultTransferOptions() {
    static Immortal<TransferOptions> defaults;
    return defaults.Get();
}

HttpResponse::HttpResponse() {
    Transport::EnsureGlobalInit();
    bool created = false;
    easyHandle = Transport::TakeHandle(&handleShare, &created, &settingsCache);
    if (created) ApplyDefaults();
}

void HttpResponse::ApplyDefaults() {
    if (easyHandle == nullptr) return;
    curl_easy_setopt(easyHandle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easyHandle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easyHandle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easyHandle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easyHandle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutSeconds * 1000L);
    // libcurl ignores SIGPIPE itself otherwise, around every call.
    curl_easy_setopt(easyHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easyHandle, CURLOPT_SSL_VERIFYPEER, 1L);
    ApplyDefaultTrust(easyHandle);
}

void HttpResponse::RestoreOptions(std::uint32_t options) {
    options &= changedOptions;
    if (options == 0 || easyHandle == nullptr) return;
    CURL* handle = easyHandle;
    if ((options & OptionUpload) != 0) {
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
        curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(nullptr));
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
// The form of curlstream/HttpForm is set with this option, deprecated in
// newer libcurl releases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        curl_easy_setopt(handle, CURLOPT_HTTPPOST, static_cast<curl_httppost*>(nullptr));
#pragma GCC diagnostic pop
        // Clearing the form leaves the method a form post.
        options |= OptionMethod;
    }
    if ((options & OptionMethod) != 0) {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
        // GET, and NOBODY cleared.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    if ((options & OptionUrl) != 0) curl_easy_setopt(handle, CURLOPT_URL, static_cast<char*>(nullptr));
    if ((options & OptionHeaderList) != 0) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if ((options & OptionProxy) != 0) {
        curl_easy_setopt(handle, CURLOPT_PROXY, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, static_cast<char*>(nullptr));
    }
    if ((options & OptionCaBundle) != 0) ApplyDefaultTrust(handle);
    if ((options & OptionConnectTimeout) != 0)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutSeconds * 1000L);
    if ((options & OptionTotalTimeout) != 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
    if ((options & OptionProgress) != 0) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    }
    if ((options & OptionBufferSize) != 0) curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kDefaultReceiveBufferSize);
    if ((options & OptionErrorBuffer) != 0) curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if ((options & OptionPrivate) != 0) curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
    if ((options & OptionPipeWait) != 0) curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 0L);
    if ((options & OptionRedirects) != 0) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    }
    if ((options & OptionVerify) != 0) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if ((options & OptionCredentials) != 0) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if ((options & OptionHttpVersion) != 0)
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if ((options & OptionDecompress) != 0) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr));
    // A null file list unlinks the handle from the shared cookies (the
    // shared jar keeps them): it then neither sends nor stores any, also
    // while libcurl still counts its engine on. ApplyCookies links it again.
    if ((options & OptionCookies) != 0) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
    if ((options & OptionLocationTrusted) != 0) curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if ((options & OptionUserAgent) != 0) curl_easy_setopt(handle, CURLOPT_USERAGENT, static_cast<char*>(nullptr));
    if ((options & OptionFailOnError) != 0) curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
    if ((options & OptionDebug) != 0) {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(nullptr));
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
    }
    changedOptions &= ~options;
}

void HttpResponse::AttachUpload(CurlStream::CurlData& body) {
    if (easyHandle == nullptr) return;
    NoteChangedOptions(OptionUpload);
    body.Attach(easyHandle, CurlStream::CurlData::RoleUpload);
}

void HttpResponse::WaitToShareConnection() {
    if (easyHandle == nullptr) return;
    NoteChangedOptions(OptionPipeWait);
    curl_easy_setopt(easyHandle, CURLOPT_PIPEWAIT, 1L);
}

void HttpResponse::WatchSentHeaders(curl_debug_callback watcher, void* context) {
    sentWatcher = watcher;
    sentWatcherContext = context;
    ApplyDebug();
}

void HttpResponse::ApplyDebug() {
    if (easyHandle == nullptr) return;
    if (!debugChannel && sentWatcher == nullptr) {
        RestoreOptions(OptionDebug);
        return;
    }
    NoteChangedOptions(OptionDebug);
    curl_easy_setopt(easyHandle, CURLOPT_DEBUGFUNCTION, &HttpResponse::DebugFunction);
    curl_easy_setopt(easyHandle, CURLOPT_DEBUGDATA, static_cast<void*>(this));
    curl_easy_setopt(easyHandle, CURLOPT_VERBOSE, 1L);
}

// libcurl calls this on the transfer's thread; no exception leaves it.
int HttpResponse::DebugFunction(CURL* handle, curl_infotype type, char* data, std::size_t size, void* response) {
    auto* self = static_cast<HttpResponse*>(response);
    try {
        if (type == CURLINFO_HEADER_OUT && self->sentWatcher != nullptr)
            self->sentWatcher(handle, type, data, size, self->sentWatcherContext);
        // The kinds of zophttp.h are libcurl's own numbers.
        if (self->debugChannel) self->debugChannel->Observe(static_cast<int>(type), data, size);
    } catch (...) {
    }
    return 0;
}

void HttpResponse::SetReceiveBufferSize(long bytes) {
    if (easyHandle == nullptr) return;
    NoteChangedOptions(OptionBufferSize);
    curl_easy_setopt(easyHandle, CURLOPT_BUFFERSIZE, bytes);
}

void HttpResponse::ReturnHandle() {
    if (easyHandle == nullptr) return;
    char* last = nullptr;
    // Kept only when a redirect led elsewhere: a live response stays small.
    if (transferRan && curl_easy_getinfo(easyHandle, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last != nullptr &&
        url != last) {
        try {
            effectiveUrl = last;
        } catch (...) {
        }
    }
    // Only a status the retries repeat (400 or more) has its wait asked.
    curl_off_t retryAfter = 0;
    if (transferRan && (statusCode == 0 || statusCode >= 400) && curl_easy_getinfo(easyHandle, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0)
        retryAfterSeconds = static_cast<std::int64_t>(retryAfter);
    // The figures of this response's own transfer; none of a transfer the
    // handle ran for someone else.
    if (servedFromCache)
        transferInfo.SetServedBytes(servedBytes);
    else if (transferRan)
        transferInfo.Capture(easyHandle, statusCode, (changedOptions & (OptionUpload | OptionMethod)) != 0);
    // The reason for a failure outlives the handle; a success keeps none.
    if (errorBuffer) {
        if (hasResult && result != CURLE_OK) {
            try {
                errorText = errorBuffer[0] != '\0' ? errorBuffer.get() : curl_easy_strerror(result);
            } catch (...) {
            }
        }
        RestoreOptions(OptionErrorBuffer);
        errorBuffer.reset();
    }
    if (headerSink) headerSink->Detach(easyHandle);
    const bool hadCredentials = (changedOptions & OptionCredentials) != 0;
    RestoreOptions(changedOptions);
    if (hadCredentials) {
        // libcurl keeps the method its last transfer picked, and Digest's
        // nonce and realm, on the handle: a later transfer that wants that
        // method among others would send it unasked (Basic in the clear,
        // where the host asked for a challenge first), or answer a new
        // server with another one's nonce. Only a reset forgets them; it
        // keeps the connections and the share, and the defaults go back on.
        curl_easy_reset(easyHandle);
        ApplyDefaults();
        if (settingsCache != nullptr) settingsCache->caBundleOnHandle.clear();
    }
    CURL* handle = easyHandle;
    easyHandle = nullptr;
    Transport::GiveHandle(handle, handleShare, settingsCache);
    settingsCache = nullptr;
}

HttpResponse::~HttpResponse() {
    headerSink.reset();
    if (requestHeaderList != nullptr) curl_slist_free_all(requestHeaderList);
    // A handle still held was not finished: it is not kept.
    Transport::DiscardHandle(easyHandle, settingsCache);
}

curl_slist* HttpResponse::AppendHeaderLine(curl_slist* list, const char* line) {
    // The allocation fault point stands in front of libcurl's copy.
    if (platform::FaultFires(platform::FaultPoint::Allocation)) return nullptr;
    return curl_slist_append(list, line);
}

void HttpResponse::ReplaceRequestHeaderList(curl_slist* list) {
    if (requestHeaderList != nullptr && requestHeaderList != list) curl_slist_free_all(requestHeaderList);
    requestHeaderList = list;
    // The subclasses hand the list to the handle.
    if (list != nullptr) NoteChangedOptions(OptionHeaderList);
}

void HttpResponse::SetUrl(const char* newUrl) {
    if (easyHandle != nullptr) {
        NoteChangedOptions(OptionUrl);
        curl_easy_setopt(easyHandle, CURLOPT_URL, newUrl);
    }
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
        if (curl_slist* longer = AppendHeaderLine(requestHeaderList, piece.c_str())) {
            requestHeaderList = longer;
            NoteChangedOptions(OptionHeaderList);
        } else
            headerLineLost = true;
        position = end;
    }
}

bool HttpResponse::Prepare() {
    if (easyHandle == nullptr || headerLineLost) return false;
    if (!headerSink) {
        // With the host's header function every line goes to it as well.
        if (options->header.IsSet())
            headerSink.reset(NewObject<CurlStream::HeaderRelay>(options->header.function, options->header.userData));
        else if (headerSink.reset(NewObject<CurlStream::BufferWriter>()), headerSink)
            headerSink->UseDirectWrites();
        if (!headerSink) return false;
    }
    headerSink->Attach(easyHandle, CurlStream::CurlData::RoleHeader);
    RestartBodyBound();
    // A synchronous transfer calls the host's progress function, and its
    // trace, itself.
    try {
        if (!progressChannel && options->progress.IsSet())
            progressChannel = std::make_shared<ProgressChannel>(options->progress.function, options->progress.userData,
                                                                nullptr);
        if (!debugChannel && options->debug.IsSet())
            debugChannel = std::make_shared<DebugChannel>(options->debug.function, options->debug.userData,
                                                          options->debugBodies.set && options->debugBodies.value,
                                                          options->debugCredentials.set && options->debugCredentials.value,
                                                          nullptr);
    } catch (...) {
        return false;
    }

    // The process-wide settings, as this handle read them last unless they
    // changed since.
    if (settingsCache == nullptr) settingsCache = new (std::nothrow) Transport::SettingsCache;
    if (settingsCache == nullptr || !Transport::ReadSettings(*settingsCache)) return false;
    ApplyProxySettings(*settingsCache);
    ApplyTransferSettings(settingsCache->transfer);
    ApplyOptions();
    ApplyCookies();
    ApplyDebug();
    if (!errorBuffer) errorBuffer.reset(new (std::nothrow) char[CURL_ERROR_SIZE]);
    if (errorBuffer) {
        errorBuffer[0] = '\0';
        NoteChangedOptions(OptionErrorBuffer);
        curl_easy_setopt(easyHandle, CURLOPT_ERRORBUFFER, errorBuffer.get());
    }
    return true;
}

void HttpResponse::ApplySystemProxy(const char* credentials) {
    const Transport::SystemProxyChoice choice = Transport::ChooseSystemProxy(url);
    if (choice.kind == Transport::SystemProxyChoice::Environment && credentials == nullptr) {
        // No proxy named: libcurl follows the environment variables.
        RestoreOptions(OptionProxy);
        return;
    }
    NoteChangedOptions(OptionProxy);
    // The scheme of the proxy's URL (socks4://, http://) gives its kind.
    curl_easy_setopt(easyHandle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    const char* proxy = choice.kind == Transport::SystemProxyChoice::Proxy ? choice.proxy.c_str()
                        : choice.kind == Transport::SystemProxyChoice::Direct ? ""
                                                                              : nullptr;
    curl_easy_setopt(easyHandle, CURLOPT_PROXY, proxy);
    curl_easy_setopt(easyHandle, CURLOPT_PROXYUSERPWD, credentials);
}

void HttpResponse::ApplyProxySettings(const Transport::SettingsCache& settings) {
    if (options->UsesSystemProxy()) {
        // The system's proxy for this transfer, whatever zopHttpSetProxy says.
        ApplySystemProxy(options->proxyCredentials.set ? TextOrNull(options->proxyCredentials.value) : nullptr);
        return;
    }
    if (options->proxy.set) {
        // This transfer's own proxy replaces the process-wide one, all of it;
        // "" asks for none (libcurl then ignores the environment's too).
        NoteChangedOptions(OptionProxy);
        const bool socks = options->proxyType.set && options->proxyType.value == ProxyTypeSocks5;
        curl_easy_setopt(easyHandle, CURLOPT_PROXYTYPE, static_cast<long>(socks ? CURLPROXY_SOCKS5 : CURLPROXY_HTTP));
        curl_easy_setopt(easyHandle, CURLOPT_PROXY, options->proxy.value.c_str());
        curl_easy_setopt(easyHandle, CURLOPT_PROXYUSERPWD,
                         options->proxyCredentials.set ? TextOrNull(options->proxyCredentials.value) : nullptr);
        return;
    }
    const std::string& proxy = settings.proxy;
    const std::string& credentials = settings.credentials;
    if (settings.proxyType == ProxyTypeSystem) {
        ApplySystemProxy(TextOrNull(credentials));
        return;
    }
    const bool socks = settings.proxyType == ProxyTypeSocks5;
    if (proxy.empty() && credentials.empty() && !socks) {
        RestoreOptions(OptionProxy);
        return;
    }
    NoteChangedOptions(OptionProxy);
    curl_easy_setopt(easyHandle, CURLOPT_PROXYTYPE, static_cast<long>(socks ? CURLPROXY_SOCKS5 : CURLPROXY_HTTP));
    // libcurl copies option texts, so these locals may go.
    curl_easy_setopt(easyHandle, CURLOPT_PROXY, TextOrNull(proxy));
    curl_easy_setopt(easyHandle, CURLOPT_PROXYUSERPWD, TextOrNull(credentials));
}

void HttpResponse::ApplyTransferSettings(const Transport::TransferSettings& transfer) {
    // The host's options for this transfer win over the process-wide ones.
    const std::uint32_t connectMs = options->connectMs.set ? options->connectMs.value : transfer.connectMs;
    const std::uint32_t totalMs = options->totalMs.set ? options->totalMs.value : transfer.totalMs;
    const std::uint32_t idleMs = options->idleMs.set ? options->idleMs.value : transfer.idleMs;
    const std::string& caBundle = options->caBundle.set ? options->caBundle.value : transfer.caBundle;
    if (connectMs != 0) {
        NoteChangedOptions(OptionConnectTimeout);
        curl_easy_setopt(easyHandle, CURLOPT_CONNECTTIMEOUT_MS, LimitMs(connectMs));
    } else {
        RestoreOptions(OptionConnectTimeout);
    }
    if (totalMs != 0) {
        NoteChangedOptions(OptionTotalTimeout);
        curl_easy_setopt(easyHandle, CURLOPT_TIMEOUT_MS, LimitMs(totalMs));
    } else {
        RestoreOptions(OptionTotalTimeout);
    }
    // Idle: no byte in either direction for that long (see IdleWatch). The
    // host's progress function shares libcurl's one progress function.
    const bool idle = idleWatch.Arm(easyHandle, idleMs, headerSink.get());
    if (idle || progressChannel) {
        NoteChangedOptions(OptionProgress);
        curl_easy_setopt(easyHandle, CURLOPT_XFERINFOFUNCTION, &HttpResponse::TransferProgress);
        curl_easy_setopt(easyHandle, CURLOPT_XFERINFODATA, static_cast<void*>(this));
        curl_easy_setopt(easyHandle, CURLOPT_NOPROGRESS, 0L);
    } else {
        RestoreOptions(OptionProgress);
    }
    // The trust the handle's settings copy says it holds stays on it across
    // transfers: set only when this transfer wants another, put back only
    // when it wants the default (the pool's handles keep it otherwise).
    std::string& onHandle = settingsCache->caBundleOnHandle;
    if (!caBundle.empty()) {
        if (onHandle != caBundle) {
            // libcurl verifies against this file alone (also with Schannel).
            Transport::LeaveSystemTrustStore(easyHandle);
            curl_easy_setopt(easyHandle, CURLOPT_CAINFO, caBundle.c_str());
            curl_easy_setopt(easyHandle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
            try {
                onHandle = caBundle;
            } catch (...) {
                // Not recorded: put back when the handle goes, as any option.
                onHandle.clear();
                NoteChangedOptions(OptionCaBundle);
            }
        }
    } else {
        if (!onHandle.empty()) {
            NoteChangedOptions(OptionCaBundle);
            onHandle.clear();
        }
        RestoreOptions(OptionCaBundle);
    }
}

void HttpResponse::ApplyOptions() {
    const bool follow = !options->followRedirects.set || options->followRedirects.value;
    const long most = options->maxRedirects.set ? options->maxRedirects.value : kMaxRedirects;
    if (follow && most == kMaxRedirects) {
        RestoreOptions(OptionRedirects);
    } else {
        NoteChangedOptions(OptionRedirects);
        // Followed with a limit of 0, the first redirect is one too many:
        // libcurl fails it with CURLE_TOO_MANY_REDIRECTS (47).
        curl_easy_setopt(easyHandle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
        curl_easy_setopt(easyHandle, CURLOPT_MAXREDIRS, most);
    }
    if (options->verifyPeer.set && !options->verifyPeer.value) {
        NoteChangedOptions(OptionVerify);
        curl_easy_setopt(easyHandle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easyHandle, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        RestoreOptions(OptionVerify);
    }
    ApplyCredentials();
    if (options->httpVersion.set && options->httpVersion.value == ZOPHTTP_HTTP_1_1) {
        NoteChangedOptions(OptionHttpVersion);
        curl_easy_setopt(easyHandle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    } else {
        RestoreOptions(OptionHttpVersion);
    }
    if (options->decompress.set && options->decompress.value) {
        // "": every encoding this libcurl decodes, the body decoded.
        NoteChangedOptions(OptionDecompress);
        curl_easy_setopt(easyHandle, CURLOPT_ACCEPT_ENCODING, "");
    } else {
        RestoreOptions(OptionDecompress);
    }
    if (options->userAgent.set && !options->userAgent.value.empty()) {
        // A User-Agent line of the host's own replaces libcurl's.
        NoteChangedOptions(OptionUserAgent);
        curl_easy_setopt(easyHandle, CURLOPT_USERAGENT, options->userAgent.value.c_str());
    } else {
        RestoreOptions(OptionUserAgent);
    }
    if (options->failOnError.set && options->failOnError.value) {
        // libcurl decides once the final answer's head is complete: a 401 or
        // 407 its credentials are answering goes on, any other status of
        // 400 or more ends the transfer before its body (error 22).
        NoteChangedOptions(OptionFailOnError);
        curl_easy_setopt(easyHandle, CURLOPT_FAILONERROR, 1L);
    } else {
        RestoreOptions(OptionFailOnError);
    }
}

void HttpResponse::ApplyCredentials() {
    if (options->user.set || options->password.set) {
        // The methods first: a method libcurl refuses must not leave the
        // handle's earlier one (Basic) to send the password in the clear.
        // Basic alone goes with the first request; several methods ask
        // first and answer the server's challenge.
        const long methods = options->auth.set ? options->auth.value : static_cast<long>(CURLAUTH_BASIC);
        NoteChangedOptions(OptionCredentials);
        if (curl_easy_setopt(easyHandle, CURLOPT_HTTPAUTH, static_cast<unsigned long>(methods)) == CURLE_OK) {
            // libcurl copies both.
            curl_easy_setopt(easyHandle, CURLOPT_USERNAME, options->user.value.c_str());
            curl_easy_setopt(easyHandle, CURLOPT_PASSWORD, options->password.value.c_str());
        } else {
            curl_easy_setopt(easyHandle, CURLOPT_USERNAME, static_cast<char*>(nullptr));
            curl_easy_setopt(easyHandle, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
        }
    } else {
        RestoreOptions(OptionCredentials);
    }
    // libcurl sends the credentials (and the host's Authorization and
    // Cookie lines) only to the host, port and scheme of the URL given,
    // unless the host trusts where its redirects lead.
    if (options->locationTrusted.set && options->locationTrusted.value) {
        NoteChangedOptions(OptionLocationTrusted);
        curl_easy_setopt(easyHandle, CURLOPT_UNRESTRICTED_AUTH, 1L);
    } else {
        RestoreOptions(OptionLocationTrusted);
    }
}

void HttpResponse::ApplyCookies() {
    // A handle made before start-up has no share, so no jar to use.
    if (handleShare != nullptr && handleShare == Transport::ShareHandle() && Transport::CookiesOn()) {
        // Joining the share again links the handle to the shared cookies
        // (putting the engine off unlinked it); "" then turns the engine on
        // without reading a file.
        if (curl_easy_setopt(easyHandle, CURLOPT_SHARE, handleShare) != CURLE_OK) return;
        NoteChangedOptions(OptionCookies);
        curl_easy_setopt(easyHandle, CURLOPT_COOKIEFILE, "");
    } else {
        RestoreOptions(OptionCookies);
    }
}

// libcurl calls this on the transfer's thread; no exception leaves it.
int HttpResponse::TransferProgress(void* response, curl_off_t downloadTotal, curl_off_t downloaded,
                                   curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* self = static_cast<HttpResponse*>(response);
    if (self->idleWatch.Armed() && self->idleWatch.Check(downloaded, uploaded) != 0) return 1;
    if (!self->progressChannel) return 0;
    try {
        ProgressValues values;
        values.downNow = downloaded;
        values.downTotal = downloadTotal;
        values.upNow = uploaded;
        values.upTotal = uploadTotal;
        return self->progressChannel->Observe(values) ? 1 : 0;
    } catch (...) {
        // A report that could not be queued is left out.
        return 0;
    }
}

ProgressValues HttpResponse::EndProgress() const {
    ProgressValues values;
    if (servedFromCache) {
        // What the cache copied is all there was.
        values.downNow = values.downTotal = servedBytes;
        return values;
    }
    if (easyHandle == nullptr || !transferRan) return values;
    curl_off_t number = 0;
    if (curl_easy_getinfo(easyHandle, CURLINFO_SIZE_DOWNLOAD_T, &number) == CURLE_OK) values.downNow = number;
    if (curl_easy_getinfo(easyHandle, CURLINFO_SIZE_UPLOAD_T, &number) == CURLE_OK) values.upNow = number;
    if (hasResult && completed && result == CURLE_OK) {
        // Complete: what moved is all there was.
        values.downTotal = values.downNow;
        values.upTotal = values.upNow;
        return values;
    }
    number = -1;
    if (curl_easy_getinfo(easyHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &number) == CURLE_OK && number > 0)
        values.downTotal = number;
    number = -1;
    if (curl_easy_getinfo(easyHandle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &number) == CURLE_OK && number > 0)
        values.upTotal = number;
    return values;
}

bool HttpResponse::Decodes() const { return options->decompress.set && options->decompress.value; }

void HttpResponse::RestartBodyBound() {
    // A decoded body's announced length is that of the encoded bytes, which
    // says nothing about the bytes the sink will receive.
    bodyBound.Restart(bodyBound.limit != 0 && !Decodes() ? easyHandle : nullptr);
}

void HttpResponse::BoundBody(CurlStream::CurlData& sink, bool keptInMemory) {
    if (options->maxBodyBytes.set)
        bodyBound.limit = options->maxBodyBytes.value;
    else
        bodyBound.limit = keptInMemory && Decodes() ? kDecodedBodyBound : 0;
    RestartBodyBound();
    sink.SetBodyBound(bodyBound.limit != 0 ? &bodyBound : nullptr);
}

void HttpResponse::StoreResult(CURLcode code) {
    if (easyHandle == nullptr) return;
    // The body sink refused the bytes past the body's bound: libcurl saw a
    // write error, the host learns why, as libcurl reports its own
    // CURLOPT_MAXFILESIZE.
    if (code == CURLE_WRITE_ERROR && bodyBound.passed) {
        code = CURLE_FILESIZE_EXCEEDED;
        if (errorBuffer)
            std::snprintf(errorBuffer.get(), CURL_ERROR_SIZE, "The body passed its bound of %" PRIu64 " bytes",
                          static_cast<std::uint64_t>(bodyBound.limit));
    }
    // The idle limit ends a transfer through the progress function; what
    // happened is a time-out, reported as libcurl reports its own.
    if (code == CURLE_ABORTED_BY_CALLBACK && idleWatch.Expired()) {
        code = CURLE_OPERATION_TIMEDOUT;
        if (errorBuffer)
            std::snprintf(errorBuffer.get(), CURL_ERROR_SIZE, "No byte sent or received for %ld s (the idle limit)",
                          idleWatch.LimitSeconds());
    }
    result = code;
    ownError = 0;
    hasResult = true;
    completed = true;
    transferRan = true;
}

void HttpResponse::StoreFailure(CURLcode code, const char* reason) {
    if (easyHandle == nullptr) return;
    // The library's own finding, not libcurl's result of a transfer: the
    // handle's transfer information may still be an earlier transfer's.
    const bool ran = transferRan;
    StoreResult(code);
    transferRan = ran;
    // ReturnHandle keeps the buffer's text; without a buffer libcurl's text
    // for the code stands in.
    if (errorBuffer && reason != nullptr) std::snprintf(errorBuffer.get(), CURL_ERROR_SIZE, "%s", reason);
}

void HttpResponse::StoreOwnFailure(std::int32_t error, const char* reason) {
    // Any code other than CURLE_OK makes the result a failure; the number
    // the host reads is the library's own.
    StoreFailure(CURLE_GOT_NOTHING, reason);
    if (easyHandle != nullptr) ownError = error;
}

void HttpResponse::StoreServedFromCache(std::int64_t bytes) {
    if (easyHandle == nullptr) return;
    const bool ran = transferRan;
    StoreResult(CURLE_OK);
    transferRan = ran;
    servedFromCache = true;
    servedBytes = bytes;
}

void HttpResponse::MarkNotCompleted() {
    if (easyHandle == nullptr && hasResult) return;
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
    // The end report: on this thread for a synchronous transfer, noted for
    // the completion otherwise.
    if (progressChannel) progressChannel->End(EndProgress());
    // An interim answer (1xx) is all libcurl has when the transfer ended
    // before the final one (a form whose file went missing after its 100
    // Continue, a server that closed after a 103): no status, and no header
    // lines, the host can use.
    if (statusCode == 0 && transferRan) {
        long code = 0;
        if (curl_easy_getinfo(easyHandle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && !IsInterim(code))
            statusCode = code;
    }
    if (headerSink) {
        headerSink->Detach(easyHandle);
        // An earlier transfer's text of this response first: a text without
        // a status line continues its lines.
        ParseHeadersOnce();
        receivedHeaders = std::move(headerSink);
        headerState.store(HeadersUnparsed, std::memory_order_release);
        if ((changedOptions & OptionCookies) != 0) {
            // The answers' cookies are in the jar now: it keeps to its
            // limits, which needs their count at once.
            std::size_t cookieLines = 0;
            ParseReceivedHeaders(&cookieLines);
            if (cookieLines > 0) Transport::NoteCookiesStored(cookieLines);
        }
    }
    return true;
}

void HttpResponse::ParseReceivedHeaders(std::size_t* cookieLines) const noexcept {
    int expected = HeadersUnparsed;
    if (!headerState.compare_exchange_strong(expected, HeadersParsing, std::memory_order_acquire)) {
        // Parsed already, or another thread is at it: its parse is short.
        while (headerState.load(std::memory_order_acquire) != HeadersParsed) platform::SleepMilliseconds(0);
        return;
    }
    if (receivedHeaders) {
        answerCodes.clear();
        try {
            // The text's own block becomes the lines' buffer (read up to its
            // first NUL, as the text always was).
            const std::size_t length = std::strlen(receivedHeaders->GetData());
            HeaderLines::OwnedText block(receivedHeaders->TakeContent());
            if (block)
                ParseOwnHeaders(std::move(block), length, headerLines, &answerCodes, cookieLines);
            else
                ParseHeaders(receivedHeaders->GetData(), length, headerLines, &answerCodes, cookieLines);
        } catch (...) {
            // Without memory for the lines there are none to tell, and the
            // response reports the transfer failed (IsSuccess asks for the
            // lines first, so no host sees a success without them).
            headerLines = HeaderLines();
            headersLost = true;
        }
        // An interim answer (1xx) alone: no header lines the host can use.
        // With a status line in this text, the lines start with the last
        // one, whose code is the last one collected.
        const int lastStatus = !answerCodes.empty() ? answerCodes.back() : StatusCodeFromHeaders(headerLines);
        if (IsInterim(lastStatus)) headerLines = HeaderLines();
        receivedHeaders.reset();
    }
    headerState.store(HeadersParsed, std::memory_order_release);
}

std::int32_t HttpResponse::GetErrorCode() const {
    ParseHeadersOnce();
    if (!hasResult || !completed) return kErrorNotCompleted;
    if (headersLost && result == CURLE_OK) return CURLE_OUT_OF_MEMORY;
    if (ownError != 0) return ownError;
    return static_cast<std::int32_t>(result);
}

const char* HttpResponse::GetErrorText() {
    ParseHeadersOnce();
    if (!hasResult || !completed) return "the transfer did not complete";
    if (headersLost && result == CURLE_OK) return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    if (result == CURLE_OK) return "";
    if (!errorText.empty()) return errorText.c_str();
    // Still holding the handle (the text is copied when it goes back).
    if (errorBuffer && errorBuffer[0] != '\0') return errorBuffer.get();
    return curl_easy_strerror(result);
}

bool HttpResponse::IsSuccess() {
    // The header lines first: a success always has them.
    ParseHeadersOnce();
    if (headersLost) return false;
    // The result as stored (a handle on which nothing was stored reads 0).
    if (hasResult) return result == CURLE_OK;
    if (easyHandle == nullptr) return false;
    char* stored = nullptr;
    return curl_easy_getinfo(easyHandle, CURLINFO_PRIVATE, &stored) == CURLE_OK && stored == nullptr;
}

}  // namespace Base
}  // namespace Http
