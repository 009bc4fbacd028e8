#include "http/file/FileResponse.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "headers/CLocaleChars.h"
#include "zophttp.h"
#include "cache/CacheDatabase.h"
#include "cache/Freshness.h"
#include "cache/StoredLines.h"
#include "cache/Vary.h"
#include "http/base/RetryPolicy.h"
#include "platform/Platform.h"
#include "system/NewObject.h"
#include "transport/CookiesForUrl.h"

namespace Http {
namespace File {

namespace {

// Whether line is a header line of that name: the name in any letter case,
// then a colon (white space may come before it); the value after it, or null.
const char* ValueOfLine(const char* line, const char* name) {
    const char* rest = Base::StartsWithNoCase(line, std::strlen(line), name);
    while (rest != nullptr && (*rest == ' ' || *rest == '\t')) ++rest;
    return rest != nullptr && *rest == ':' ? rest + 1 : nullptr;
}

// Lines that make a request conditional; the repeat after a 304 without a
// usable stored body must be unconditional.
bool IsConditionalLine(const char* line) {
    static const char* const names[] = {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since",
                                        "If-Range"};
    for (const char* name : names)
        if (ValueOfLine(line, name) != nullptr) return true;
    return false;
}

// A Content-Range value "bytes FIRST-LAST/WHOLE" or "bytes */WHOLE": the
// first byte (-1 for "*") and the whole length (-1 for "*"); false when the
// text is neither.
bool ReadContentRange(const char* value, std::int64_t* first, std::int64_t* whole, std::int64_t* lastByte = nullptr) {
    if (value == nullptr) return false;
    while (*value == ' ' || *value == '\t') ++value;
    const char* rest = Base::StartsWithNoCase(value, std::strlen(value), "bytes");
    if (rest == nullptr || (*rest != ' ' && *rest != '\t')) return false;
    while (*rest == ' ' || *rest == '\t') ++rest;
    auto number = [&rest](std::int64_t* out) {
        if (*rest == '*') {
            ++rest;
            *out = -1;
            return true;
        }
        if (*rest < '0' || *rest > '9') return false;
        std::int64_t n = 0;
        for (; *rest >= '0' && *rest <= '9'; ++rest) {
            if (n > (INT64_MAX - 9) / 10) return false;
            n = n * 10 + (*rest - '0');
        }
        *out = n;
        return true;
    };
    if (!number(first)) return false;
    std::int64_t last = -1;
    if (*first >= 0 && (*rest++ != '-' || !number(&last) || last < *first)) return false;
    if (lastByte != nullptr) *lastByte = last;
    if (*rest++ != '/') return false;
    return number(whole);
}

std::string Trimmed(const char* text) {
    std::string value = text != nullptr ? text : "";
    const std::size_t start = value.find_first_not_of(" \t");
    const std::size_t end = value.find_last_not_of(" \t\r\n");
    return start == std::string::npos ? std::string() : value.substr(start, end - start + 1);
}

// An entity tag (a validator in quotes, possibly weak) rather than a date.
bool IsEntityTag(const std::string& validator) {
    return !validator.empty() && (validator[0] == '"' || validator.compare(0, 2, "W/") == 0);
}

// The destination's length; -1 when it is absent or no regular file.
std::int64_t LengthOfFile(const std::string& path) {
    platform::FileHandle file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::ReadRegular);
    if (file == nullptr) return -1;
    const std::int64_t length = platform::SizeOfFileHandle(file);
    platform::CloseFileHandle(file);
    return length;
}

// Whether the URL carries a user name or password ("user:password@host").
// A URL libcurl cannot read counts as one that does: it is kept away from
// the cache either way (its transfer fails).
bool UrlHasCredentials(const char* url) {
    CURLU* parts = curl_url();
    if (parts == nullptr) return true;
    bool credentials = true;
    if (curl_url_set(parts, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
        char* user = nullptr;
        char* password = nullptr;
        const bool hasUser = curl_url_get(parts, CURLUPART_USER, &user, 0) == CURLUE_OK;
        const bool hasPassword = curl_url_get(parts, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
        curl_free(user);
        curl_free(password);
        credentials = hasUser || hasPassword;
    }
    curl_url_cleanup(parts);
    return credentials;
}

// A status through which a redirect is temporary: what it led to is no
// answer for the URL asked for.
bool IsTemporaryRedirect(int code) { return code == 302 || code == 303 || code == 307; }

}  // namespace

FileResponse::HostCacheLines FileResponse::ReadHostCacheLines(curl_slist* lines) {
    HostCacheLines host;
    Base::CacheControl cacheControl, pragma;
    for (curl_slist* line = lines; line != nullptr; line = line->next) {
        if (line->data == nullptr) continue;
        // A part of the body is no whole answer to keep or to give.
        if (ValueOfLine(line->data, "Range") != nullptr) host.bypass = true;
        // An answer for these credentials is no answer for anyone else.
        if (ValueOfLine(line->data, "Authorization") != nullptr) host.bypass = true;
        // Every Cache-Control line's directives, as one list.
        if (const char* value = ValueOfLine(line->data, "Cache-Control")) cacheControl.AddFieldValue(value);
        if (ValueOfLine(line->data, "Accept-Encoding") != nullptr) host.asksEncoding = true;
        if (const char* value = ValueOfLine(line->data, "Pragma")) pragma.AddFieldValue(value);
    }
    host.request = ReadRequestCacheControl(cacheControl, pragma.Has("no-cache"));
    if (host.request.noStore) host.bypass = true;
    return host;
}

std::vector<std::string> FileResponse::UnconditionalLines(curl_slist* lines) {
    std::vector<std::string> kept;
    for (curl_slist* line = lines; line != nullptr; line = line->next)
        if (line->data != nullptr && !IsConditionalLine(line->data)) kept.push_back(line->data);
    return kept;
}

FileResponse::~FileResponse() {
    if (cacheWriter) cacheWriter->Detach(GetEasyHandle());
}

void FileResponse::SetLocalPath(const char* path) { localPath = path != nullptr ? path : ""; }

void FileResponse::SetTransferRunner(TransferRunner newRunner, void* context) {
    runner = newRunner;
    runnerContext = context;
}

bool FileResponse::RunTransfer() { return runner != nullptr ? runner(*this, runnerContext) : Perform(); }

bool FileResponse::Prepare() {
    if (!HttpResponse::Prepare()) {
        MarkNotCompleted();
        return false;
    }
    if (!cacheWriter) {
        cacheWriter.reset(NewObject<CurlStream::CacheWriter>());
        // Without a body sink libcurl would write the body elsewhere.
        if (!cacheWriter) {
            MarkNotCompleted();
            return false;
        }
    }
    cacheWriter->ClearCopy();
    cacheWriter->Attach(GetEasyHandle(), CurlStream::CurlData::RoleBody);
    BoundBody(*cacheWriter, false);
    cacheWriter->SetPath(localPath.c_str());
    // Larger reads mean fewer writes into the file (the size curl's own tool
    // uses).
    SetReceiveBufferSize(kReceiveBufferSize);

    CacheDatabase& cache = CacheDatabase::Instance();
    cacheInUseAtPrepare = cache.IsEnabled();
    cacheResult = ZOPHTTP_CACHE_UNUSED;
    validatedEntry.Clear();
    requestLines.clear();
    expectedCookies.clear();
    sentCookiesAsExpected = true;
    if (cacheInUseAtPrepare && cache.HoldsFile(localPath.c_str())) {
        // Nothing is written into the cache's own files, nor asked for.
        StoreFailure(CURLE_WRITE_ERROR, "The destination file is one of the cache's own");
        return false;
    }
    // Two downloads into one file would leave a mix of both bodies.
    if (claim.Claim(localPath) == DestinationClaim::Result::Taken) {
        StoreFailure(CURLE_WRITE_ERROR, "The destination file is being written by another download");
        return false;
    }
    resumeFrom = -1;
    // Read before anything is added to the host's lines.
    HostCacheLines host = ReadHostCacheLines(GetRequestHeaderList());
    if (PrepareResume()) {
        // A resumed download keeps away from the cache: nothing answers
        // the host's only-if-cached.
        if (host.request.onlyIfCached) {
            EndNotCached(ZOPHTTP_CACHE_UNUSED);
            return false;
        }
        curl_easy_setopt(GetEasyHandle(), CURLOPT_HTTPHEADER, GetRequestHeaderList());
        return true;
    }
    // Whether a stored answer was there to be asked: only-if-cached that
    // finds none it may serve is then a miss of the cache, not a download
    // kept away from it.
    bool consulted = false;
    if (cacheInUseAtPrepare) {
        // Credentials, a trust of its own, an unchecked certificate, or
        // redirects not followed as by default: the answer is not the URL's
        // plain answer. Credentials in the URL would also be kept in the
        // database in clear, as part of its key.
        if (GetOptions().KeepsAwayFromCache() || UrlHasCredentials(GetUrl().c_str())) host.bypass = true;
        // Neither answered from the cache nor stored in it: no copy is kept.
        if (host.bypass) {
            cacheInUseAtPrepare = false;
            cacheWriter->DropCopy();
        }
        requestLines = UnconditionalLines(GetRequestHeaderList());
        // libcurl's User-Agent line goes out as the host's lines do: an
        // answer that varies on it is the answer for that value only.
        AddUserAgentLine();
        // The jar's cookies go with the request as a Cookie line of
        // libcurl's: an answer drawn by them is the answer for them only.
        if (!host.bypass && CookieEngineOn() && !AddJarCookies()) {
            host.bypass = true;
            cacheInUseAtPrepare = false;
            cacheWriter->DropCopy();
        }
        coding.decodes = GetOptions().decompress.set && GetOptions().decompress.value;
        coding.hostAsksEncoding = host.asksEncoding;
    }
    if (cacheInUseAtPrepare) {
        consulted = true;
        CacheEntry entry;
        bool revalidateOnly = false;
        if (cache.Lookup(GetUrl().c_str(), entry, requestLines, coding, &revalidateOnly)) {
            // Fresh, and as fresh as the host's lines ask (its no-cache asks
            // the server to confirm even a fresh entry), or stale within
            // what its max-stale allows.
            if (MayServe(entry, platform::CurrentTime(), host.request)) {
                if (AnswerFromCache()) return false;
                // The stored body could not be copied: an ordinary transfer,
                // as if nothing were stored.
            } else {
                // A validator line that cannot be added for want of memory
                // makes the preparation refuse: the request is not sent.
                const std::vector<std::string> validators = ValidatorHeaderLines(entry);
                for (const std::string& line : validators) AddRequestHeaders(line.c_str());
                if (!validators.empty()) validatedEntry = entry;
            }
        } else if (revalidateOnly) {
            // A body whose coding is not recorded as decoded is never given
            // to a decoding download: the server is asked, and a 304 (which
            // cannot tell what the stored bytes are) is fetched again
            // (validatedEntry stays empty), the decoded answer then stored.
            for (const std::string& line : ValidatorHeaderLines(entry)) AddRequestHeaders(line.c_str());
        }
    }
    // The host allows no request, and nothing stored may answer it.
    if (host.request.onlyIfCached) {
        EndNotCached(consulted ? ZOPHTTP_CACHE_MISSED : ZOPHTTP_CACHE_UNUSED);
        return false;
    }
    curl_easy_setopt(GetEasyHandle(), CURLOPT_HTTPHEADER, GetRequestHeaderList());
    return true;
}

void FileResponse::AddUserAgentLine() {
    const Base::TransferOptions::Field<std::string>& agent = GetOptions().userAgent;
    if (!agent.set || agent.value.empty()) return;
    // "User-Agent: x", "User-Agent:" (none sent) and "User-Agent;" (an
    // empty one) all replace libcurl's line.
    for (const std::string& line : requestLines) {
        const char* rest = Base::StartsWithNoCase(line.c_str(), line.size(), "User-Agent");
        while (rest != nullptr && (*rest == ' ' || *rest == '\t')) ++rest;
        if (rest != nullptr && (*rest == ':' || *rest == ';')) return;
    }
    requestLines.push_back("User-Agent: " + agent.value);
}

void FileResponse::EndNotCached(std::int32_t result) {
    // Finish takes no cache step: nothing arrived to confirm or store.
    cacheInUseAtPrepare = false;
    cacheWriter->DropCopy();
    validatedEntry.Clear();
    SetStatusCode(504);
    StoreOwnFailure(ZOPHTTP_ERROR_NOT_CACHED,
                    "Nothing stored may answer the download, and its only-if-cached allows no request");
    cacheResult = result;
}

bool FileResponse::AddJarCookies() {
    std::vector<std::string> pairs;
    if (!Transport::CookiesForUrl(GetEasyHandle(), GetUrl().c_str(), &pairs)) return false;
    if (!pairs.empty()) {
        std::string line = "Cookie: ";
        for (std::size_t i = 0; i < pairs.size(); ++i) line += (i > 0 ? "; " : "") + pairs[i];
        requestLines.push_back(line);
    }
    expectedCookies = CacheVary::CookieDigest(requestLines);
    sentCookiesAsExpected = true;
    WatchSentHeaders(&FileResponse::WatchSent, this);
    return true;
}

int FileResponse::WatchSent(CURL*, curl_infotype type, char* data, std::size_t size, void* context) {
    if (type != CURLINFO_HEADER_OUT || data == nullptr) return 0;
    auto* self = static_cast<FileResponse*>(context);
    // Inside libcurl's debug function: nothing may throw out of here.
    try {
        std::vector<std::string> lines;
        const std::string block(data, size);
        for (std::size_t start = 0; start < block.size();) {
            std::size_t end = block.find_first_of("\r\n", start);
            if (end == std::string::npos) end = block.size();
            if (end > start) lines.push_back(block.substr(start, end - start));
            start = end + 1;
        }
        if (CacheVary::CookieDigest(lines) != self->expectedCookies) self->sentCookiesAsExpected = false;
    } catch (...) {
        self->sentCookiesAsExpected = false;
    }
    return 0;
}

bool FileResponse::PrepareResume() {
    if (!GetOptions().resume.set || !GetOptions().resume.value) return false;
    // Whatever is asked, only a 200 or the fitting 206 writes the
    // destination, and the cache is neither asked nor filled.
    cacheInUseAtPrepare = false;
    cacheWriter->DropCopy();
    cacheWriter->SetPlacement(&FileResponse::PlaceResumedBody, this);
    bool hostIfRange = false;
    std::string hostIfRangeValue;
    resumeIfRange.clear();
    refusal.clear();
    resumeExpected = -1;
    for (curl_slist* line = GetRequestHeaderList(); line != nullptr; line = line->next) {
        if (line->data == nullptr) continue;
        // The host's own range wins: nothing is resumed.
        if (ValueOfLine(line->data, "Range") != nullptr) return true;
        if (const char* value = ValueOfLine(line->data, "If-Range")) {
            hostIfRange = true;
            hostIfRangeValue = Trimmed(value);
        }
    }
    const std::int64_t length = LengthOfFile(localPath);
    if (length <= 0) return true;
    // The version the destination's bytes came from: the answer of an
    // earlier attempt of this download, or the host's If-Range. What the
    // cache stored for the URL says nothing of what the destination holds.
    const std::string validator = hostIfRange ? std::string() : resumeValidator;
    if (!hostIfRange && validator.empty()) return true;
    // A line that cannot be added for want of memory makes the preparation
    // refuse (see AddRequestHeaders): the request is not sent without it.
    AddRequestHeaders(("Range: bytes=" + std::to_string(length) + "-").c_str());
    if (!hostIfRange) AddRequestHeaders(("If-Range: " + validator).c_str());
    resumeIfRange = hostIfRange ? hostIfRangeValue : validator;
    resumeFrom = length;
    return true;
}

std::string FileResponse::AnswerValidator() const {
    const int status = Base::StatusCodeFromHeaders(GetHeaderLines());
    if (status != 200 && status != 206) return std::string();
    const char* etag = GetHeader("ETag");
    if (etag != nullptr && *etag != '\0' && std::strncmp(etag, "W/", 2) != 0) return etag;
    const char* modified = GetHeader("Last-Modified");
    return modified != nullptr ? modified : "";
}

CurlStream::FileWriter::Placement FileResponse::PlaceResumedBody(void* context) {
    using Placement = CurlStream::FileWriter::Placement;
    auto* self = static_cast<FileResponse*>(context);
    long code = 0;
    if (curl_easy_getinfo(self->GetEasyHandle(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return Placement::Refuse;
    if (code == 200) return Placement::Replace;
    if (code != 206) return Placement::Discard;
    // A part nobody asked for belongs nowhere.
    if (self->resumeFrom < 0) return Placement::Refuse;
    // Inside libcurl's write callback: nothing may throw out of here.
    try {
        const char* text = self->ReceivedHeaderText();
        if (text == nullptr) return Placement::Refuse;
        Base::HeaderLines lines;
        Base::ParseHeaders(text, lines, nullptr);
        std::int64_t first = -1, whole = -1, last = -1;
        if (!ReadContentRange(Base::FindHeader(lines, "Content-Range"), &first, &whole, &last) ||
            first != self->resumeFrom) {
            self->refusal = "The server's part does not begin at the end of the destination";
            return Placement::Refuse;
        }
        // A part of another version than the one whose validator was sent
        // would splice two versions into one file.
        if (IsEntityTag(self->resumeIfRange)) {
            const char* etag = Base::FindHeader(lines, "ETag");
            if (etag == nullptr || Trimmed(etag) != self->resumeIfRange) {
                self->refusal = "The server's part is of another version than the destination's (its ETag)";
                return Placement::Refuse;
            }
        }
        self->resumeExpected = last - first + 1;
        self->cacheWriter->LimitAppend(self->resumeExpected);
        return Placement::Append;
    } catch (...) {
    }
    return Placement::Refuse;
}

void FileResponse::CheckResumedAnswer() {
    if (!GetOptions().resume.set || !GetOptions().resume.value || !cacheWriter) return;
    if (cacheWriter->WasRefused()) {
        StoreFailure(CURLE_RANGE_ERROR, refusal.empty() ? "The server's part does not fit the destination"
                                                        : refusal.c_str());
        return;
    }
    if (cacheWriter->Overran()) {
        // The destination was cut back to what it held before.
        StoreFailure(CURLE_RANGE_ERROR, "The server's part runs past its Content-Range");
        return;
    }
    // A part that ended early keeps what arrived, as a cut transfer does:
    // the bytes are the destination's version, and a later attempt resumes
    // after them.
    if (resumeExpected >= 0 && HasCompleted() && IsSuccess() && cacheWriter->Appended() < resumeExpected) {
        StoreFailure(CURLE_PARTIAL_FILE, "The server's part ended before its Content-Range did");
        return;
    }
    if (resumeFrom < 0 || !HasCompleted() || Base::StatusCodeFromHeaders(GetHeaderLines()) != 416) return;
    // With ZOPOPT_FAIL_ON_ERROR libcurl failed the 416 itself (error 22): it
    // does not know the Range line is a resumption.
    const bool failedByStatus = GetErrorCode() == CURLE_HTTP_RETURNED_ERROR;
    if (!IsSuccess() && !failedByStatus) return;
    std::int64_t first = -1;
    std::int64_t whole = -1;
    if (!ReadContentRange(GetHeader("Content-Range"), &first, &whole) || first != -1 || whole != resumeFrom)
        StoreFailure(CURLE_RANGE_ERROR, "The server has no rest of the destination to send (416)");
    else if (failedByStatus)
        StoreResult(CURLE_OK);  // the destination is complete: no failure
}

bool FileResponse::AnswerFromCache() {
    // The copy comes first: only once the destination holds the stored body
    // is the handle given up. The cache keeps no copy of its own bytes.
    cacheWriter->DropCopy();
    ServedAnswer served;
    if (!CacheDatabase::Instance().CopyCachedBody(GetUrl().c_str(), cacheWriter.get(), requestLines, coding,
                                                  &served)) {
        // The transfer in its place writes the destination from its start.
        cacheWriter->ClearCopy();
        cacheWriter->Restart();
        return false;
    }
    // An answer that cannot be given whole (no memory for its lines) is
    // not given: the transfer in its place writes the destination anew.
    if (!GiveStoredLines(std::string_view(), served, CurrentAge(served.entry, platform::CurrentTime()))) {
        cacheWriter->ClearCopy();
        cacheWriter->Restart();
        return false;
    }
    SetStatusCode(304);
    StoreServedFromCache(cacheWriter->Written());
    cacheResult = ZOPHTTP_CACHE_HIT;
    return true;
}

bool FileResponse::GiveStoredLines(std::string_view first, const ServedAnswer& served, std::int64_t age) {
    servedLines = Base::HeaderLines();
    hasServedLines = false;
    // A row stored without its lines gives none, as before they were kept.
    if (!served.headers) return true;
    try {
        std::vector<std::string> lines{std::string(first)};
        for (std::string& line : CacheLines::Split(*served.headers)) {
            if (age >= 0 && Base::StartsWithNoCase(line.c_str(), line.size(), "Age:") != nullptr) continue;
            lines.push_back(std::move(line));
        }
        if (age >= 0) lines.push_back("Age: " + std::to_string(age));
        std::vector<std::string_view> views(lines.begin(), lines.end());
        servedLines.Assign(std::move(views));
        hasServedLines = true;
        return true;
    } catch (...) {
        return false;
    }
}

void FileResponse::SettleDestination() {
    // A transfer that failed keeps what arrived, and its own error.
    if (!HasCompleted() || !IsSuccess()) {
        cacheWriter->Close();
        return;
    }
    const char* failure = nullptr;
    if (cacheWriter->HasOpened()) {
        if (!cacheWriter->CloseChecked()) failure = "Failure writing or closing the destination file";
    } else if (GetStatusCode() == 200) {
        // An empty body: an empty file.
        if (!cacheWriter->CreateIfUnwritten() || !cacheWriter->CloseChecked())
            failure = "Failure creating the destination file";
    } else if (cacheWriter->HasReplaced()) {
        // A copy from the cache began the file and failed; the answer that
        // followed wrote nothing in its place.
        failure = "Failure writing the destination file";
    }
    if (failure != nullptr) StoreFailure(CURLE_WRITE_ERROR, failure);
}

bool FileResponse::CameThroughTemporaryRedirect() const {
    const std::vector<int>& codes = GetAnswerCodes();
    for (std::size_t i = 0; i + 1 < codes.size(); ++i)
        if (IsTemporaryRedirect(codes[i])) return true;
    return false;
}

bool FileResponse::StoreIfComplete200() {
    if (Base::StatusCodeFromHeaders(GetHeaderLines()) != 200 || !HasCompleted() || !IsSuccess()) return false;
    // Where /latest leads today is no answer to keep under /latest.
    if (CameThroughTemporaryRedirect()) return false;
    // Cookies went out that the look-up did not foresee (the jar changed
    // meanwhile, or a redirect led elsewhere): not an answer to key by them.
    if (!sentCookiesAsExpected) return false;
    return CacheDatabase::Instance().Store(GetUrl().c_str(), GetHeaderLines(), cacheWriter.get(), true, requestLines,
                                           coding);
}

void FileResponse::FetchAgain() {
    curl_slist* unconditional = nullptr;
    bool complete = true;
    for (curl_slist* line = GetRequestHeaderList(); line != nullptr && complete; line = line->next) {
        if (IsConditionalLine(line->data)) continue;
        if (curl_slist* longer = AppendHeaderLine(unconditional, line->data))
            unconditional = longer;
        else
            complete = false;
    }
    ReplaceRequestHeaderList(unconditional);
    curl_easy_setopt(GetEasyHandle(), CURLOPT_HTTPHEADER, unconditional);
    cacheWriter->ClearCopy();
    // A confirmed copy that failed part way may have begun the destination:
    // the repeat writes it from its start.
    cacheWriter->Restart();
    // The repeat's own answer is what the host sees; a repeat that cannot
    // be sent with all the host's lines is not sent, and the download did
    // not complete.
    SetStatusCode(0);
    if (complete && HttpResponse::Prepare()) {
        RunTransfer();
        HttpResponse::Finish();
    } else {
        MarkNotCompleted();
    }
}

bool FileResponse::Finish() {
    if (!HttpResponse::Finish()) return false;
    CacheDatabase& cache = CacheDatabase::Instance();
    const bool cacheSteps = cacheWriter && cacheInUseAtPrepare && cache.IsEnabled();
    bool confirmed = false;
    bool refetched = false;
    if (cacheSteps && Base::StatusCodeFromHeaders(GetHeaderLines()) == 304) {
        // The 304 confirms the answer whose validators were sent, and only
        // while the cache still holds that one. A 304 from where a temporary
        // redirect led confirms that answer, which is not the one to keep
        // under this URL. Otherwise the body is fetched again.
        cacheWriter->DropCopy();
        ServedAnswer served;
        // The stored lines as the 304 updated them, after its status line;
        // without memory for them the body is fetched again, as for a 304
        // that confirms nothing.
        if (validatedEntry.IsEmpty() || CameThroughTemporaryRedirect() || !sentCookiesAsExpected ||
            !cache.CopyConfirmedBody(GetUrl().c_str(), validatedEntry, GetHeaderLines(), cacheWriter.get(),
                                     requestLines, coding, &served) ||
            !GiveStoredLines(GetHeaderLines().empty() ? std::string_view() : GetHeaderLines()[0], served, -1)) {
            FetchAgain();
            refetched = !validatedEntry.IsEmpty();
        } else {
            confirmed = true;
        }
    }
    if (cacheWriter) {
        CheckResumedAnswer();
        SettleDestination();
        // Only a destination written whole lets a 200 be stored (the first
        // answer's, or that of the repeat after a 304).
        const bool stored = cacheSteps && StoreIfComplete200();
        if (cacheSteps && cacheResult != ZOPHTTP_CACHE_HIT) {
            if (confirmed && IsSuccess())
                cacheResult = ZOPHTTP_CACHE_CONFIRMED;
            else if (refetched || (!validatedEntry.IsEmpty() && !confirmed))
                cacheResult = ZOPHTTP_CACHE_REFETCHED;
            else
                cacheResult = stored ? ZOPHTTP_CACHE_STORED : ZOPHTTP_CACHE_FETCHED;
        }
        cacheWriter->Detach(GetEasyHandle());
        cacheWriter.reset();
    }
    claim.Release();
    if (hasServedLines) AdoptHeaderLines(std::move(servedLines));
    ReturnHandle();
    return true;
}

namespace {

FileResponse* DownloadOnce(const char* url, const char* headerText, const char* localPath,
                           const Base::TransferOptions* options, const std::string& resumeValidator) {
    // Owned here until it is returned: running out of memory on the way
    // (an exception from a copy) leaves nothing behind.
    std::unique_ptr<FileResponse> response(NewObject<FileResponse>());
    if (!response) return nullptr;
    if (options != nullptr) response->SetOptions(*options);
    response->SetResumeValidator(resumeValidator);
    response->SetUrl(url);
    response->AddRequestHeaders(headerText);
    response->SetLocalPath(localPath);
    curl_easy_setopt(response->GetEasyHandle(), CURLOPT_HTTPGET, 1L);
    // False when the cache answered, or when the response could not be
    // prepared (it then reads as not completed).
    if (response->Prepare()) response->RunTransfer();
    response->Finish();
    return response.release();
}

}  // namespace

FileResponse* SyncDownload(const char* url, const char* headerText, const char* localPath,
                           const Base::TransferOptions* options) {
    FileResponse* response = DownloadOnce(url, headerText, localPath, options, std::string());
    if (options == nullptr) return response;
    // Each retry writes the destination again from its start (or resumes
    // it, tied to the version an earlier attempt began).
    Base::RetryPolicy retries(*options);
    std::string validator;
    std::uint32_t waitMs = 0;
    while (response != nullptr && retries.NextAttempt(*response, &waitMs) &&
           Base::RetryPolicy::WaitOnCallingThread(waitMs)) {
        const std::string seen = response->AnswerValidator();
        if (!seen.empty()) validator = seen;
        std::unique_ptr<FileResponse> earlier(response);
        response = DownloadOnce(url, headerText, localPath, options, validator);
        if (response == nullptr) return earlier.release();
    }
    return response;
}

}  // namespace File
}  // namespace Http
