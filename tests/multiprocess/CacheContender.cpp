// cache_contender [--files DIR] BASE_URL CACHE_DIR SECONDS SEED NAME...
//
// One of several host processes that share one cache directory (run by
// check-shared-cache beside it). For SECONDS it downloads the resources
// BASE_URL/resource/NAME, picked at random, through the cache in CACHE_DIR:
// synchronous downloads on kSyncThreads threads, and kAsyncSlots
// asynchronous ones at a time, whose completions run on the start-up thread
// while it pumps messages. Each download has a destination file of its own
// in DIR (default: the parent of CACHE_DIR), named after SEED.
//
// Every body the test server holds describes itself:
//     "name=<resource> version=<v> length=<n>\n" and n pattern bytes of (name, v)
// and every version is published with ETag "\"<v>\"". Each answer is checked:
//   - 200, and a 304 with header lines (revalidated, the stored body served):
//     the file is a whole body of the resource, of the version its ETag names;
//   - a 304 without header lines (fresh, served with no request): the file is
//     a whole body of the resource, of any version.
// A failed transfer (an error code) or an unexpected status is counted, not
// judged: only a body that is not the one it should be is wrong.
//
// Output (standard output, a line at a time, so that a process killed part
// way leaves what it found): a "wrong: KIND:" line for every wrong body, a
// "progress:" line of the counts every second, and a "summary:" line at the
// end. Exit status: 0 when no body was wrong, 1 when one was, 2 for a usage
// or set-up error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "support/Random.h"
#include "zophttp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSyncThreads = 3;
constexpr int kAsyncSlots = 3;
// The longest first line a body may have.
constexpr std::size_t kMaxHeaderLine = 512;

// ---- the bodies ----------------------------------------------------------------

// The pattern bytes of (name, version), as check-shared-cache makes them:
// a 256-byte block from a xorshift generator seeded with the FNV-1a hash of
// "name/version", and byte i = block[i % 256] ^ (i / 256 % 256).
class Pattern {
public:
    Pattern(const std::string& name, std::uint64_t version) {
        std::string text = name + "/" + std::to_string(version);
        std::uint64_t x = 0xcbf29ce484222325ull;
        for (unsigned char c : text) {
            x ^= c;
            x *= 0x100000001b3ull;
        }
        x |= 1;
        for (int j = 0; j < 256; ++j) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            block[j] = static_cast<unsigned char>(x >> 24);
        }
    }
    // The offset of the first byte that differs, or length when none does.
    std::size_t FirstDifference(const unsigned char* data, std::size_t length) const {
        for (std::size_t i = 0; i < length; ++i)
            if (data[i] != (block[i % 256] ^ static_cast<unsigned char>(i / 256))) return i;
        return length;
    }

private:
    unsigned char block[256];
};

bool ParseNumber(const std::string& text, std::uint64_t* value) {
    if (text.empty() || text.size() > 18) return false;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    *value = n;
    return true;
}

// What a file holds: whole says it is a complete, intact body of `name`
// (then version is its version); otherwise what is wrong with it.
struct BodyVerdict {
    bool whole = false;
    std::uint64_t version = 0;
    std::string what;
};

std::string Printable(const std::string& bytes, std::size_t limit) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 32 && c < 127 && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

BodyVerdict JudgeBody(const std::string& name, const std::string& content) {
    BodyVerdict verdict;
    std::size_t end = content.find('\n');
    if (end == std::string::npos || end > kMaxHeaderLine) {
        verdict.what = "no first line (" + std::to_string(content.size()) + " bytes, starting \"" +
                       Printable(content, 40) + "\")";
        return verdict;
    }
    const std::string line = content.substr(0, end);
    const std::string namePart = "name=", versionPart = " version=", lengthPart = " length=";
    std::size_t v = line.find(versionPart), l = line.find(lengthPart);
    std::uint64_t version = 0, length = 0;
    if (line.compare(0, namePart.size(), namePart) != 0 || v == std::string::npos || l == std::string::npos ||
        l < v || !ParseNumber(line.substr(v + versionPart.size(), l - v - versionPart.size()), &version) ||
        !ParseNumber(line.substr(l + lengthPart.size()), &length)) {
        verdict.what = "a first line of no body: \"" + Printable(line, 80) + "\"";
        return verdict;
    }
    const std::string bodyName = line.substr(namePart.size(), v - namePart.size());
    if (bodyName != name) {
        verdict.what = "the body of another resource: \"" + Printable(line, 80) + "\"";
        return verdict;
    }
    const std::size_t have = content.size() - end - 1;
    if (have != length) {
        verdict.what = "version " + std::to_string(version) + " with " + std::to_string(have) + " of its " +
                       std::to_string(length) + " pattern bytes";
        return verdict;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data()) + end + 1;
    std::size_t differs = Pattern(name, version).FirstDifference(bytes, have);
    if (differs != have) {
        verdict.what = "version " + std::to_string(version) + " (" + std::to_string(length) +
                       " bytes) whose pattern differs from byte " + std::to_string(differs);
        return verdict;
    }
    verdict.whole = true;
    verdict.version = version;
    return verdict;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    content->clear();
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content->append(buffer, n);
    bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read;
}

// The version an ETag value "\"<v>\"" names; false for any other value.
bool VersionOfETag(const char* value, std::uint64_t* version) {
    if (value == nullptr) return false;
    std::string text(value);
    if (text.size() < 3 || text.front() != '"' || text.back() != '"') return false;
    return ParseNumber(text.substr(1, text.size() - 2), version);
}

// ---- the counts ----------------------------------------------------------------

enum WrongKind { WrongTorn, WrongVersion, WrongNoETag, kWrongKinds };
const char* const kWrongNames[kWrongKinds] = {"torn-or-foreign", "other-version", "no-etag"};

class Tally {
public:
    void Answer(int status, bool withLines) {
        ++downloads;
        if (status == 200)
            ++ok200;
        else if (withLines)
            ++revalidated;
        else
            ++fresh;
    }
    void Failure(const std::string& kind) {
        ++downloads;
        std::lock_guard<std::mutex> guard(lock);
        ++failures[kind];
    }
    void Wrong(WrongKind kind) { ++wrong[kind]; }
    std::uint64_t WrongTotal() const {
        std::uint64_t total = 0;
        for (const auto& n : wrong) total += n.load();
        return total;
    }
    // "downloads=N ok200=N ... fail:KIND=N ..."
    std::string Line() {
        std::uint64_t failed = 0;
        std::string kinds;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& failure : failures) {
                failed += failure.second;
                kinds += " fail:" + failure.first + "=" + std::to_string(failure.second);
            }
        }
        std::string text = "downloads=" + std::to_string(downloads.load()) + " ok200=" + std::to_string(ok200.load()) +
                           " revalidated304=" + std::to_string(revalidated.load()) +
                           " fresh304=" + std::to_string(fresh.load()) + " failed=" + std::to_string(failed) +
                           " wrong=" + std::to_string(WrongTotal());
        for (int kind = 0; kind < kWrongKinds; ++kind)
            text += std::string(" wrong:") + kWrongNames[kind] + "=" + std::to_string(wrong[kind].load());
        return text + kinds;
    }

private:
    std::atomic<std::uint64_t> downloads{0}, ok200{0}, revalidated{0}, fresh{0};
    std::atomic<std::uint64_t> wrong[kWrongKinds] = {};
    std::mutex lock;
    std::map<std::string, std::uint64_t> failures;
};

Tally tally;
std::mutex outputLock;
std::string label;  // "contender SEED"

void Say(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock);
    std::fputs((label + ": " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// ---- one download ----------------------------------------------------------------

struct Settings {
    std::string base, cacheDir, filesDir;
    double seconds = 0;
    std::uint64_t seed = 0;
    std::vector<std::string> names;
};
Settings settings;

std::string ResourceUrl(const std::string& name) { return settings.base + "/resource/" + name; }

using testsupport::Random;

// Checks a finished download of `name` into `path` and counts it; frees
// the response.
void Judge(ResponseHandle response, const std::string& name, const std::string& path, const char* how) {
    if (response == nullptr || !zopIsSuccess(response)) {
        tally.Failure("error-" + std::to_string(response != nullptr ? zopGetHttpError(response) : -1));
        zopFreeHttp(response);
        return;
    }
    const int status = zopGetHttpCode(response);
    const bool withLines = zopGetHttpHeaderCount(response) > 0;
    if (status != 200 && status != 304) {
        tally.Failure("status-" + std::to_string(status));
        zopFreeHttp(response);
        return;
    }
    const char* etagValue = zopGetHttpHeader(response, "ETag");
    const std::string etag = etagValue != nullptr ? etagValue : "";
    std::uint64_t named = 0;
    const bool hasVersion = VersionOfETag(etagValue, &named);
    zopFreeHttp(response);
    tally.Answer(status, withLines);

    const std::string answer = std::string(how) + " " + name + ": status " + std::to_string(status) +
                               (status == 304 ? (withLines ? " (revalidated)" : " (fresh)") : "") +
                               (withLines ? ", ETag " + (etag.empty() ? std::string("(none)") : etag) : "");
    if (withLines && !hasVersion) {
        tally.Wrong(WrongNoETag);
        Say("wrong: no-etag: " + answer + ": the answer names no version");
        return;
    }
    std::string content;
    if (!ReadWholeFile(path, &content)) {
        tally.Wrong(WrongTorn);
        Say("wrong: torn-or-foreign: " + answer + ": the file " + path + " cannot be read");
        return;
    }
    BodyVerdict verdict = JudgeBody(name, content);
    if (!verdict.whole) {
        tally.Wrong(WrongTorn);
        Say("wrong: torn-or-foreign: " + answer + ": the file holds " + verdict.what);
    } else if (withLines && verdict.version != named) {
        tally.Wrong(WrongVersion);
        Say("wrong: other-version: " + answer + ": the file holds version " + std::to_string(verdict.version));
    }
}

std::string FilePath(const std::string& what) {
#if defined(_WIN32)
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    return settings.filesDir + separator + "contender-" + std::to_string(settings.seed) + "-" + what + ".bin";
}

// ---- the threads -------------------------------------------------------------------

std::atomic<bool> stopping{false};

void SyncThread(int index) {
    Random random(settings.seed * 7919 + static_cast<std::uint64_t>(index) + 1);
    const std::string path = FilePath("sync" + std::to_string(index));
    while (!stopping.load()) {
        const std::string& name = settings.names[random.Below(settings.names.size())];
        Judge(zopSyncDownload(ResourceUrl(name).c_str(), nullptr, path.c_str()), name, path, "synchronous");
    }
}

struct AsyncSlot {
    std::string path, name;
    bool busy = false;
};
AsyncSlot slots[kAsyncSlots];
Random asyncRandom(1);

void ZOPHTTP_CALL AsyncDone(ResponseHandle response, void* userData) {
    AsyncSlot* slot = static_cast<AsyncSlot*>(userData);
    slot->busy = false;
    Judge(response, slot->name, slot->path, "asynchronous");
}

// Starts a download in every idle slot (on the start-up thread only).
void FillSlots() {
    for (AsyncSlot& slot : slots) {
        if (slot.busy) continue;
        slot.name = settings.names[asyncRandom.Below(settings.names.size())];
        slot.busy = zopAsyncDownload(ResourceUrl(slot.name).c_str(), nullptr, slot.path.c_str(), &AsyncDone,
                                     &slot) != 0;
        if (!slot.busy) tally.Failure("refused");
    }
}

bool AnySlotBusy() {
    for (const AsyncSlot& slot : slots)
        if (slot.busy) return true;
    return false;
}

// Retrieves messages for up to waitMs; completions run in here.
void Pump(unsigned waitMs) {
#if defined(_WIN32)
    MsgWaitForMultipleObjects(0, nullptr, FALSE, waitMs, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
#else
    zopWaitMessage(waitMs);
    ZopMessage message;
    while (zopPeekMessage(&message, 1)) {
    }
#endif
}

bool ParseArguments(int argc, char** argv) {
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--files") == 0) {
        settings.filesDir = argv[i + 1];
        i += 2;
    }
    if (argc - i < 5) return false;
    settings.base = argv[i++];
    while (!settings.base.empty() && settings.base.back() == '/') settings.base.pop_back();
    settings.cacheDir = argv[i++];
    settings.seconds = std::atof(argv[i++]);
    std::uint64_t seed = 0;
    if (!ParseNumber(argv[i++], &seed) || settings.seconds <= 0) return false;
    settings.seed = seed;
    for (; i < argc; ++i) settings.names.push_back(argv[i]);
    if (settings.filesDir.empty()) {
        std::string dir = settings.cacheDir;
        while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
        std::size_t cut = dir.find_last_of("/\\");
        settings.filesDir = cut == std::string::npos ? std::string(".") : dir.substr(0, cut == 0 ? 1 : cut);
    }
    return true;
}

int Run(int argc, char** argv) {
    if (!ParseArguments(argc, argv)) {
        std::fprintf(stderr, "usage: cache_contender [--files DIR] BASE_URL CACHE_DIR SECONDS SEED NAME...\n");
        return 2;
    }
    label = "contender " + std::to_string(settings.seed);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));

#if defined(_WIN32)
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // this thread's message queue
#endif
    zopHttpStartup();
    if (zopHttpSetCachePath(settings.cacheDir.c_str()) != 1) {
        std::fprintf(stderr, "%s: zopHttpSetCachePath(%s) did not open the cache\n", label.c_str(),
                     settings.cacheDir.c_str());
        zopHttpShutdown();
        return 2;
    }
    asyncRandom = Random(settings.seed * 104729 + 3);
    for (int i = 0; i < kAsyncSlots; ++i) slots[i].path = FilePath("async" + std::to_string(i));

    std::vector<std::thread> threads;
    for (int i = 0; i < kSyncThreads; ++i) threads.emplace_back(SyncThread, i);
    auto nextProgress = start + std::chrono::seconds(1);
    while (Clock::now() < end) {
        FillSlots();
        Pump(20);
        if (Clock::now() >= nextProgress) {
            nextProgress += std::chrono::seconds(1);
            Say("progress: " + tally.Line());
        }
    }
    stopping = true;
    for (std::thread& thread : threads) thread.join();
    // The asynchronous downloads still running are delivered and checked.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (AnySlotBusy() && Clock::now() < limit) Pump(20);
    if (AnySlotBusy()) tally.Failure("not-delivered");
    zopHttpShutdown();
    for (int i = 0; i < kSyncThreads; ++i) std::remove(FilePath("sync" + std::to_string(i)).c_str());
    for (const AsyncSlot& slot : slots) std::remove(slot.path.c_str());
    Say("summary: " + tally.Line());
    return tally.WrongTotal() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
