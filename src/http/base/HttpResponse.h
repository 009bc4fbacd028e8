// One HTTP transfer on one libcurl easy handle, and what came back.
//
// Every transfer runs: construction (easy handle with the library's defaults)
// -> configuration by the creator (SetUrl, AddRequestHeaders, method, upload
// source) -> Prepare -> the transfer (Perform, or a service's multi loop)
// -> Finish. The transfer's CURLcode is stored in the response by whoever
// ran it (StoreResult); IsSuccess reads it back.
// Until a result arrives (from Perform, or from libcurl's CURLMSG_DONE in a
// service's wait loop) the response knows its transfer has not completed: an
// abandoned or interrupted transfer is marked so and never reads as a
// success.
//
// Every transfer follows at most kMaxRedirects redirects and speaks only
// HTTP and HTTPS, also after a redirect: a URL the host passes on cannot make
// the library read local files or talk other protocols.
//
// The easy handle comes from the library's pool and goes back to it when the
// subclass has finished (ReturnHandle): the status code, header lines, result,
// final URL and libcurl's figures of the transfer (TransferInfo) are copied
// out first, so a response the host keeps holds no handle and no socket, and
// the connection stays alive for the next transfer.
//
// libcurl has one debug function per handle: while the host's trace
// (DebugChannel) or a watcher of the request lines sent (WatchSentHeaders,
// a download's cookie check) needs it, the handle's is DebugFunction, which
// hands each piece to both.
//
// A handle in the pool holds the library's defaults (ApplyDefaults, once,
// when the handle is made) and nothing else, but for a CA bundle its
// settings copy records (SettingsCache::caBundleOnHandle): a bundle the next
// transfer trusts too is not set again, and one it does not want is put
// back before it runs. Each option a transfer sets
// beyond them is recorded in changedOptions, by the response itself or by
// whoever sets it on the response's handle (ApplyMethod, AttachUpload,
// SetReceiveBufferSize); ReturnHandle puts back exactly the recorded ones, so
// no option of one transfer reaches the next and none is set twice.
//
// A response is used by one thread at a time: the thread that runs its
// transfer, then the host.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "curlstream/BufferWriter.h"
#include "http/base/DebugChannel.h"
#include "http/base/IdleWatch.h"
#include "http/base/ProgressChannel.h"
#include "http/base/TransferInfo.h"
#include "headers/ResponseHeaders.h"
#include "http/base/TransferOptions.h"
#include "transport/TransferSettings.h"

namespace Http {
namespace Base {

// The options of a transfer the host gave none (never destroyed).
const TransferOptions& DefaultTransferOptions();

class HttpResponse {
public:
    // The connect limit; no limit is set on a transfer's total duration.
    static constexpr long kConnectTimeoutSeconds = 15;
    // libcurl's receive buffer unless a transfer asks for another.
    static constexpr long kDefaultReceiveBufferSize = CURL_MAX_WRITE_SIZE;

    // The options a transfer may set beyond the defaults, in groups that are
    // put back together (see RestoreOptions).
    enum ChangedOption : std::uint32_t {
        OptionUrl = 1u << 0,             // CURLOPT_URL
        OptionMethod = 1u << 1,          // POST, NOBODY, CUSTOMREQUEST (back to HTTPGET)
        OptionUpload = 1u << 2,          // read, seek and pre-request callbacks, POSTFIELDSIZE, HTTPPOST
        OptionHeaderList = 1u << 3,      // HTTPHEADER
        OptionProxy = 1u << 4,           // PROXY, PROXYTYPE, PROXYUSERPWD
        OptionCaBundle = 1u << 5,        // CAINFO and CAPATH of the host's bundle
        OptionConnectTimeout = 1u << 6,  // CONNECTTIMEOUT_MS
        OptionTotalTimeout = 1u << 7,    // TIMEOUT_MS
        OptionProgress = 1u << 8,        // XFERINFOFUNCTION, XFERINFODATA, NOPROGRESS (idle watch, host's progress)
        OptionBufferSize = 1u << 9,      // BUFFERSIZE
        OptionErrorBuffer = 1u << 10,    // ERRORBUFFER
        OptionPrivate = 1u << 11,        // PRIVATE (the stored result)
        OptionPipeWait = 1u << 12,       // PIPEWAIT (requests side by side over HTTPS)
        OptionRedirects = 1u << 13,      // FOLLOWLOCATION, MAXREDIRS (a host's options)
        OptionVerify = 1u << 14,         // SSL_VERIFYPEER, SSL_VERIFYHOST
        OptionCredentials = 1u << 15,    // USERNAME, PASSWORD, HTTPAUTH
        OptionHttpVersion = 1u << 16,    // HTTP_VERSION
        OptionDecompress = 1u << 17,     // ACCEPT_ENCODING (every encoding, decoded)
        OptionCookies = 1u << 18,        // COOKIEFILE "" (the cookie engine on; back to off)
        OptionDebug = 1u << 19,          // VERBOSE, DEBUGFUNCTION, DEBUGDATA (the trace, the request lines sent watched)
        OptionLocationTrusted = 1u << 24,  // UNRESTRICTED_AUTH (credentials to every host of a redirect)
        OptionUserAgent = 1u << 25,        // USERAGENT
        OptionFailOnError = 1u << 26,      // FAILONERROR
    };
    // The redirect after this many ends the transfer as a failure.
    static constexpr long kMaxRedirects = 30;
    // The bound of a decoded body kept in memory when the host set none
    // (ZOPOPT_MAX_BODY_BYTES): a few compressed megabytes can decode to
    // gigabytes.
    static constexpr std::uint64_t kDecodedBodyBound = ZOPHTTP_DECODED_BODY_BOUND;
    // The schemes a transfer and its redirects may use.
    static constexpr const char* kAllowedProtocols = "http,https";
    // Stored on a transfer that ended without a result from libcurl.
    static constexpr CURLcode kNotCompleted = CURLE_ABORTED_BY_CALLBACK;
    // What GetErrorCode reports for a transfer that did not complete.
    static constexpr std::int32_t kErrorNotCompleted = -2;

    HttpResponse();
    virtual ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    // Hooks the header sink and applies the process-wide settings; false
    // (and no transfer may run) without an easy handle, without memory for
    // the sink, or after a header line was lost.
    virtual bool Prepare();
    virtual bool Perform();
    virtual bool Finish();
    virtual bool IsSuccess();
    virtual const char* GetBody() { return nullptr; }
    virtual std::uint32_t GetBodyLength() { return 0; }
    // Where the answer came from (zophttp.h's ZOPHTTP_CACHE_*): a request's
    // never from the cache.
    virtual std::int32_t GetCacheResult() const { return 0; }

    void SetUrl(const char* url);
    // The host's settings for this transfer (a copy), applied by Prepare
    // over the process-wide ones.
    // Kept beside the response only when set (a response without them reads
    // the defaults, and stays small enough for the allocator's fast road).
    void SetOptions(const TransferOptions& newOptions) {
        ownOptions.reset(new TransferOptions(newOptions));
        options = ownOptions.get();
    }
    const TransferOptions& GetOptions() const { return *options; }
    // The channel of the host's progress function for an asynchronous
    // transfer (shared with its record); a synchronous transfer with one
    // set in its options makes its own direct channel in Prepare.
    void SetProgressChannel(const std::shared_ptr<ProgressChannel>& channel) { progressChannel = channel; }
    // The same for the host's trace (ZOPOPT_DEBUG_FUNCTION).
    void SetDebugChannel(const std::shared_ptr<DebugChannel>& channel) { debugChannel = channel; }
    // Appends the host's header lines (cut at every CR and LF, empty pieces
    // skipped, each piece sent unchanged) to requestHeaderList. A line that
    // cannot be kept (out of memory) makes Prepare refuse from then on: the
    // request would otherwise go without it.
    void AddRequestHeaders(const char* headerText);

    const std::string& GetUrl() const { return url; }
    // The URL of the last answer (after redirects), once the handle is back.
    const std::string& GetEffectiveUrl() const { return effectiveUrl.empty() ? url : effectiveUrl; }
    long GetStatusCode() const { return statusCode; }
    CURL* GetEasyHandle() const { return easyHandle; }
    // The header lines of the last answer. The header text a transfer
    // received is parsed when one of these three, or the outcome (IsSuccess,
    // GetErrorCode, GetErrorText), first asks for it (a caller, the cache, a
    // retry's Retry-After), not before: a response whose lines and outcome
    // nobody reads never parses them. A parse that runs out of memory makes
    // the outcome a failure (CURLE_OUT_OF_MEMORY), so a success always has
    // its lines. Any number of threads may
    // ask at once; one parses, under a lock, and the lines never change
    // afterwards.
    const HeaderLines& GetHeaderLines() const {
        ParseHeadersOnce();
        return headerLines;
    }
    // The status codes of every answer the last transfer received, in order
    // (interim answers and followed redirects first, its final answer last).
    const std::vector<int>& GetAnswerCodes() const {
        ParseHeadersOnce();
        return answerCodes;
    }
    const char* GetHeader(const char* name) const { return FindHeader(GetHeaderLines(), name); }
    // The wait the final answer's Retry-After asked for, in seconds (a date
    // counted from now; 0 for none or one already past), once the handle is
    // back; asked of libcurl only for a status of 400 or more (the only ones
    // a retry repeats), 0 for the others.
    std::int64_t GetRetryAfterSeconds() const { return retryAfterSeconds; }
    // What zopGetHttpInfo tells (ZOPINFO_*), once the handle is back.
    bool GetInfo(std::int32_t info, ZopInfoValue* value) const { return transferInfo.Get(info, value); }

    // Stores the transfer's outcome, as libcurl reported it, on the easy
    // handle; the transfer has then completed (successfully or not).
    void StoreResult(CURLcode code);
    // A failure found once the transfer had completed (a download whose
    // destination could not be written whole): stored as StoreResult stores
    // libcurl's own, with reason as the readable text.
    void StoreFailure(CURLcode code, const char* reason);
    // A failure of the library's own that no libcurl code names (one of
    // zophttp.h's negative ZOPHTTP_ERROR_* numbers): the transfer has
    // completed without success, and GetErrorCode gives error.
    void StoreOwnFailure(std::int32_t error, const char* reason);
    // A download answered from the cache, whose body bytes were copied into
    // its destination: a success, with no transfer of libcurl's (nothing of
    // the handle's last transfer is told as this response's).
    void StoreServedFromCache(std::int64_t bytes);
    // Records that the transfer ended without a result (abandoned, or its
    // wait failed): it reads as a failure.
    void MarkNotCompleted();
    // The transfer's libcurl result code (0 for a completed one), or
    // kErrorNotCompleted; and a readable reason ("" for a completed transfer).
    std::int32_t GetErrorCode() const;
    const char* GetErrorText();
    // True once libcurl reported a result for the transfer.
    bool HasCompleted() const { return completed; }
    // Copies out what the host may still read, puts back every option the
    // transfer changed and gives the easy handle back to the pool; afterwards
    // GetEasyHandle is null. The handle must not be in a multi handle, and
    // its body sinks must have been detached.
    void ReturnHandle();

    // Records options set on the handle by others than the response (an
    // OR of ChangedOption), to be put back when the handle goes.
    void NoteChangedOptions(std::uint32_t options) { changedOptions |= options; }
    // Waits for a connection being opened to the origin, to share it when
    // it speaks HTTP/2, instead of opening another (CURLOPT_PIPEWAIT).
    void WaitToShareConnection();
    // Attaches an upload source (a reader or a form) to the handle, recorded
    // as OptionUpload.
    void AttachUpload(CurlStream::CurlData& body);
    std::uint32_t ChangedOptionsForTesting() const { return changedOptions; }
    // Whether the request goes out with a method that may change what the
    // server holds (not GET, HEAD, OPTIONS or TRACE): set by ApplyMethod,
    // and for a form post; false until then.
    void SetUnsafeMethod(bool unsafe) { unsafeMethod = unsafe; }
    bool SendsUnsafeMethod() const { return unsafeMethod; }

protected:
    curl_slist* GetRequestHeaderList() const { return requestHeaderList; }
    // Frees the request header list and takes this one (may be null).
    void ReplaceRequestHeaderList(curl_slist* list);
    // curl_slist_append: the longer list, or null when the line could not be
    // copied (the list is then unchanged).
    static curl_slist* AppendHeaderLine(curl_slist* list, const char* line);
    void SetStatusCode(long code) { statusCode = code; }
    // Replaces the header lines the host is given (a status line first, or
    // an empty line for an answer without one); needs no memory.
    void AdoptHeaderLines(HeaderLines&& lines) noexcept {
        ParseHeadersOnce();
        headerLines = std::move(lines);
    }
    // The header text received so far (while the transfer runs), or null.
    const char* ReceivedHeaderText() const { return headerSink ? headerSink->GetData() : nullptr; }
    // libcurl's receive buffer for this transfer (recorded as
    // OptionBufferSize).
    void SetReceiveBufferSize(long bytes);
    // Hands the header block of every request the transfer sends to
    // watcher (called as libcurl's debug function, with CURLINFO_HEADER_OUT
    // only), on the transfer's thread, beside the host's trace.
    void WatchSentHeaders(curl_debug_callback watcher, void* context);
    // Whether the transfer prepared has its cookie engine on (the jar).
    bool CookieEngineOn() const { return (changedOptions & OptionCookies) != 0; }
    // Bounds the body the sink (attached as the body sink) receives: the
    // host's ZOPOPT_MAX_BODY_BYTES, or kDecodedBodyBound for a decoded body
    // kept in memory (keptInMemory), or none. Past it the transfer ends with
    // CURLE_FILESIZE_EXCEEDED. Prepare starts the count again for each
    // transfer.
    void BoundBody(CurlStream::CurlData& sink, bool keptInMemory);

private:
    void ParseHeadersOnce() const {
        if (headerState.load(std::memory_order_acquire) != HeadersParsed) ParseReceivedHeaders();
    }
    // Parses receivedHeaders into headerLines and answerCodes (the answers'
    // Set-Cookie lines counted into *cookieLines when it is given) and
    // drops the text, or waits for the thread that does; without memory the
    // lines stay empty. No exception leaves it.
    void ParseReceivedHeaders(std::size_t* cookieLines = nullptr) const noexcept;
    // Applies the library's defaults to a new easy handle.
    void ApplyDefaults();
    // Puts the recorded options among `options` back to the defaults.
    void RestoreOptions(std::uint32_t options);
    // Sets what the process-wide proxy and transfer settings ask for, and
    // puts back what an earlier Prepare of this transfer set that they no
    // longer ask for.
    void ApplyProxySettings(const Transport::SettingsCache& settings);
    // The system's proxy (ProxyTypeSystem) for the transfer's URL, with
    // these proxy credentials (null: none).
    void ApplySystemProxy(const char* credentials);
    void ApplyTransferSettings(const Transport::TransferSettings& transfer);
    // libcurl's progress function while the idle watch or the host's
    // progress function needs one: the first, then the second.
    static int TransferProgress(void* response, curl_off_t downloadTotal, curl_off_t downloaded,
                                curl_off_t uploadTotal, curl_off_t uploaded);
    // What the transfer moved, for the end report of the progress function.
    ProgressValues EndProgress() const;
    // The host's options that no process-wide setting covers (redirects,
    // certificate checks, credentials, the HTTP version, decompression, the
    // User-Agent, failing on an error status).
    void ApplyOptions();
    // The credentials, the methods they may use and the hosts they go to.
    void ApplyCredentials();
    // The cookie engine on while the process-wide jar is (Transport's
    // CookieJar), for a handle attached to the share the jar lives in.
    void ApplyCookies();
    // libcurl's debug function while the trace or a watcher needs one.
    void ApplyDebug();
    // The handle's one debug function: each piece to the watcher of the
    // request lines sent and to the host's trace. No exception leaves it.
    static int DebugFunction(CURL* handle, curl_infotype type, char* data, std::size_t size, void* response);
    // Whether libcurl decodes the body (ZOPOPT_DECOMPRESS 1).
    bool Decodes() const;
    // Nothing of the next transfer's body counted yet.
    void RestartBodyBound();

    // The host's options for this transfer: ownOptions, or the defaults.
    std::unique_ptr<TransferOptions> ownOptions;
    const TransferOptions* options = &DefaultTransferOptions();
    // What ParseReceivedHeaders makes of receivedHeaders; written once,
    // before headersParsed is set, then only read.
    mutable HeaderLines headerLines;
    mutable std::vector<int> answerCodes;
    // The header text of the last transfer as received, until it is parsed.
    mutable std::unique_ptr<CurlStream::BufferWriter> receivedHeaders;
    // HeadersUnparsed while receivedHeaders waits; the one thread that moves
    // it to HeadersParsing parses, others wait for HeadersParsed (a parse
    // is short and needs no lock, so responses never wait for each other).
    enum HeaderState : int { HeadersParsed = 0, HeadersUnparsed = 1, HeadersParsing = 2 };
    mutable std::atomic<int> headerState{HeadersParsed};
    // The parse ran out of memory: the transfer reads as failed (error 27).
    mutable bool headersLost = false;
    curl_slist* requestHeaderList = nullptr;
    bool headerLineLost = false;
    CURL* easyHandle = nullptr;
    CURLSH* handleShare = nullptr;  // the share the handle is attached to
    // The handle's copy of the process-wide settings (see TransferSettings.h),
    // going back to the pool with it.
    Transport::SettingsCache* settingsCache = nullptr;
    std::uint32_t changedOptions = 0;  // ChangedOption bits set on the handle
    std::string url;
    long statusCode = 0;
    bool completed = false;
    bool unsafeMethod = false;
    bool hasResult = false;
    // libcurl reported a result of a transfer on the handle: only then is
    // the handle's transfer information (status code, last URL) this
    // response's own rather than an earlier transfer's.
    bool transferRan = false;
    CURLcode result = CURLE_OK;
    // The error StoreOwnFailure gave (0: none; libcurl's result stands).
    std::int32_t ownError = 0;
    std::string effectiveUrl;
    std::int64_t retryAfterSeconds = 0;
    // A download answered from the cache: the bytes copied (see
    // StoreServedFromCache).
    bool servedFromCache = false;
    std::int64_t servedBytes = 0;
    // zopGetHttpInfo's figures, copied by ReturnHandle.
    TransferInfo transferInfo;
    std::string errorText;
    // libcurl's error buffer while the transfer holds the handle.
    std::unique_ptr<char[]> errorBuffer;
    std::unique_ptr<CurlStream::BufferWriter> headerSink;
    // The body's bound (see BoundBody); its limit 0 while there is none.
    CurlStream::BodyBound bodyBound;
    IdleWatch idleWatch;
    std::shared_ptr<ProgressChannel> progressChannel;
    std::shared_ptr<DebugChannel> debugChannel;
    // The watcher of the request lines sent (WatchSentHeaders), or null.
    curl_debug_callback sentWatcher = nullptr;
    void* sentWatcherContext = nullptr;
};

}  // namespace Base
}  // namespace Http
