// soak [SECONDS]: runs every kind of work of the library at once, for
// SECONDS (else $ZOP_SOAK_SECONDS, else 30), against the test server that
// tests/support/with-servers starts, and checks every answer byte for byte.
// Exits 0 when every answer was right, 1 when one was wrong, 2 for a usage
// or set-up error. Leaks and races are the sanitizers' to report.
//
// Threads and what each does:
//   main (the start-up thread)  pumps messages, so every completion function
//                      runs here; queues requests and starts downloads;
//                      cancels them (also from inside completion functions);
//                      every few seconds runs a start-up/shutdown cycle
//   sync x16           synchronous GET, POST, PUT, DELETE, HEAD, redirects,
//                      a 404 and a body with NULs, without pause
//   sync-download x2   synchronous downloads through the cache
//   changer            changes the revalidated resources now and then
//   queuer             queues requests and starts downloads (another thread)
//   canceller          cancels requests and downloads (another thread)
//   watchdog           ends the run when a thread stops making progress
//
// A cycle follows docs/threads-and-shutdown.md:
//   1. the queuer and the canceller are held outside every asynchronous
//      call (asynchronous calls are refused during a shutdown, and
//      identifiers count from 1 again after it, so a cancel carried across
//      would name another request);
//   2. in half of the cycles every outstanding request and download is
//      delivered first; in the other half the shutdown meets them queued and
//      running, and abandons them;
//   3. zopHttpShutdown, in half of the cycles from another thread while the
//      start-up thread keeps pumping (completions already running are not
//      interrupted, none starts later);
//   4. after it no completion of that start-up may run, and asynchronous
//      calls are refused;
//   5. zopHttpStartup on the start-up thread, the cache directory and the CA
//      bundle set again (a shutdown closes the cache and puts the settings
//      back), and the queuer and canceller go on.
// Synchronous requests and downloads never stop: a synchronous call that
// starts during a shutdown waits for it to end, and the shutdown waits for
// those already running.
//
// Checks: every synchronous answer and every delivered one (status, body
// byte for byte, downloads' files); every completion runs on the start-up
// thread, at most once, for a request or download that is outstanding;
// requests are delivered in the order they were queued; nothing cancelled
// on the start-up thread is delivered afterwards; with a drained cycle,
// everything not cancelled is delivered before the shutdown; nothing is
// delivered after a shutdown; no asynchronous call is refused while the
// library is started. A cancel from another thread may meet a delivery
// that has begun (then the work is delivered, and counted as such).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "Answers.h"
#include "Tally.h"
#include "zophttp.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kStart = Clock::now();

double Elapsed() { return std::chrono::duration<double>(Clock::now() - kStart).count(); }

std::mutex wrongLock;
std::atomic<std::uint64_t> wrongCount{0};
constexpr std::uint64_t kWrongShown = 50;

}  // namespace

void Wrong(const std::string& what) {
    std::uint64_t n = ++wrongCount;
    if (n > kWrongShown) return;
    std::lock_guard<std::mutex> guard(wrongLock);
    std::fprintf(stderr, "soak: WRONG at %.1f s: %s\n", Elapsed(), what.c_str());
    if (n == kWrongShown) std::fprintf(stderr, "soak: (further wrong answers are counted, not shown)\n");
    std::fflush(stderr);
}

std::uint64_t WrongCount() { return wrongCount.load(); }

namespace {

// ---- settings and addresses ------------------------------------------------

std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// with-servers runs on Linux; under Wine its paths are on drive Z:.
std::string HostPath(std::string path) {
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') {
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
#endif
    return path;
}

std::string httpBase;   // http://127.0.0.1:PORT
std::string httpsBase;  // https://localhost:PORT, or empty
std::string certPath;
std::string workDir, cacheDir;
std::thread::id mainThread;

std::string Http(const std::string& path) { return httpBase + path; }

// ---- kinds of work ----------------------------------------------------------

enum SyncKind {
    SyncGet, SyncPost, SyncPut, SyncDelete, SyncHead, SyncRedirect, Sync404, SyncNul, SyncForm, kSyncKinds
};
const char* const kSyncNames[kSyncKinds] = {"GET",      "POST", "PUT",      "DELETE", "HEAD",
                                            "redirect", "404",  "NUL body", "form"};

enum RequestKind { ReqGet, ReqPost, ReqPut, ReqEcho, ReqSlow, ReqRedirect, ReqHttps, ReqForm, kRequestKinds };
const char* const kRequestNames[kRequestKinds] = {"GET",  "POST",     "PUT",       "echo",
                                                  "slow", "redirect", "HTTPS GET", "form"};

enum DownloadKind { DlFresh, DlChanging, DlBytes, DlDrip, DlSlow, kDownloadKinds };
const char* const kDownloadNames[kDownloadKinds] = {"fresh", "revalidated", "not storable", "drip", "slow"};

enum Origin { FromMain, FromOther, FromCallback, kOrigins };
const char* const kOriginNames[kOrigins] = {"start-up thread", "queuer thread", "completion functions"};

Counts<kSyncKinds> syncDone;
Counts<kDownloadKinds> syncDownloads;
std::atomic<std::uint64_t> syncDownloadsFromCache{0};
std::atomic<std::uint64_t> resourceChanges{0};

Counts<kOrigins> requestsQueued, downloadsStarted;
Counts<kRequestKinds> requestsDelivered, requestsCancelledMain, requestsCancelledOther, requestsAbandoned;
Counts<kDownloadKinds> downloadsDelivered, downloadsCancelledMain, downloadsCancelledOther, downloadsAbandoned;
std::atomic<std::uint64_t> downloadsFromCache{0};
std::atomic<std::uint64_t> deliveredDespiteCancel{0};

std::atomic<std::uint64_t> cycles{0}, drainedCycles{0}, shutdownsElsewhere{0};

// The files that forms send, made at the start and never changed.
struct PartFile {
    std::string name, path, bytes;
};
std::vector<PartFile> partFiles;

bool MakePartFiles() {
    const std::size_t sizes[] = {1, 100, 70000, 600000};
    Random random(77);
    for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        PartFile part;
        part.name = "part" + std::to_string(i) + ".bin";
        part.path = workDir + "/" + part.name;
        part.bytes = random.Bytes(sizes[i]);
        std::FILE* file = std::fopen(part.path.c_str(), "wb");
        if (file == nullptr) return false;
        bool written = std::fwrite(part.bytes.data(), 1, part.bytes.size(), file) == part.bytes.size();
        if (std::fclose(file) != 0 || !written) return false;
        partFiles.push_back(part);
    }
    return true;
}

// A form of one text part and one file part, and what its mirror must hold.
FormHandle MakeForm(Random& random, Expected* expected) {
    FormHandle form = zopCreateForm();
    std::string value = "value " + std::to_string(random.Next());
    const PartFile& part = partFiles[random.Between(0, partFiles.size() - 1)];
    zopFormAddValue(form, "text", value.c_str());
    zopFormAddFile(form, "file", part.path.c_str());
    *expected = Expected::OfForm(value, part.name, part.bytes);
    return form;
}

// Sizes: mostly small, some medium, a few large.
std::size_t BodySize(Random& random, std::size_t large) {
    unsigned roll = static_cast<unsigned>(random.Between(0, 99));
    if (roll < 70) return random.Between(0, 4000);
    if (roll < 95) return random.Between(4000, 100000);
    return random.Between(100000, large);
}

// ---- checking a response ------------------------------------------------------

std::string Failure(ResponseHandle response) {
    if (response == nullptr) return "no response";
    const char* text = zopGetHttpErrorText(response);
    return "transfer failed: error " + std::to_string(zopGetHttpError(response)) + " (" +
           (text != nullptr ? text : "") + "), status " + std::to_string(zopGetHttpCode(response));
}

// "" when the in-memory answer is right.
std::string CheckResponse(ResponseHandle response, const Expected& expected) {
    if (response == nullptr || !zopIsSuccess(response)) return Failure(response);
    int code = zopGetHttpCode(response);
    if (code != expected.status)
        return "status " + std::to_string(code) + ", expected " + std::to_string(expected.status);
    if (!expected.header.empty()) {
        const char* value = zopGetHttpHeader(response, expected.header.c_str());
        if (value == nullptr || expected.headerValue != value)
            return expected.header + ": " + (value != nullptr ? value : "(none)") + ", expected " +
                   expected.headerValue;
    }
    return CheckBody(expected, zopGetHttpBody(response), zopGetHttpBodyLen(response));
}

// "" when the download's answer and its file are right; sets fromCache for a 304.
std::string CheckDownload(ResponseHandle response, const Expected& expected, const std::string& path,
                          bool* fromCache) {
    if (response == nullptr || !zopIsSuccess(response)) return Failure(response);
    int code = zopGetHttpCode(response);
    *fromCache = code == 304;
    if (code != 200 && !(expected.fromCache && code == 304))
        return "status " + std::to_string(code) + (expected.fromCache ? ", expected 200 or 304" : ", expected 200");
    if (zopGetHttpBody(response) != nullptr || zopGetHttpBodyLen(response) != 0)
        return "a download's response has a body in memory";
    std::string content;
    if (!ReadWholeFile(path, &content)) return "the file " + path + " cannot be read";
    std::string wrong = CheckBody(expected, content.data(), content.size());
    if (!wrong.empty()) return "file (status " + std::to_string(code) + "): " + wrong;
    return std::string();
}

// ---- what to ask for ------------------------------------------------------------

struct Ask {
    std::string method;  // "" for GET
    std::string url;
    std::string headers;
    std::string body;
    bool withBody = false;
    Expected expected;
};

Ask SyncAsk(Random& random, int kind) {
    Ask ask;
    std::size_t n;
    switch (kind) {
    case SyncGet:
        n = BodySize(random, 2000000);
        ask.url = Http("/bytes/" + std::to_string(n));
        ask.expected = Expected::OfPattern(n);
        break;
    case SyncPost:
    case SyncPut:
        ask.method = kind == SyncPost ? "POST" : "PUT";
        ask.url = Http("/mirror/sync");
        ask.body = random.Bytes(BodySize(random, 1500000) + (kind == SyncPost ? 1 : 0));
        ask.withBody = true;
        ask.expected = Expected::OfBytes(ask.body);
        break;
    case SyncDelete:
        ask.method = "DELETE";
        ask.url = Http("/mirror/delete");
        ask.expected = Expected::OfBytes("");
        break;
    case SyncHead:
        n = random.Between(0, 100000);
        ask.method = "HEAD";
        ask.url = Http("/bytes/" + std::to_string(n));
        ask.expected = Expected::OfBytes("");
        ask.expected.header = "Content-Length";
        ask.expected.headerValue = std::to_string(n);
        break;
    case SyncRedirect:
        ask.url = Http("/redirect/" + std::to_string(random.Between(1, 5)));
        ask.expected = Expected::OfBytes("done");
        ask.expected.header = "X-Final";
        ask.expected.headerValue = "yes";
        break;
    case SyncForm:
        ask.url = Http("/mirror/form");
        break;
    case Sync404:
        ask.url = Http("/status/404");
        ask.expected = Expected::OfBytes("404 Not Found\n", 404);
        break;
    default:
        ask.url = Http("/nul");
        ask.expected = Expected::OfBytes(std::string("a\0b\0c", 5));
        break;
    }
    return ask;
}

int PickSyncKind(Random& random) {
    static const int weights[kSyncKinds] = {28, 24, 10, 5, 9, 8, 5, 5, 6};
    int roll = static_cast<int>(random.Between(0, 99));
    for (int kind = 0; kind < kSyncKinds; ++kind) {
        if (roll < weights[kind]) return kind;
        roll -= weights[kind];
    }
    return SyncGet;
}

Ask RequestAsk(Random& random, int kind, std::uint64_t serial) {
    Ask ask;
    std::size_t n;
    switch (kind) {
    case ReqPost:
    case ReqPut:
        ask.method = kind == ReqPost ? "POST" : "PUT";
        ask.url = Http("/mirror/r" + std::to_string(serial));
        ask.body = random.Bytes(BodySize(random, 1500000) + 1);
        ask.withBody = true;
        ask.expected = Expected::OfBytes(ask.body);
        break;
    case ReqEcho: {
        std::string path = "/echo/r" + std::to_string(serial);
        std::string marker = "X-Soak: " + std::to_string(serial);
        ask.url = Http(path);
        ask.headers = marker;
        ask.expected = Expected::OfEcho("GET " + path + " HTTP/1.1\r\n", marker);
        break;
    }
    case ReqSlow:
        ask.url = Http("/slow/" + std::to_string(random.Between(20, 300)) + "/r" + std::to_string(serial));
        ask.expected = Expected::OfBytes("slow");
        break;
    case ReqForm:
        ask.url = Http("/mirror/form" + std::to_string(serial));
        break;
    case ReqRedirect:
        ask.url = Http("/redirect/" + std::to_string(random.Between(1, 4)));
        ask.expected = Expected::OfBytes("done");
        ask.expected.header = "X-Final";
        ask.expected.headerValue = "yes";
        break;
    case ReqHttps:
    case ReqGet:
    default:
        n = BodySize(random, 2000000);
        ask.url = (kind == ReqHttps ? httpsBase : httpBase) + "/bytes/" + std::to_string(n);
        ask.expected = Expected::OfPattern(n);
        break;
    }
    return ask;
}

int PickRequestKind(Random& random) {
    static const int weights[kRequestKinds] = {23, 18, 9, 14, 8, 6, 14, 8};
    int roll = static_cast<int>(random.Between(0, 99));
    for (int kind = 0; kind < kRequestKinds; ++kind) {
        if (roll < weights[kind]) return kind == ReqHttps && httpsBase.empty() ? ReqGet : kind;
        roll -= weights[kind];
    }
    return ReqGet;
}

int ResourceIndex(Random& random, bool changing) {
    std::vector<int> indexes;
    for (int i = 0; i < static_cast<int>(Resources().size()); ++i)
        if (Resources()[i].changes == changing) indexes.push_back(i);
    // The largest of each group less often.
    int pick = static_cast<int>(random.Between(0, indexes.size() * 2 - 2));
    return indexes[pick / 2];
}

// A download of kind; forSync: short ones only.
Ask DownloadAsk(Random& random, int kind, std::uint64_t serial, bool forSync) {
    Ask ask;
    std::size_t n;
    switch (kind) {
    case DlFresh:
    case DlChanging: {
        int index = ResourceIndex(random, kind == DlChanging);
        ask.url = Http("/resource/" + Resources()[index].name);
        ask.expected = Expected::OfResource(index);
        break;
    }
    case DlBytes:
        n = BodySize(random, 3000000);
        ask.url = Http("/bytes/" + std::to_string(n));
        ask.expected = Expected::OfPattern(n);
        break;
    case DlDrip:
        // One byte a millisecond, storable: slow until the cache holds it.
        n = random.Between(20, forSync ? 100 : 600);
        ask.url = Http("/drip/" + std::to_string(n) + "/1");
        ask.expected = Expected::OfPattern(n);
        ask.expected.fromCache = true;
        break;
    default:
        ask.url = Http("/slow/" + std::to_string(random.Between(20, 500)) + "/d" + std::to_string(serial));
        ask.expected = Expected::OfBytes("slow");
        break;
    }
    return ask;
}

int PickDownloadKind(Random& random, bool forSync) {
    static const int weights[kDownloadKinds] = {30, 25, 15, 15, 15};
    int roll = static_cast<int>(random.Between(0, 99));
    for (int kind = 0; kind < kDownloadKinds; ++kind) {
        if (roll < weights[kind]) return forSync && kind == DlSlow ? DlBytes : kind;
        roll -= weights[kind];
    }
    return DlFresh;
}

ResponseHandle SyncCall(const Ask& ask) {
    if (ask.method.empty()) return zopSyncGet(ask.url.c_str(), ask.headers.c_str());
    return zopSyncRequest(ask.method.c_str(), ask.url.c_str(), ask.headers.c_str(),
                          ask.withBody ? ask.body.data() : nullptr, static_cast<std::uint32_t>(ask.body.size()));
}

// ---- outstanding asynchronous work ----------------------------------------------

// One queued request or started download. Everything but id is fixed before
// it is queued; id is set once the queuing call returns (a completion on the
// start-up thread may come first and waits for it); state is under bookLock.
struct Work {
    std::uint64_t serial = 0;
    bool download = false;
    int kind = 0;
    std::string url, path;
    Expected expected;
    std::atomic<std::uint32_t> id{0};
    // Waiting and CancellingElsewhere are outstanding.
    enum State { Waiting, CancellingElsewhere, CancelledElsewhere, CancelledOnMain } state = Waiting;
};

std::mutex bookLock;
std::unordered_map<std::uint64_t, std::shared_ptr<Work>> book;  // every work of this start-up
std::uint64_t nextSerial = 1;
int outstandingRequests = 0, outstandingSlow = 0, outstandingDownloads = 0;

constexpr int kMaxRequests = 48, kMaxSlow = 6, kMaxDownloads = 12;

// Running: asynchronous work may be queued and cancelled. Otherwise a cycle
// (or the end) is under way. Written by the start-up thread only.
std::atomic<bool> running{false};
std::atomic<bool> stopping{false};
// Start-up thread only: the last request identifier delivered since start-up.
std::uint32_t lastDeliveredRequest = 0;

bool IsOutstanding(const Work& work) {
    return work.state == Work::Waiting || work.state == Work::CancellingElsewhere;
}

// Counts the work out of the outstanding totals; under bookLock.
void Settle(const Work& work) {
    if (work.download) {
        --outstandingDownloads;
    } else {
        --outstandingRequests;
        if (work.kind == ReqSlow) --outstandingSlow;
    }
}

// Files new work unless the limits are reached; null then.
std::shared_ptr<Work> Record(bool download, int kind) {
    std::lock_guard<std::mutex> guard(bookLock);
    if (download ? outstandingDownloads >= kMaxDownloads : outstandingRequests >= kMaxRequests) return nullptr;
    if (!download && kind == ReqSlow && outstandingSlow >= kMaxSlow) return nullptr;
    auto work = std::make_shared<Work>();
    work->serial = nextSerial++;
    work->download = download;
    work->kind = kind;
    book[work->serial] = work;
    if (download) {
        ++outstandingDownloads;
    } else {
        ++outstandingRequests;
        if (kind == ReqSlow) ++outstandingSlow;
    }
    return work;
}

void Forget(const std::shared_ptr<Work>& work) {
    std::lock_guard<std::mutex> guard(bookLock);
    if (book.erase(work->serial) > 0) Settle(*work);
}

void ZOPHTTP_CALL RequestDone(ResponseHandle response, void* userData);
void ZOPHTTP_CALL DownloadDone(ResponseHandle response, void* userData);

void* Tag(const Work& work) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(work.serial)); }

void QueueRequest(Random& random, Origin origin) {
    int kind = PickRequestKind(random);
    std::shared_ptr<Work> work = Record(false, kind);
    if (!work) return;
    Ask ask = RequestAsk(random, kind, work->serial);
    work->url = ask.url;
    work->expected = ask.expected;
    RequestId id;
    if (kind == ReqForm) {
        // Handed over, or lent and deleted at once (the deletion then waits
        // for the request to let go of it).
        Expected expected;
        FormHandle form = MakeForm(random, &expected);
        work->expected = expected;
        bool handOver = random.Chance(50);
        id = zopAsyncPostForm(ask.url.c_str(), nullptr, form, &RequestDone, Tag(*work), handOver ? 1 : 0);
        if (id == 0 || !handOver) zopDeleteForm(form);
    } else if (kind == ReqPost && random.Chance(50))
        id = zopAsyncPost(ask.url.c_str(), nullptr, ask.body.data(), static_cast<std::uint32_t>(ask.body.size()),
                          &RequestDone, Tag(*work));
    else if (!ask.method.empty())
        id = zopAsyncRequest(ask.method.c_str(), ask.url.c_str(), nullptr, ask.body.data(),
                             static_cast<std::uint32_t>(ask.body.size()), &RequestDone, Tag(*work));
    else
        id = zopAsyncGet(ask.url.c_str(), ask.headers.c_str(), &RequestDone, Tag(*work));
    if (id == 0) {
        Forget(work);
        Wrong("an asynchronous request was refused while the library was started: " + ask.url);
        return;
    }
    work->id.store(id);
    requestsQueued.Add(origin);
}

void StartDownload(Random& random, Origin origin) {
    int kind = PickDownloadKind(random, false);
    std::shared_ptr<Work> work = Record(true, kind);
    if (!work) return;
    Ask ask = DownloadAsk(random, kind, work->serial, false);
    work->url = ask.url;
    work->expected = ask.expected;
    work->path = workDir + "/d" + std::to_string(work->serial) + ".bin";
    DownloadId id = zopAsyncDownload(ask.url.c_str(), nullptr, work->path.c_str(), &DownloadDone, Tag(*work));
    if (id == 0) {
        Forget(work);
        Wrong("an asynchronous download was refused while the library was started: " + ask.url);
        return;
    }
    work->id.store(id);
    downloadsStarted.Add(origin);
}

// An outstanding work with its identifier, at random; null when there is none.
std::shared_ptr<Work> PickOutstanding(Random& random) {
    std::vector<std::shared_ptr<Work>> candidates;
    for (auto& entry : book)
        if (entry.second->state == Work::Waiting && entry.second->id.load() != 0) candidates.push_back(entry.second);
    if (candidates.empty()) return nullptr;
    return candidates[random.Between(0, candidates.size() - 1)];
}

void CallCancel(const Work& work) {
    if (work.download)
        zopAsyncCancelDownload(work.id.load());
    else
        zopAsyncCancel(work.id.load());
}

// On the start-up thread (also inside a completion function): once the
// cancel has returned, the work must never be delivered.
void CancelOnMain(Random& random) {
    std::shared_ptr<Work> work;
    {
        std::lock_guard<std::mutex> guard(bookLock);
        work = PickOutstanding(random);
    }
    if (!work) return;
    CallCancel(*work);
    std::lock_guard<std::mutex> guard(bookLock);
    if (book.count(work->serial) == 0 || work->state != Work::Waiting) return;
    work->state = Work::CancelledOnMain;
    Settle(*work);
    if (work->download)
        downloadsCancelledMain.Add(work->kind);
    else
        requestsCancelledMain.Add(work->kind);
}

// On the canceller thread: a delivery that has begun may still run.
void CancelElsewhere(Random& random) {
    std::shared_ptr<Work> work;
    {
        std::lock_guard<std::mutex> guard(bookLock);
        work = PickOutstanding(random);
        if (!work) return;
        work->state = Work::CancellingElsewhere;
    }
    CallCancel(*work);
    std::lock_guard<std::mutex> guard(bookLock);
    if (book.count(work->serial) == 0) return;  // delivered meanwhile
    work->state = Work::CancelledElsewhere;
    Settle(*work);
    if (work->download)
        downloadsCancelledOther.Add(work->kind);
    else
        requestsCancelledOther.Add(work->kind);
}

Random& CallbackRandom() {
    static Random random(0xC0FFEE);
    return random;
}

void Delivered(ResponseHandle response, void* userData, bool download) {
    const std::uint64_t serial = reinterpret_cast<std::uintptr_t>(userData);
    const char* what = download ? "download" : "request";
    if (std::this_thread::get_id() != mainThread)
        Wrong(std::string("a completion function ran on a thread other than the start-up thread (") + what + ")");
    std::shared_ptr<Work> work;
    {
        std::lock_guard<std::mutex> guard(bookLock);
        auto found = book.find(serial);
        if (found != book.end() && found->second->download == download) {
            work = found->second;
            book.erase(found);
        }
        if (!work) {
            Wrong(std::string("a ") + what + " that is not outstanding was delivered (delivered twice, or after "
                  "the shutdown that abandoned it), serial " + std::to_string(serial));
        } else if (work->state == Work::CancelledOnMain) {
            Wrong(std::string("a ") + what + " was delivered after zopAsyncCancel" + (download ? "Download" : "") +
                  " had returned on the start-up thread: " + work->url);
            work = nullptr;
        } else if (work->state == Work::CancelledElsewhere) {
            // Cancelled from another thread while its delivery had begun, as
            // far as that thread can tell: allowed.
            ++deliveredDespiteCancel;
        } else {
            Settle(*work);
            if (work->state == Work::CancellingElsewhere) ++deliveredDespiteCancel;
        }
    }
    if (!work) {
        zopFreeHttp(response);
        return;
    }
    // The queuing thread sets the identifier as soon as its call returns.
    auto limit = Clock::now() + seconds(30);
    while (work->id.load() == 0 && Clock::now() < limit) std::this_thread::yield();
    const std::uint32_t id = work->id.load();
    if (!download) {
        if (id <= lastDeliveredRequest)
            Wrong("request " + std::to_string(id) + " was delivered after request " +
                  std::to_string(lastDeliveredRequest) + ": not in the order they were queued");
        lastDeliveredRequest = id;
    }
    bool fromCache = false;
    std::string wrong = download ? CheckDownload(response, work->expected, work->path, &fromCache)
                                 : CheckResponse(response, work->expected);
    zopFreeHttp(response);
    if (download) std::remove(work->path.c_str());
    if (!wrong.empty()) {
        Wrong(std::string("asynchronous ") + (download ? kDownloadNames[work->kind] : kRequestNames[work->kind]) +
              " " + what + " " + work->url + ": " + wrong);
    } else if (download) {
        downloadsDelivered.Add(work->kind);
        if (fromCache) ++downloadsFromCache;
    } else {
        requestsDelivered.Add(work->kind);
    }
    // Completion functions may queue and cancel too.
    if (running.load()) {
        Random& random = CallbackRandom();
        if (random.Chance(20)) QueueRequest(random, FromCallback);
        if (random.Chance(3)) StartDownload(random, FromCallback);
        if (random.Chance(8)) CancelOnMain(random);
    }
}

void ZOPHTTP_CALL RequestDone(ResponseHandle response, void* userData) { Delivered(response, userData, false); }
void ZOPHTTP_CALL DownloadDone(ResponseHandle response, void* userData) { Delivered(response, userData, true); }

int OutstandingWork() {
    std::lock_guard<std::mutex> guard(bookLock);
    return outstandingRequests + outstandingDownloads;
}

std::string OutstandingList() {
    std::lock_guard<std::mutex> guard(bookLock);
    std::string text;
    int shown = 0;
    for (auto& entry : book) {
        if (!IsOutstanding(*entry.second)) continue;
        if (shown++ == 10) {
            text += " ...";
            break;
        }
        text += std::string(" ") + (entry.second->download ? "download " : "request ") +
                std::to_string(entry.second->id.load()) + " " + entry.second->url + ";";
    }
    return text;
}

// After a shutdown: whatever is left of that start-up is retired.
void RetireAll() {
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> guard(bookLock);
        for (auto& entry : book) {
            Work& work = *entry.second;
            if (IsOutstanding(work) && work.download) downloadsAbandoned.Add(work.kind);
            if (IsOutstanding(work) && !work.download) requestsAbandoned.Add(work.kind);
            if (work.download) files.push_back(work.path);
        }
        book.clear();
        outstandingRequests = outstandingSlow = outstandingDownloads = 0;
    }
    // Their threads have ended; the files keep whatever had arrived.
    for (const std::string& file : files) std::remove(file.c_str());
    lastDeliveredRequest = 0;
}

// ---- message pumping on the start-up thread ---------------------------------------

void Pump(unsigned waitMs) {
#if defined(_WIN32)
    MsgWaitForMultipleObjects(0, nullptr, FALSE, waitMs, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
#else
    zopWaitMessage(waitMs);
    ZopMessage message;
    while (zopPeekMessage(&message, 1)) {
    }
#endif
}

// ---- the gate that holds the queuer and the canceller -------------------------------

class Gate {
public:
    // False once the run is stopping.
    bool Enter() {
        std::unique_lock<std::mutex> guard(lock);
        while (!open && !stopping.load()) changed.wait_for(guard, milliseconds(50));
        if (stopping.load()) return false;
        ++inside;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> guard(lock);
        --inside;
    }
    void Close() {
        std::lock_guard<std::mutex> guard(lock);
        open = false;
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
    bool Empty() {
        std::lock_guard<std::mutex> guard(lock);
        return inside == 0;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int inside = 0;
};

Gate gate;

// ---- progress, for the watchdog -------------------------------------------------------

constexpr int kSyncThreads = 16, kSyncDownloadThreads = 2;
enum Role { RoleMain, RoleChanger, RoleQueuer, RoleCanceller, RoleSync, kRoles = RoleSync + kSyncThreads + kSyncDownloadThreads };
std::atomic<std::int64_t> lastProgress[kRoles];
std::atomic<const char*> mainStep{"starting"};
std::atomic<bool> finished{false};  // ends the watchdog

std::int64_t NowMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - kStart).count();
}
void Progress(int role) { lastProgress[role].store(NowMs()); }
// A role whose thread has ended is not watched any more.
void Ended(int role) { lastProgress[role].store(INT64_MAX / 2); }

// ---- the threads -------------------------------------------------------------------------

void SyncThread(int index) {
    Random random(index * 7919 + 17);
    while (!stopping.load()) {
        int kind = PickSyncKind(random);
        Ask ask = SyncAsk(random, kind);
        ResponseHandle response;
        if (kind == SyncForm) {
            FormHandle form = MakeForm(random, &ask.expected);
            response = zopSyncPostForm(ask.url.c_str(), nullptr, form);
            zopDeleteForm(form);
        } else {
            response = SyncCall(ask);
        }
        std::string wrong = CheckResponse(response, ask.expected);
        zopFreeHttp(response);
        if (wrong.empty())
            syncDone.Add(kind);
        else
            Wrong(std::string("synchronous ") + kSyncNames[kind] + " " + ask.url + ": " + wrong);
        Progress(RoleSync + index);
    }
}

void SyncDownloadThread(int index) {
    Random random(index * 104729 + 5);
    const std::string path = workDir + "/sync" + std::to_string(index) + ".bin";
    while (!stopping.load()) {
        int kind = PickDownloadKind(random, true);
        Ask ask = DownloadAsk(random, kind, 0, true);
        ResponseHandle response = zopSyncDownload(ask.url.c_str(), nullptr, path.c_str());
        bool fromCache = false;
        std::string wrong = CheckDownload(response, ask.expected, path, &fromCache);
        zopFreeHttp(response);
        if (wrong.empty()) {
            syncDownloads.Add(kind);
            if (fromCache) ++syncDownloadsFromCache;
        } else {
            Wrong(std::string("synchronous ") + kDownloadNames[kind] + " download " + ask.url + ": " + wrong);
        }
        Progress(RoleSync + kSyncThreads + index);
    }
    std::remove(path.c_str());
}

// Sets a resource's version on the test server (a synchronous request of
// the library like any other).
bool SetResource(const Resource& resource, std::uint32_t version) {
    std::string body = ResourceBody(resource, version);
    std::string headers = ResourceHeaders(resource, version) + "\r\nExpect:";
    std::string url = Http("/_set/" + resource.name);
    ResponseHandle response = zopSyncRequest("POST", url.c_str(), headers.c_str(), body.data(),
                                             static_cast<std::uint32_t>(body.size()));
    bool done = zopIsSuccess(response) && zopGetHttpCode(response) == 204;
    if (!done) Wrong("setting " + resource.name + " v" + std::to_string(version) + ": " + Failure(response));
    zopFreeHttp(response);
    return done;
}

void ChangerThread() {
    Random random(99);
    while (!stopping.load()) {
        std::this_thread::sleep_for(milliseconds(random.Between(50, 400)));
        Resource& resource = Resources()[ResourceIndex(random, true)];
        std::uint32_t version = resource.begun.load() + 1;
        resource.begun.store(version);
        if (SetResource(resource, version)) ++resourceChanges;
        resource.ended.store(version);
        Progress(RoleChanger);
    }
}

void QueuerThread() {
    Random random(31337);
    while (gate.Enter()) {
        if (random.Chance(75))
            QueueRequest(random, FromOther);
        else
            StartDownload(random, FromOther);
        gate.Leave();
        Progress(RoleQueuer);
        std::this_thread::sleep_for(milliseconds(random.Between(1, 6)));
    }
}

void CancellerThread() {
    Random random(4242);
    while (gate.Enter()) {
        CancelElsewhere(random);
        gate.Leave();
        Progress(RoleCanceller);
        std::this_thread::sleep_for(milliseconds(random.Between(10, 80)));
    }
}

// A thread that makes no progress for this long is taken to hang.
constexpr std::int64_t kHangMs = 180000;

void WatchdogThread() {
    static const char* const names[] = {"the start-up thread", "the changer", "the queuer", "the canceller"};
    while (!finished.load()) {
        std::this_thread::sleep_for(milliseconds(500));
        std::int64_t now = NowMs();
        for (int role = 0; role < kRoles; ++role) {
            std::int64_t last = lastProgress[role].load();
            // The queuer and canceller wait at the gate during a cycle.
            if ((role == RoleQueuer || role == RoleCanceller) && !running.load()) continue;
            if (last > now || now - last < kHangMs) continue;
            std::string who = role < RoleSync ? names[role]
                              : role < RoleSync + kSyncThreads
                                  ? "synchronous thread " + std::to_string(role - RoleSync)
                                  : "synchronous download thread " + std::to_string(role - RoleSync - kSyncThreads);
            std::fprintf(stderr, "soak: HANG: %s made no progress for %lld s (start-up thread: %s; outstanding:%s)\n",
                         who.c_str(), static_cast<long long>((now - last) / 1000), mainStep.load(),
                         OutstandingList().c_str());
            std::fprintf(stderr, "soak result: hang wrong=%llu\n", static_cast<unsigned long long>(WrongCount() + 1));
            std::fflush(stderr);
            std::fflush(stdout);
            std::_Exit(3);
        }
    }
}

// ---- start-up and shutdown ----------------------------------------------------------------

void StartLibrary(Random& random) {
    mainStep = "zopHttpStartup";
    zopHttpStartup();
    if (random.Chance(10)) zopHttpStartup();  // a second one changes nothing
    if (zopHttpSetCachePath(cacheDir.c_str()) != 1) Wrong("zopHttpSetCachePath did not open the cache");
    if (!certPath.empty()) zopHttpSetCaBundle(certPath.c_str());
    running = true;
    gate.Open();
}

// Steps 1 to 4 of a cycle (see the top of the file).
void StopLibrary(Random& random, bool drain, bool elsewhere) {
    running = false;
    mainStep = "holding the queuer and the canceller";
    gate.Close();
    while (!gate.Empty()) Pump(2);
    if (drain) {
        mainStep = "delivering everything outstanding";
        auto limit = Clock::now() + seconds(120);
        while (OutstandingWork() > 0 && Clock::now() < limit) {
            Pump(5);
            Progress(RoleMain);
        }
        if (OutstandingWork() > 0)
            Wrong("not delivered within 120 s (nothing was queued meanwhile):" + OutstandingList());
        ++drainedCycles;
    }
    mainStep = "zopHttpShutdown";
    if (elsewhere) {
        std::atomic<bool> done{false};
        std::thread other([&done] {
            zopHttpShutdown();
            done = true;
        });
        while (!done.load()) {
            Pump(2);
            Progress(RoleMain);
        }
        other.join();
        ++shutdownsElsewhere;
    } else {
        zopHttpShutdown();
    }
    if (random.Chance(25)) zopHttpShutdown();  // a second one does nothing
    RetireAll();
    mainStep = "after zopHttpShutdown";
    // Stale completion messages may still wait: retrieving them must deliver nothing.
    Pump(static_cast<unsigned>(random.Between(0, 20)));
    std::string url = Http("/bytes/1");
    if (zopAsyncGet(url.c_str(), nullptr, &RequestDone, nullptr) != 0)
        Wrong("zopAsyncGet was accepted after zopHttpShutdown");
    if (zopAsyncDownload(url.c_str(), nullptr, (workDir + "/refused.bin").c_str(), &DownloadDone, nullptr) != 0)
        Wrong("zopAsyncDownload was accepted after zopHttpShutdown");
    ++cycles;
}

// ---- the report -----------------------------------------------------------------------------

void Report(double seconds, std::uint64_t seed) {
    auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    std::uint64_t cancelledMain = requestsCancelledMain.Total() + downloadsCancelledMain.Total();
    std::uint64_t cancelledOther = requestsCancelledOther.Total() + downloadsCancelledOther.Total();
    std::printf("soak: %.0f s (seed %llu), %llu start-up/shutdown cycles: %llu drained first, %llu with work in "
                "flight; %llu shutdowns from another thread than the start-up thread\n",
                seconds, u(seed), u(cycles.load()), u(drainedCycles.load()), u(cycles.load() - drainedCycles.load()),
                u(shutdownsElsewhere.load()));
    std::printf("synchronous requests right: %llu (%s)\n", u(syncDone.Total()), syncDone.List(kSyncNames).c_str());
    std::printf("synchronous downloads right: %llu (%s; %llu answered by the cache)\n", u(syncDownloads.Total()),
                syncDownloads.List(kDownloadNames).c_str(), u(syncDownloadsFromCache.load()));
    std::printf("asynchronous requests queued: %llu (%s)\n", u(requestsQueued.Total()),
                requestsQueued.List(kOriginNames).c_str());
    std::printf("  delivered right: %llu (%s)\n", u(requestsDelivered.Total()),
                requestsDelivered.List(kRequestNames).c_str());
    std::printf("  cancelled: %llu on the start-up thread, %llu from another thread; abandoned by shutdowns: %llu\n",
                u(requestsCancelledMain.Total()), u(requestsCancelledOther.Total()), u(requestsAbandoned.Total()));
    std::printf("asynchronous downloads started: %llu (%s)\n", u(downloadsStarted.Total()),
                downloadsStarted.List(kOriginNames).c_str());
    std::printf("  delivered right: %llu (%s; %llu answered by the cache)\n", u(downloadsDelivered.Total()),
                downloadsDelivered.List(kDownloadNames).c_str(), u(downloadsFromCache.load()));
    std::printf("  cancelled: %llu on the start-up thread, %llu from another thread; abandoned by shutdowns: %llu\n",
                u(downloadsCancelledMain.Total()), u(downloadsCancelledOther.Total()), u(downloadsAbandoned.Total()));
    std::printf("delivered although cancelled from another thread (its delivery had begun): %llu\n",
                u(deliveredDespiteCancel.load()));
    std::printf("resource changes: %llu\n", u(resourceChanges.load()));
    std::printf("wrong answers: %llu\n", u(WrongCount()));
    std::printf("soak result: seconds=%.0f sync=%llu sync-downloads=%llu async=%llu downloads=%llu cancelled=%llu "
                "abandoned=%llu cycles=%llu wrong=%llu\n",
                seconds, u(syncDone.Total()), u(syncDownloads.Total()), u(requestsDelivered.Total()),
                u(downloadsDelivered.Total()), u(cancelledMain + cancelledOther),
                u(requestsAbandoned.Total() + downloadsAbandoned.Total()), u(cycles.load()), u(WrongCount()));
    std::fflush(stdout);
}

int Run(int argc, char** argv) {
    double duration = std::atof(EnvOr("ZOP_SOAK_SECONDS", "30").c_str());
    if (argc > 2 || (argc == 2 && (duration = std::atof(argv[1])) <= 0) || duration <= 0) {
        std::fprintf(stderr, "usage: soak [SECONDS]   (default: $ZOP_SOAK_SECONDS, else 30)\n");
        return 2;
    }
    const char* http = std::getenv("ZOP_TEST_HTTP");
    const char* tmp = std::getenv("ZOP_TEST_TMPDIR");
    if (http == nullptr || tmp == nullptr) {
        std::fprintf(stderr, "soak: ZOP_TEST_HTTP and ZOP_TEST_TMPDIR are not set; run it under "
                             "tests/support/with-servers\n");
        return 2;
    }
    httpBase = std::string("http://") + http;
    if (std::getenv("ZOP_TEST_HTTPS") != nullptr && std::getenv("ZOP_TEST_CERT") != nullptr) {
        httpsBase = std::string("https://") + std::getenv("ZOP_TEST_HTTPS");
        certPath = HostPath(std::getenv("ZOP_TEST_CERT"));
    }
    workDir = HostPath(std::string(tmp) + "/soak");
    cacheDir = workDir + "/cache";
    std::error_code error;
    std::filesystem::remove_all(workDir, error);
    std::filesystem::create_directories(cacheDir, error);
    if (error) {
        std::fprintf(stderr, "soak: cannot make %s: %s\n", cacheDir.c_str(), error.message().c_str());
        return 2;
    }
    const std::uint64_t seed = std::strtoull(EnvOr("ZOP_SOAK_SEED", "1").c_str(), nullptr, 10);
    Random random(seed);
    mainThread = std::this_thread::get_id();
    for (auto& last : lastProgress) last.store(NowMs());

    if (!MakePartFiles()) {
        std::fprintf(stderr, "soak: cannot write the form's files in %s\n", workDir.c_str());
        return 2;
    }
    for (Resource& resource : Resources())
        if (!SetResource(resource, 0)) return 2;

#if defined(_WIN32)
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // this thread's message queue
#endif
    StartLibrary(random);
    std::vector<std::thread> threads;
    std::thread watchdog(WatchdogThread);
    for (int i = 0; i < kSyncThreads; ++i) threads.emplace_back(SyncThread, i);
    for (int i = 0; i < kSyncDownloadThreads; ++i) threads.emplace_back(SyncDownloadThread, i);
    threads.emplace_back(ChangerThread);
    threads.emplace_back(QueuerThread);
    threads.emplace_back(CancellerThread);

    const auto end = kStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    auto nextNote = Clock::now() + seconds(60);
    std::uint64_t cycle = 0;
    for (;;) {
        const auto epochEnd = Clock::now() + milliseconds(random.Between(1000, 4000));
        mainStep = "pumping, queuing and cancelling";
        while (Clock::now() < epochEnd && Clock::now() < end) {
            Pump(3);
            if (random.Chance(40)) QueueRequest(random, FromMain);
            if (random.Chance(12)) StartDownload(random, FromMain);
            if (random.Chance(4)) CancelOnMain(random);
            Progress(RoleMain);
        }
        if (Clock::now() >= nextNote) {
            nextNote += seconds(60);
            std::printf("soak: %.0f s: %llu synchronous, %llu asynchronous, %llu downloads, %llu cycles, %llu wrong\n",
                        Elapsed(), static_cast<unsigned long long>(syncDone.Total() + syncDownloads.Total()),
                        static_cast<unsigned long long>(requestsDelivered.Total()),
                        static_cast<unsigned long long>(downloadsDelivered.Total()),
                        static_cast<unsigned long long>(cycles.load()),
                        static_cast<unsigned long long>(WrongCount()));
            std::fflush(stdout);
        }
        if (Clock::now() >= end) break;
        // Both halves of each pair of choices come round every four cycles.
        StopLibrary(random, cycle % 2 == 0, cycle / 2 % 2 == 1);
        ++cycle;
        StartLibrary(random);
    }

    // The end: every other thread stops, then a drained shutdown.
    mainStep = "stopping the other threads";
    stopping = true;
    gate.Open();
    for (std::thread& thread : threads) thread.join();
    for (int role = RoleChanger; role < kRoles; ++role) Ended(role);
    Progress(RoleMain);
    StopLibrary(random, true, false);
    finished = true;
    watchdog.join();
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);
    Report(Elapsed(), seed);
    return WrongCount() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) { return soak::Run(argc, argv); }
