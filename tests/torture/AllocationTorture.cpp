// The allocation-failure torture: each main path of the exports runs again
// and again against the real test servers, and in run N the N-th allocation
// of one source fails (CountingAllocators.h: the library's fault point,
// operator new, libcurl, SQLite). N counts up from 1 until a run reaches no
// N-th allocation; then the next source follows, then the next path.
//
// Every run must end without a crash, a hang or an exception out of an
// export, and its outcome must be a refusal (the export's zero value) or a
// response that reports failure, or a success whose status, body and file
// are exactly those of the known good answer (and whose request carried the
// host's header line). After each path LeakSanitizer looks for blocks that
// the runs left unreachable.
//
// Each run has a token of its own in its URL's path, so the test server's
// log tells its requests apart. (Not in a query: libcurl 7.88.1 ignores a
// failed allocation of a URL's query part and sends the request without it,
// a fault of libcurl's that no caller can see.)
//
// Only the path itself is counted: setup (start-up, servers' resources,
// files) runs before the count is armed, the checks and the shutdown after
// it is disarmed. The code inside the armed stretch allocates nothing of its
// own. The torture's main thread is the library's start-up thread and pumps
// the completions of asynchronous work.
//
// Settings: ZOP_TORTURE_PATHS (names, comma separated; all by default),
// ZOP_TORTURE_STRIDE (run every k-th N only; 1 by default),
// ZOP_TORTURE_LEAK_EACH=1 (a leak check after every run, to find the N of a
// leak), ZOP_TORTURE_ONLY=SOURCE:N (the undisturbed run, then only that one;
// SOURCE is 0 fault point, 1 operator new, 2 libcurl, 3 SQLite),
// ZOP_TORTURE_STACKS=1 (the stack of each allocation made to fail). The
// CTest entry sweeps every N of every source (about 2,500 runs in all).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CountingAllocators.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOP_TORTURE_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZOP_TORTURE_LSAN 1
#endif
#if defined(ZOP_TORTURE_LSAN)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using torture::Source;

// ---------------------------------------------------------------- where we are

// What the current run is, for the messages of a crash, a hang or a
// terminate. Written by the main thread only.
const char* currentPath = "(none)";
std::atomic<int> currentSource{0};
std::atomic<std::int64_t> currentN{0};
std::atomic<std::int64_t> runStartedMs{0};
std::atomic<bool> finished{false};

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PrintWhere() {
    std::fprintf(stderr, "torture: during path %s, %s allocation %lld\n", currentPath,
                 torture::SourceName(static_cast<Source>(currentSource.load())),
                 static_cast<long long>(currentN.load()));
    std::fflush(stderr);
}

// A run that takes this long has hung (every transfer has a 20 s limit).
constexpr std::int64_t kHangMs = 90 * 1000;

void Watchdog() {
    while (!finished.load()) {
        std::this_thread::sleep_for(200ms);
        const std::int64_t started = runStartedMs.load();
        if (started != 0 && NowMs() - started > kHangMs) {
            std::fprintf(stderr, "torture: HANG: a run took more than %lld s\n",
                         static_cast<long long>(kHangMs / 1000));
            PrintWhere();
            std::abort();
        }
    }
}

// ---------------------------------------------------------------- findings

struct Finding {
    std::string path;
    Source source;
    std::int64_t n;
    std::string what;
};
std::vector<Finding> findings;

void Report(const std::string& what) {
    findings.push_back(Finding{currentPath, static_cast<Source>(currentSource.load()), currentN.load(), what});
    std::fprintf(stderr, "torture: FAULT in %s, %s allocation %lld: %s\n", currentPath,
                 torture::SourceName(static_cast<Source>(currentSource.load())),
                 static_cast<long long>(currentN.load()), what.c_str());
}

// ---------------------------------------------------------------- known answers

std::string Pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed + i / 253) % 256);
    return bytes;
}

std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path).value_or("<no file>"); }

void WriteFile(const std::string& path, const std::string& bytes) {
    if (!testsupport::WriteFileBytes(path, bytes)) {
        std::fprintf(stderr, "torture: cannot write %s\n", path.c_str());
        std::abort();
    }
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The body of a raw request as the test server echoes it, chunked framing
// removed.
std::string RequestBody(const std::string& raw) {
    const std::size_t start = raw.find("\r\n\r\n");
    if (start == std::string::npos) return "";
    const std::string head = raw.substr(0, start), body = raw.substr(start + 4);
    if (!Contains(head, "\r\nTransfer-Encoding: chunked")) return body;
    std::string plain;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) return plain;
        const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) return plain;
        plain += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

// ---------------------------------------------------------------- responses

// What a response says, read through every accessor (each must work on
// whatever a failed run hands back).
struct Seen {
    bool present = false;
    int success = 0;
    int status = 0;
    std::string body;
    bool bodyNull = true;
    int error = 0;
    std::vector<std::string> headers;
};

Seen Read(ResponseHandle response) {
    Seen seen;
    if (response == nullptr) return seen;
    seen.present = true;
    seen.success = zopIsSuccess(response);
    seen.status = zopGetHttpCode(response);
    const char* body = zopGetHttpBody(response);
    seen.bodyNull = body == nullptr;
    if (body != nullptr) seen.body.assign(body, zopGetHttpBodyLen(response));
    seen.error = zopGetHttpError(response);
    const char* text = zopGetHttpErrorText(response);
    if (text == nullptr) Report("a response without an error text");
    if (seen.success != 0 && (seen.error != 0 || (text != nullptr && *text != '\0')))
        Report("a success that carries an error");
    if (seen.success == 0 && seen.error == 0) Report("a failure whose error code is 0");
    const std::uint32_t lines = zopGetHttpHeaderCount(response);
    for (std::uint32_t i = 0; i < lines; ++i) {
        const char* line = zopGetHttpHeaderLine(response, i);
        if (line == nullptr)
            Report("a counted header line that is missing");
        else
            seen.headers.push_back(line);
    }
    if (zopGetHttpHeaderLine(response, lines) != nullptr) Report("a header line past the count");
    if (zopGetHttpUrl(response) == nullptr) Report("a response without a URL");
    (void)zopGetHttpHeader(response, "Content-Length");
    zopFreeHttp(response);
    return seen;
}

// The header lines of the undisturbed run's answer, by status. A success's
// lines must be the same (the test server's answers do not change from run to
// run), but for a Content-Length line, which must give the body's length,
// and an Age line, whose value grows.
class AnswerHeaders {
public:
    void Check(const Seen& seen, bool strict, std::size_t bodyLength) {
        if (strict) {
            byStatus[seen.status] = seen.headers;
            return;
        }
        auto known = byStatus.find(seen.status);
        if (known == byStatus.end()) return;
        const std::vector<std::string>& expected = known->second;
        bool same = expected.size() == seen.headers.size();
        for (std::size_t i = 0; same && i < expected.size(); ++i) {
            const std::string& line = seen.headers[i];
            if (line.rfind("Content-Length:", 0) == 0 && expected[i].rfind("Content-Length:", 0) == 0)
                same = line == "Content-Length: " + std::to_string(bodyLength);
            else if (line.rfind("Age:", 0) == 0)
                // The age of an answer from the cache grows from run to run.
                same = expected[i].rfind("Age:", 0) == 0;
            else
                same = line == expected[i];
        }
        if (!same) Report("a success with header lines unlike the undisturbed answer's");
    }

private:
    std::map<int, std::vector<std::string>> byStatus;
};

// One completion, delivered on the main thread.
struct Slot {
    std::atomic<int> calls{0};
    ResponseHandle response = nullptr;
};

void ZOPHTTP_CALL Complete(ResponseHandle response, void* userData) {
    auto* slot = static_cast<Slot*>(userData);
    if (slot->calls.fetch_add(1) == 0)
        slot->response = response;
    else
        zopFreeHttp(response);
}

// Pumps until the slot's completion has arrived; false after the limit.
bool AwaitCompletion(Slot& slot) {
    return testsupport::PumpUntil([&slot] { return slot.calls.load() != 0; }, 30s);
}

// ---------------------------------------------------------------- paths

// One path: Setup and Check run disarmed, Run armed. `strict` (the run
// without a failure) demands the full success.
class Path {
public:
    virtual ~Path() = default;
    virtual const char* Name() const = 0;
    virtual void Setup(const std::string& scratch) = 0;
    virtual void Run() = 0;
    virtual void Check(bool strict) = 0;
    // After Check; the library is shut down.
    virtual void Teardown() {}

protected:
    // The request the test server saw for this run's token carried the
    // header line.
    void ExpectHeaderSent(const std::string& token, const std::string& line) {
        const std::string raw = testsupport::FetchLog(token);
        if (!Contains(raw, "\r\n" + line + "\r\n")) Report("a success whose request lacked \"" + line + "\"");
    }
};

// Start-up and the time limits for the transfers of a run; the shutdown of
// every Teardown puts the defaults back.
void StartLibrary() {
    zopHttpStartup();
    zopHttpSetTimeouts(5000, 20000, 0);
}

class SyncGetPath : public Path {
public:
    const char* Name() const override { return "sync-get"; }
    void Setup(const std::string&) override {
        token = testsupport::UniqueToken();
        testsupport::SetResource(token, Pattern(kSize, 5), {});
        url = testsupport::ResourceUrl(token);
        StartLibrary();
    }
    void Run() override { response = zopSyncGet(url.c_str(), "X-Torture: get"); }
    void Check(bool strict) override {
        const Seen seen = Read(response);
        if (strict && (!seen.present || !seen.success)) Report("the undisturbed GET failed");
        if (!seen.present || !seen.success) return;
        if (seen.status != 200) Report("a successful GET with status " + std::to_string(seen.status));
        if (seen.bodyNull || seen.body != Pattern(kSize, 5)) Report("a successful GET with the wrong body");
        answer.Check(seen, strict, seen.body.size());
        ExpectHeaderSent(token, "X-Torture: get");
    }

private:
    static constexpr std::size_t kSize = 40000;
    std::string token, url;
    ResponseHandle response = nullptr;
    AnswerHeaders answer;
};

// A POST of a body to /echo, which answers with the request's bytes.
class PostChecks {
protected:
    void Prepare() {
        token = testsupport::UniqueToken();
        url = testsupport::HttpUrl("/echo/post-" + token);
        data = Pattern(20000, 7);
    }
    void CheckPost(const Seen& seen, bool strict, const char* header) {
        if (strict && (!seen.present || !seen.success)) Report("the undisturbed POST failed");
        if (!seen.present || !seen.success) return;
        if (seen.status != 200) Report("a successful POST with status " + std::to_string(seen.status));
        if (seen.bodyNull || !EndsWith(seen.body, "\r\n\r\n" + data) ||
            !Contains(seen.body, "\r\nContent-Length: 20000\r\n"))
            Report("a successful POST whose echo is not the body sent");
        if (!Contains(seen.body, std::string("\r\n") + header + "\r\n"))
            Report(std::string("a successful POST whose request lacked \"") + header + "\"");
        answer.Check(seen, strict, seen.body.size());
    }

    std::string token, url, data;
    AnswerHeaders answer;
};

class SyncPostPath : public Path, PostChecks {
public:
    const char* Name() const override { return "sync-post"; }
    void Setup(const std::string&) override {
        Prepare();
        StartLibrary();
    }
    void Run() override {
        response = zopSyncPost(url.c_str(), "X-Torture: post", data.data(), static_cast<uint32_t>(data.size()));
    }
    void Check(bool strict) override { CheckPost(Read(response), strict, "X-Torture: post"); }

private:
    ResponseHandle response = nullptr;
};

// Start-up, a queued POST and its delivery on this thread.
class AsyncPostPath : public Path, PostChecks {
public:
    const char* Name() const override { return "async-post"; }
    void Setup(const std::string&) override {
        Prepare();
        slot = std::make_unique<Slot>();
        zopHttpSetTimeouts(5000, 20000, 0);
    }
    void Run() override {
        zopHttpStartup();
        id = zopAsyncPost(url.c_str(), "X-Torture: async", data.data(), static_cast<uint32_t>(data.size()),
                          &Complete, slot.get());
        delivered = id != 0 && AwaitCompletion(*slot);
    }
    void Check(bool strict) override {
        if (strict && id == 0) Report("the undisturbed asynchronous POST was refused");
        if (id != 0 && !delivered) Report("an accepted asynchronous POST was not delivered within 30 s");
        if (slot->calls.load() > 1) Report("a completion function ran twice");
        CheckPost(Read(slot->response), strict, "X-Torture: async");
        slot->response = nullptr;
    }
    void Teardown() override {
        if (id == 0 && slot->calls.load() != 0) Report("a refused request called its completion function");
    }

private:
    std::unique_ptr<Slot> slot;
    RequestId id = 0;
    bool delivered = false;
};

// An asynchronous GET with the host's trace (bodies and a credential line
// among the pieces, so each is copied and redacted on its way), delivered on
// this thread, and what zopGetHttpInfo tells of it. A piece that cannot be
// copied is left out; the transfer is the same either way.
struct TraceCounts {
    int requests = 0;
    std::size_t bodyBytes = 0;
    bool secretShown = false;
};

void ZOPHTTP_CALL CountPiece(void* userData, int32_t kind, const char* data, uint32_t length) {
    auto* counts = static_cast<TraceCounts*>(userData);
    if (kind == ZOPHTTP_DEBUG_HEADER_OUT) ++counts->requests;
    if (kind == ZOPHTTP_DEBUG_DATA_IN) counts->bodyBytes += length;
    for (uint32_t i = 0; i + 6 <= length; ++i)
        if (std::memcmp(data + i, "s3cret", 6) == 0) counts->secretShown = true;
}

class AsyncTracedPath : public Path {
public:
    const char* Name() const override { return "async-traced"; }
    void Setup(const std::string&) override {
        token = testsupport::UniqueToken();
        testsupport::SetResource(token, Pattern(kSize, 9), {});
        url = testsupport::ResourceUrl(token);
        slot = std::make_unique<Slot>();
        counts = TraceCounts();
        options = zopCreateOptions();
        zopOptionsSetFunction(options, ZOPOPT_DEBUG_FUNCTION, reinterpret_cast<ZopFunction>(&CountPiece), &counts);
        zopOptionsSetNumber(options, ZOPOPT_DEBUG_BODIES, 1);
        zopHttpSetTimeouts(5000, 20000, 0);
    }
    void Run() override {
        zopHttpStartup();
        id = zopAsyncRequestWith(options, "GET", url.c_str(), "Authorization: Bearer s3cret", nullptr, 0, &Complete,
                                 slot.get());
        delivered = id != 0 && AwaitCompletion(*slot);
    }
    void Check(bool strict) override {
        if (strict && id == 0) Report("the undisturbed traced request was refused");
        if (id != 0 && !delivered) Report("an accepted traced request was not delivered within 30 s");
        if (counts.secretShown) Report("a credential shown in the trace");
        ZopInfoValue received{};
        const bool told = slot->response != nullptr &&
                          zopGetHttpInfo(slot->response, ZOPINFO_BODY_BYTES_RECEIVED, &received) == 1;
        const Seen seen = Read(slot->response);
        slot->response = nullptr;
        if (strict && (!seen.present || !seen.success)) Report("the undisturbed traced request failed");
        if (!seen.present || !seen.success) return;
        if (seen.bodyNull || seen.body != Pattern(kSize, 9)) Report("a successful traced request with the wrong body");
        if (!told || received.number != static_cast<std::int64_t>(kSize))
            Report("a successful traced request whose figures miss its body");
        if (strict && (counts.requests != 1 || counts.bodyBytes != kSize))
            Report("the undisturbed trace did not show the request and the whole body");
        ExpectHeaderSent(token, "Authorization: Bearer s3cret");
    }
    void Teardown() override {
        zopDeleteOptions(options);
        options = nullptr;
    }

private:
    static constexpr std::size_t kSize = 30000;
    std::string token, url;
    std::unique_ptr<Slot> slot;
    TraceCounts counts;
    OptionsHandle options = nullptr;
    RequestId id = 0;
    bool delivered = false;
};

// A form of a text part and a file part, built and posted synchronously.
class FormPostPath : public Path {
public:
    const char* Name() const override { return "form-post"; }
    void Setup(const std::string& scratch) override {
        token = testsupport::UniqueToken();
        url = testsupport::HttpUrl("/echo/form-" + token);
        filePath = scratch + "/part.bin";
        fileBytes = Pattern(12000, 3);
        WriteFile(filePath, fileBytes);
        StartLibrary();
    }
    void Run() override {
        response = nullptr;
        added = false;
        FormHandle form = zopCreateForm();
        created = form != nullptr;
        if (form == nullptr) return;
        zopFormAddValue(form, "field", "torture value");
        added = zopFormAddFile(form, "upload", filePath.c_str());
        // A host posts only a form whose parts were all added.
        if (added) response = zopSyncPostForm(url.c_str(), "X-Torture: form", form);
        zopDeleteForm(form);
    }
    void Check(bool strict) override {
        if (strict && (!created || !added)) Report("the undisturbed form could not be built");
        const Seen seen = Read(response);
        if (strict && (!seen.present || !seen.success)) Report("the undisturbed form post failed");
        if (!seen.present || !seen.success) return;
        if (seen.status != 200) Report("a successful form post with status " + std::to_string(seen.status));
        const std::string body = RequestBody(seen.body);
        if (!Contains(body, "name=\"field\"\r\n\r\ntorture value\r\n--"))
            Report("a successful form post without its text part");
        const std::size_t file = body.find("name=\"upload\"; filename=\"part.bin\"");
        const std::size_t start = file == std::string::npos ? file : body.find("\r\n\r\n", file);
        if (start == std::string::npos || body.compare(start + 4, fileBytes.size(), fileBytes) != 0 ||
            body.compare(start + 4 + fileBytes.size(), 4, "\r\n--") != 0)
            Report("a successful form post without its file part");
        if (!Contains(seen.body, "\r\nX-Torture: form\r\n")) Report("a successful form post that lacked its header");
        answer.Check(seen, strict, seen.body.size());
    }

private:
    std::string token, url, filePath, fileBytes;
    ResponseHandle response = nullptr;
    bool created = false, added = false;
    AnswerHeaders answer;
};

// The body of the storable resources (fresh for an hour, with an ETag).
std::string ResourceBody() { return Pattern(30000, 11); }

// Downloads of the resource into files, with a cache directory of the run's
// own. The cache row a disturbed run stored is checked by a later,
// undisturbed download of the same URL: served from the cache (no request)
// or fetched again, its file must hold the resource's body.
class DownloadPath : public Path {
protected:
    void PrepareDownload(const std::string& scratch) {
        token = testsupport::UniqueToken();
        testsupport::SetResource(token, ResourceBody(), {"Cache-Control: max-age=3600", "ETag: \"torture\""});
        url = testsupport::ResourceUrl(token);
        cacheDir = scratch + "/cache";
        std::filesystem::create_directories(cacheDir);
        destination = scratch + "/download.bin";
        std::remove(destination.c_str());
    }

    // A download the host saw succeed: 200 from the server, or 304 from the
    // cache without a request; the file holds the body either way.
    void CheckDownload(const Seen& seen, bool strict, int requestsBefore, const char* what) {
        if (strict && (!seen.present || !seen.success)) Report(std::string("the undisturbed ") + what + " failed");
        if (!seen.present || !seen.success) return;
        if (!seen.bodyNull || !seen.body.empty()) Report(std::string("a ") + what + " with a body in memory");
        const int requests = testsupport::FetchCount(token) - requestsBefore;
        if (seen.status == 200) {
            if (requests != 1) Report(std::string("a ") + what + " answered 200 with " + std::to_string(requests) +
                                      " requests");
            else ExpectHeaderSent(token, "X-Torture: download");
        } else if (seen.status == 304) {
            if (requests != 0) Report(std::string("a ") + what + " answered from the cache after a request");
        } else {
            Report(std::string("a successful ") + what + " with status " + std::to_string(seen.status));
        }
        if (ReadFile(destination) != ResourceBody()) Report(std::string("a successful ") + what + " with a wrong file");
        answer.Check(seen, strict, ResourceBody().size());
    }

    // What the cache holds now for the URL is its body, if anything.
    void CheckStoredAnswer(const std::string& scratch) {
        const std::string again = scratch + "/again.bin";
        const int before = testsupport::FetchCount(token);
        const Seen seen = Read(zopSyncDownload(url.c_str(), nullptr, again.c_str()));
        const int requests = testsupport::FetchCount(token) - before;
        if (!seen.present || !seen.success) {
            Report("an undisturbed download after the run failed");
            return;
        }
        if (!((seen.status == 304 && requests == 0) || (seen.status == 200 && requests == 1)))
            Report("an undisturbed download after the run answered " + std::to_string(seen.status) + " with " +
                   std::to_string(requests) + " requests");
        if (ReadFile(again) != ResourceBody()) Report("the cache served a wrong body after the run");
    }

    std::string token, url, cacheDir, destination;
    AnswerHeaders answer;
};

// The cache opened and a first download stored in it.
class DownloadStorePath : public DownloadPath {
public:
    const char* Name() const override { return "download-store"; }
    void Setup(const std::string& scratch) override {
        this->scratch = scratch;
        PrepareDownload(scratch);
        StartLibrary();
    }
    void Run() override {
        zopHttpSetCachePath(cacheDir.c_str());
        response = zopSyncDownload(url.c_str(), "X-Torture: download", destination.c_str());
    }
    void Check(bool strict) override {
        CheckDownload(Read(response), strict, 0, "download");
        CheckStoredAnswer(scratch);
    }

private:
    std::string scratch;
    ResponseHandle response = nullptr;
};

// A second download of a fresh URL: answered from the cache, no request.
class CachedAnswerPath : public DownloadPath {
public:
    const char* Name() const override { return "cached-answer"; }
    void Setup(const std::string& scratch) override {
        this->scratch = scratch;
        PrepareDownload(scratch);
        StartLibrary();
        zopHttpSetCachePath(cacheDir.c_str());
        const std::string first = scratch + "/first.bin";
        const Seen seen = Read(zopSyncDownload(url.c_str(), nullptr, first.c_str()));
        if (!seen.success || seen.status != 200 || ReadFile(first) != ResourceBody())
            Report("the first download of the cached-answer setup failed");
        requestsBefore = testsupport::FetchCount(token);
    }
    void Run() override { response = zopSyncDownload(url.c_str(), "X-Torture: download", destination.c_str()); }
    void Check(bool strict) override {
        const Seen seen = Read(response);
        if (strict && seen.status != 304) Report("the undisturbed second download was not answered from the cache");
        CheckDownload(seen, strict, requestsBefore, "cached download");
        CheckStoredAnswer(scratch);
    }

private:
    std::string scratch;
    int requestsBefore = 0;
    ResponseHandle response = nullptr;
};

// A PUT to a URL the cache holds, answered 204 with Location and
// Content-Location lines: the cache forgets the URL. A disturbed run may
// leave the entry (the removal needs memory too), never a wrong one.
class WriteAfterDownloadPath : public DownloadPath {
public:
    const char* Name() const override { return "write-cached"; }
    void Setup(const std::string& scratch) override {
        this->scratch = scratch;
        PrepareDownload(scratch);
        StartLibrary();
        zopHttpSetCachePath(cacheDir.c_str());
        const std::string first = scratch + "/first.bin";
        const Seen seen = Read(zopSyncDownload(url.c_str(), nullptr, first.c_str()));
        if (!seen.success || seen.status != 200 || ReadFile(first) != ResourceBody())
            Report("the first download of the write-cached setup failed");
        testsupport::SetWriteAnswer(token, "204", {"Location: " + token + "-new", "Content-Location: " + url});
        data = Pattern(1000, 13);
    }
    void Run() override {
        response = zopSyncRequest("PUT", url.c_str(), "X-Torture: write", data.data(),
                                  static_cast<uint32_t>(data.size()));
    }
    void Check(bool strict) override {
        const Seen seen = Read(response);
        if (strict && (!seen.present || !seen.success)) Report("the undisturbed PUT failed");
        if (seen.present && seen.success && seen.status != 204)
            Report("a successful PUT with status " + std::to_string(seen.status));
        if (strict) {
            const int before = testsupport::FetchCount(token);
            const std::string again = scratch + "/again.bin";
            const Seen after = Read(zopSyncDownload(url.c_str(), nullptr, again.c_str()));
            if (after.status != 200 || testsupport::FetchCount(token) - before != 1)
                Report("the undisturbed PUT left its URL's entry in the cache");
        }
        CheckStoredAnswer(scratch);
    }

private:
    std::string scratch, data;
    ResponseHandle response = nullptr;
};

// Start-up, the cache opened, and an asynchronous download stored in it,
// delivered on this thread.
class AsyncDownloadPath : public DownloadPath {
public:
    const char* Name() const override { return "async-download"; }
    void Setup(const std::string& scratch) override {
        this->scratch = scratch;
        PrepareDownload(scratch);
        slot = std::make_unique<Slot>();
        zopHttpSetTimeouts(5000, 20000, 0);
    }
    void Run() override {
        zopHttpStartup();
        zopHttpSetCachePath(cacheDir.c_str());
        id = zopAsyncDownload(url.c_str(), "X-Torture: download", destination.c_str(), &Complete, slot.get());
        delivered = id != 0 && AwaitCompletion(*slot);
    }
    void Check(bool strict) override {
        if (strict && id == 0) Report("the undisturbed asynchronous download was refused");
        if (id != 0 && !delivered) Report("an accepted asynchronous download was not delivered within 30 s");
        if (slot->calls.load() > 1) Report("a completion function ran twice");
        CheckDownload(Read(slot->response), strict, 0, "asynchronous download");
        slot->response = nullptr;
        CheckStoredAnswer(scratch);
    }
    void Teardown() override {
        if (id == 0 && slot->calls.load() != 0) Report("a refused download called its completion function");
    }

private:
    std::string scratch;
    std::unique_ptr<Slot> slot;
    DownloadId id = 0;
    bool delivered = false;
};

// Start-up with the cache, a slow request and a slow download under way,
// and the shutdown that abandons them: no completion function may run, and
// the library must work again after the next start-up.
class ShutdownPath : public Path {
public:
    const char* Name() const override { return "shutdown"; }
    void Setup(const std::string& scratch) override {
        token = testsupport::UniqueToken();
        slowUrl = testsupport::HttpUrl("/slow/1000/" + token);
        dripUrl = testsupport::HttpUrl("/drip/100000/1");
        cacheDir = scratch + "/cache";
        std::filesystem::create_directories(cacheDir);
        destination = scratch + "/drip.bin";
        request = std::make_unique<Slot>();
        download = std::make_unique<Slot>();
    }
    void Run() override {
        zopHttpStartup();
        zopHttpSetCachePath(cacheDir.c_str());
        zopAsyncGet(slowUrl.c_str(), nullptr, &Complete, request.get());
        zopAsyncDownload(dripUrl.c_str(), nullptr, destination.c_str(), &Complete, download.get());
        // Until the download has written its first byte (the request, queued
        // before it, is under way by then), or a while has passed. Neither
        // the sleep nor the C runtime's fopen counts as an allocation here.
        for (int i = 0; i < 50; ++i) {
            if (std::FILE* file = std::fopen(destination.c_str(), "rb")) {
                std::fclose(file);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        zopHttpShutdown();
    }
    void Check(bool) override {
        ZopMessage message;
        while (zopPeekMessage(&message, 1) != 0) {
        }
        if (request->calls.load() != 0 || download->calls.load() != 0)
            Report("a completion function ran although the library was shut down");
        StartLibrary();
        const Seen seen = Read(zopSyncGet(testsupport::HttpUrl("/echo/after-" + token).c_str(), nullptr));
        if (!seen.success || seen.status != 200) Report("a GET after the next start-up failed");
    }

private:
    std::string token, slowUrl, dripUrl, cacheDir, destination;
    std::unique_ptr<Slot> request, download;
};

// Cancellations made while memory runs out: a running request and many
// queued behind it, cancelled in one burst. zopAsyncCancel cannot report a
// cancellation it failed to record, so each must hold: none of them calls
// back or is sent, and a request queued after them is delivered.
class AsyncCancelPath : public Path {
public:
    const char* Name() const override { return "async-cancel"; }
    void Setup(const std::string&) override {
        token = testsupport::UniqueToken();
        calledBack = 0;
        ids.clear();
        ids.reserve(kQueued + 1);
        StartLibrary();
        ids.push_back(zopAsyncGet(testsupport::HeldUrl(token, 100, 10, "").c_str(), nullptr, &CountAndFree, nullptr));
        // Running: its answer is held by the server.
        for (int i = 0; i < 3000 && testsupport::HeldCount(token) == 0; ++i) std::this_thread::sleep_for(10ms);
        if (ids[0] == 0 || testsupport::HeldCount(token) != 1) Report("the held request of the setup is not running");
        // Enough queued behind it that listing their cancellations at once
        // outgrows any small block a list starts with.
        const std::string queuedUrl = testsupport::HttpUrl("/echo/queued-" + token);
        for (std::size_t i = 0; i < kQueued; ++i)
            ids.push_back(zopAsyncGet(queuedUrl.c_str(), nullptr, &CountAndFree, nullptr));
    }
    void Run() override {
        // The queued ones first: the worker, busy with the held transfer,
        // applies none of them until the running one is cancelled too.
        for (std::size_t i = ids.size(); i-- > 1;) zopAsyncCancel(ids[i]);
        zopAsyncCancel(ids[0]);
    }
    void Check(bool) override {
        testsupport::ReleaseAllHeld(token);
        // Delivered in queue order: a cancelled request that was not, and
        // was sent, is delivered before this one.
        Slot after;
        if (zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Complete, &after) == 0)
            Report("a request after the cancelled ones was refused");
        else if (!AwaitCompletion(after))
            Report("a request after the cancelled ones was not delivered within 30 s");
        zopFreeHttp(after.response);
        if (calledBack.load() != 0)
            Report(std::to_string(calledBack.load()) + " cancelled requests called back");
        const int sent = testsupport::FetchCount("queued-" + token);
        if (sent != 0) Report(std::to_string(sent) + " cancelled requests were sent");
    }

private:
    static void ZOPHTTP_CALL CountAndFree(ResponseHandle response, void*) {
        ++calledBack;
        zopFreeHttp(response);
    }
    static constexpr std::size_t kQueued = 300;
    static std::atomic<int> calledBack;
    std::string token;
    std::vector<RequestId> ids;
};
std::atomic<int> AsyncCancelPath::calledBack{0};

// ---------------------------------------------------------------- the sweep

struct Settings {
    std::vector<std::string> paths;  // empty: all
    std::int64_t stride = 1;
    bool leakEach = false;
    int onlySource = -1;
    std::int64_t onlyN = 0;
};

Settings ReadSettings() {
    Settings settings;
    if (const char* names = std::getenv("ZOP_TORTURE_PATHS")) {
        std::string list = names;
        std::size_t at = 0;
        while (at <= list.size()) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            if (comma > at) settings.paths.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    if (const char* stride = std::getenv("ZOP_TORTURE_STRIDE")) settings.stride = std::max(1LL, std::atoll(stride));
    if (const char* each = std::getenv("ZOP_TORTURE_LEAK_EACH")) settings.leakEach = std::strcmp(each, "1") == 0;
    if (const char* only = std::getenv("ZOP_TORTURE_ONLY")) {
        settings.onlySource = std::atoi(only);
        if (const char* colon = std::strchr(only, ':')) settings.onlyN = std::atoll(colon + 1);
    }
    if (const char* stacks = std::getenv("ZOP_TORTURE_STACKS")) torture::TraceFailures(std::strcmp(stacks, "1") == 0);
    return settings;
}

bool LeakCheck() {
#if defined(ZOP_TORTURE_LSAN)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// One run: setup, the armed path, the checks, the shutdown.
torture::Tally RunOnce(Path& path, const std::string& scratchRoot, Source source, std::int64_t n, bool leakEach) {
    currentSource = static_cast<int>(source);
    currentN = n;
    const std::string scratch = scratchRoot + "/" + path.Name();
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    runStartedMs = NowMs();
    path.Setup(scratch);
    torture::Arm(source, n);
    try {
        path.Run();
    } catch (const std::bad_alloc&) {
        torture::Disarm();
        Report("std::bad_alloc escaped an export");
    }
    const torture::Tally tally = torture::Disarm();
    path.Check(n == 0);
    zopHttpShutdown();
    path.Teardown();
    runStartedMs = 0;
    if (leakEach && LeakCheck()) Report("blocks leaked (LeakSanitizer's report above)");
    return tally;
}

struct PathResult {
    std::string name;
    std::int64_t baseline[torture::kSourceCount] = {};
    std::int64_t runs = 0;
    double seconds = 0;
};

PathResult Sweep(Path& path, const std::string& scratchRoot, const Settings& settings) {
    PathResult result;
    result.name = path.Name();
    currentPath = path.Name();
    const auto start = std::chrono::steady_clock::now();
    // The undisturbed run: the full success, and how much each source counts.
    const torture::Tally baseline = RunOnce(path, scratchRoot, Source::FaultPoint, 0, settings.leakEach);
    if (settings.onlySource >= 0) {
        // After the undisturbed run, as in the sweep: what a process does
        // only once (the start-up thread's message queue) is done by then.
        RunOnce(path, scratchRoot, static_cast<Source>(settings.onlySource), settings.onlyN, settings.leakEach);
        result.runs = 2;
        return result;
    }
    for (int i = 0; i < torture::kSourceCount; ++i) result.baseline[i] = baseline.counted[i];
    ++result.runs;
    for (int index = 0; index < torture::kSourceCount; ++index) {
        const Source source = static_cast<Source>(index);
        for (std::int64_t n = 1;; n += settings.stride) {
            const torture::Tally tally = RunOnce(path, scratchRoot, source, n, settings.leakEach);
            ++result.runs;
            if (!tally.fired) break;
            if (n > 1000000) {
                Report("more than a million allocations in one run");
                break;
            }
        }
    }
    currentN = 0;
    if (!settings.leakEach && LeakCheck()) Report("blocks leaked during this path (LeakSanitizer's report above)");
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

void OnTerminate() {
    std::fprintf(stderr, "torture: std::terminate (an exception left a thread of the library?)\n");
    PrintWhere();
#if defined(ZOP_TORTURE_LSAN)
    __sanitizer_print_stack_trace();
#endif
    std::abort();
}

}  // namespace

int main() {
    torture::InstallCountingAllocators();
    std::set_terminate(&OnTerminate);
#if defined(ZOP_TORTURE_LSAN)
    __sanitizer_set_death_callback(&PrintWhere);
#endif
    const Settings settings = ReadSettings();
    const std::string scratchRoot = testsupport::Env("ZOP_TEST_TMPDIR") + "/torture";
    std::thread watchdog(&Watchdog);

    std::vector<std::unique_ptr<Path>> paths;
    paths.push_back(std::make_unique<SyncGetPath>());
    paths.push_back(std::make_unique<SyncPostPath>());
    paths.push_back(std::make_unique<AsyncPostPath>());
    paths.push_back(std::make_unique<AsyncTracedPath>());
    paths.push_back(std::make_unique<AsyncCancelPath>());
    paths.push_back(std::make_unique<FormPostPath>());
    paths.push_back(std::make_unique<DownloadStorePath>());
    paths.push_back(std::make_unique<CachedAnswerPath>());
    paths.push_back(std::make_unique<WriteAfterDownloadPath>());
    paths.push_back(std::make_unique<AsyncDownloadPath>());
    paths.push_back(std::make_unique<ShutdownPath>());

    std::vector<PathResult> results;
    const auto start = std::chrono::steady_clock::now();
    for (auto& path : paths) {
        if (!settings.paths.empty() &&
            std::find(settings.paths.begin(), settings.paths.end(), path->Name()) == settings.paths.end())
            continue;
        results.push_back(Sweep(*path, scratchRoot, settings));
        const PathResult& r = results.back();
        std::printf("%-15s %6lld runs %7.1f s   allocations: fault point %lld, operator new %lld, libcurl %lld, "
                    "SQLite %lld\n",
                    r.name.c_str(), static_cast<long long>(r.runs), r.seconds,
                    static_cast<long long>(r.baseline[0]), static_cast<long long>(r.baseline[1]),
                    static_cast<long long>(r.baseline[2]), static_cast<long long>(r.baseline[3]));
        std::fflush(stdout);
    }
    std::printf("all paths: %.1f s, stride %lld\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                static_cast<long long>(settings.stride));

    finished = true;
    watchdog.join();
    std::filesystem::remove_all(scratchRoot);
    torture::UninstallCountingAllocators();
    if (!findings.empty()) {
        std::printf("%zu faults found\n", findings.size());
        return 1;
    }
    std::printf("no faults\n");
    return 0;
}
