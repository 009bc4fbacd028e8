// The response of a download: a GET whose body goes into the file the host
// names (the destination), answered from the response cache when its copy
// is fresh, made conditional when it is stale, and stored after a complete
// 200 answer.
//
//   Prepare: body sink (CacheWriter) -> cache in use? -> stored entry?
//              fresh, and its body copied into the destination -> no transfer (status 304)
//              stale -> validator lines after the host's lines
//              (fresh and stale as cache/Freshness.h MayServe judges them with
//              the host's own Cache-Control directives)
//            the host's only-if-cached and nothing served -> no transfer (status 504)
//   transfer (RunTransfer: Perform, or the download thread's wait loop)
//   Finish:  complete 200 -> stored; 304 -> the stored body is copied into the
//            destination and the row updated, when the row still holds the
//            validators this request sent (one step under the cache's lock:
//            another download may have replaced the answer meanwhile);
//            otherwise (replaced, no stored body, or no validators of ours
//            sent: the 304 answers the host's own line) the body is fetched
//            again unconditionally (the host's other lines kept) and that
//            answer is what the host sees;
//            the destination settled (SettleDestination): a completed answer
//            with body bytes leaves exactly them, a completed 200 without
//            any an empty file, and any other completed answer without body
//            bytes (a 304 no cache served, a 204, an empty 404) leaves the
//            destination as it was (or absent); a destination that could
//            not be written, created or closed whole makes the download a
//            failure with libcurl's write error (23), and such an answer is
//            not stored.
//
// The cache steps of Finish run only when the cache was in use already at
// Prepare: a download that started without it finishes without it. A
// transfer that did not complete is never stored.
//
// Resuming (the host's ZOPOPT_RESUME): such a download neither uses nor
// fills the cache. With a destination of N > 0 bytes and no Range line of
// the host's, the request asks for the rest, "Range: bytes=N-", only with a
// validator that belongs to the destination's bytes, "If-Range:" with the
// strong ETag or else the Last-Modified of an earlier attempt's 200 or 206
// of this same download (a retry), or the host's own If-Range line. What
// the cache stored for the URL says nothing of the destination's bytes and
// is never used. Without a validator nothing is resumed: the download asks
// for the whole body, since a part without If-Range could belong to another
// version. The body is placed at its first byte:
//   206 whose Content-Range starts at N, and whose ETag is the If-Range
//       entity tag sent (when one was) -> appended, at most the part's
//       length as its Content-Range gives it (the one case where a download
//       extends its destination); a body that runs past that cuts the
//       destination back to N bytes and fails the download with
//       CURLE_RANGE_ERROR (33); one that ends early keeps what arrived and
//       fails with CURLE_PARTIAL_FILE (18), as a cut transfer does;
//   206 starting elsewhere (or without a Content-Range, or not asked
//       for, or of another ETag) -> the destination untouched, the
//       download failed with CURLE_RANGE_ERROR (33);
//   200 (the range ignored, or If-Range not matching) -> replaces it;
//   416 whose Content-Range says the whole is N bytes -> the destination is
//       complete: left as it is, the answer's body dropped, a success (status
//       416, error 0); any other 416 fails with 33, the destination untouched;
//   any other answer -> its body dropped, the destination untouched (also
//       when nothing was resumed: so a retry never resumes after an error
//       answer's body).
//
// Used by one thread at a time: the one running the download, then the host.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/CacheDatabase.h"
#include "cache/CacheEntry.h"
#include "cache/CacheWriter.h"
#include "cache/Freshness.h"
#include "http/base/HttpResponse.h"
#include "http/file/DestinationClaim.h"

namespace Http {
namespace File {

class FileResponse : public Base::HttpResponse {
public:
    // Runs the response's transfer on the calling thread; true when it
    // completed without a libcurl error. The result is stored on the response.
    using TransferRunner = bool (*)(FileResponse& response, void* context);
    // libcurl's receive buffer for a download, allocated for each transfer:
    // a large body takes fewer reads and writes (a 256 MiB download gains
    // about a third over 100 KiB). Not past about 508 KiB, where a Windows
    // heap gives each block its own virtual allocation (about 1 ms for a
    // small download under Wine); and 100 KiB in a 32-bit process, whose
    // address space also holds a stack per running download: 800 downloads
    // at once under Wine ran out of it with 256 KiB each.
    static constexpr long kReceiveBufferSize = sizeof(void*) > 4 ? 256 * 1024 : 100 * 1024;

    FileResponse() = default;
    ~FileResponse() override;

    void SetLocalPath(const char* path);
    // How transfers run (a second one may follow a 304): the synchronous
    // default is Perform; an asynchronous download gives its wait loop.
    void SetTransferRunner(TransferRunner runner, void* context);
    bool RunTransfer();

    bool Prepare() override;
    bool Finish() override;
    std::int32_t GetCacheResult() const override { return cacheResult; }

    const std::string& GetLocalPath() const { return localPath; }
    // Resuming: the validator of the version an earlier attempt of the same
    // download began the destination with (see below); empty for none.
    void SetResumeValidator(const std::string& validator) { resumeValidator = validator; }
    // The strong ETag, else the Last-Modified, of a 200 or 206 answer, once
    // finished; empty for any other answer.
    std::string AnswerValidator() const;

private:
    // What the host's own lines ask of the cache.
    struct HostCacheLines {
        // Range (a part is no whole answer), or Cache-Control: no-store: the
        // cache neither answers nor keeps the answer.
        bool bypass = false;
        // An Accept-Encoding line: a decoded body is not what it asked for.
        bool asksEncoding = false;
        // The Cache-Control and Pragma lines: which stored answers may be
        // served (see cache/Freshness.h), and whether a request may be sent
        // at all (only-if-cached).
        RequestCacheControl request;
    };
    static HostCacheLines ReadHostCacheLines(curl_slist* lines);
    // The host's only-if-cached found nothing it may be given: the download
    // ends with no request, the destination untouched (status 504,
    // ZOPHTTP_ERROR_NOT_CACHED); cacheResult as given.
    void EndNotCached(std::int32_t result);
    // The request's lines without its conditional ones.
    static std::vector<std::string> UnconditionalLines(curl_slist* lines);
    // Whether the last transfer followed a 302, 303 or 307 on its way.
    bool CameThroughTemporaryRedirect() const;
    // The stored entry answers: its body is copied into the destination.
    bool AnswerFromCache();
    // What the host is given of an answer the cache served: first (a status
    // line, or empty for none), then the stored lines; with an Age line of
    // its current age in place of a stored one when age >= 0.
    // False without memory for them (nothing given then).
    bool GiveStoredLines(std::string_view first, const ServedAnswer& served, std::int64_t age);
    // Leaves the destination as the final answer decides and closes it: a
    // completed answer's body bytes, or an empty file for a completed 200
    // without any; a completed answer that is neither leaves it alone. A
    // destination that could not be written, created or closed fails the
    // download with libcurl's write error. Once more changes nothing.
    void SettleDestination();
    // Stores a completed 200 in the cache; true when it was stored.
    bool StoreIfComplete200();
    // The 304 could not be served from the cache: ask again, unconditionally.
    void FetchAgain();
    // Adds the cookies the jar sends to the request's lines for the cache,
    // and watches the Cookie lines that really go out; false when they
    // cannot be known (the download then keeps away from the cache).
    bool AddJarCookies();
    // Adds the User-Agent line of ZOPOPT_USER_AGENT to the request's lines
    // for the cache, unless the host's own lines carry one.
    void AddUserAgentLine();
    static int WatchSent(CURL* handle, curl_infotype type, char* data, std::size_t size, void* context);
    // Prepare's resumption: true when the request asks for the rest.
    bool PrepareResume();
    // The placement of a resumed download's body (see the header comment).
    static CurlStream::FileWriter::Placement PlaceResumedBody(void* response);
    // Finish's verdict on an answer to a download with ZOPOPT_RESUME.
    void CheckResumedAnswer();

    std::unique_ptr<CurlStream::CacheWriter> cacheWriter;
    std::string localPath;
    // The destination, held from Prepare to the end of Finish.
    DestinationClaim claim;
    bool cacheInUseAtPrepare = false;
    // The stored entry whose validators Prepare sent; empty when it sent none.
    CacheEntry validatedEntry;
    // The request's lines, for answers that vary on them, with a Cookie
    // line for the jar's cookies when the jar is on.
    std::vector<std::string> requestLines;
    // With the jar on: the cookie digest of requestLines, and whether every
    // request that went out sent just those cookies.
    std::string expectedCookies;
    bool sentCookiesAsExpected = true;
    // What the download makes of the body (decoded or not), for the cache.
    BodyCoding coding;
    // The destination's length when the request asked for the rest, else -1.
    std::int64_t resumeFrom = -1;
    std::string resumeValidator;
    // The If-Range validator the request sent, and why the placement refused
    // the answer's body (empty: no reason given).
    std::string resumeIfRange;
    std::string refusal;
    // The length of the part a 206 appends, as its Content-Range gives it.
    std::int64_t resumeExpected = -1;
    // The lines the host is given for an answer the cache served, in place
    // of the received ones (empty: the received ones).
    Base::HeaderLines servedLines;
    bool hasServedLines = false;
    // ZOPHTTP_CACHE_* of the answer, once finished.
    std::int32_t cacheResult = 0;
    TransferRunner runner = nullptr;
    void* runnerContext = nullptr;
};

// The synchronous download: a new response, owned by the caller.
// options: the host's for this download, or null.
FileResponse* SyncDownload(const char* url, const char* headerText, const char* localPath,
                           const Base::TransferOptions* options = nullptr);

}  // namespace File
}  // namespace Http
