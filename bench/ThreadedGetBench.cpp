// Synchronous GETs from many threads at once (16 by default) over HTTPS:
// the library (zopSyncGet, the accessors, zopFreeHttp on each thread)
// against raw libcurl at its best, one reused easy handle per thread with
// its options set once. Two trust settings, each its own row:
//   - a CA file: the raw handles' CURLOPT_CAINFO (CAPATH cleared), the
//     library's zopHttpSetCaBundle, the same file;
//   - the system store: the raw handles keep libcurl's built-in CA file and
//     directory, the library its own default (the system's store, parsed
//     once for the process).
// The threads live for the whole run (a host's worker threads: the library's
// pool gives each the handle, and connection, it used last), and each round
// hands them THREADS x REQUESTS-PER-THREAD requests taken from one common
// count, so a thread whose connection landed on a busier server worker takes
// fewer of them instead of holding the round up: the round measures what the
// threads do together, not the unluckiest connection. Rounds alternate
// between the sides in random order (bench::AlternateRounds) after one
// unmeasured round of each side per trust setting (its connections opened);
// the median round of each counts, and the CPU time of the process over the
// rounds (getrusage: every thread, user and system) gives each side's CPU
// per request.
//
//   threaded_get_bench URL [THREADS] [REQUESTS-PER-THREAD] [ROUNDS] [ACCESS-LOG] [CA-FILE]
// ACCESS-LOG: the server's access log, one line per request holding only
// nginx's $connection_requests; a line "1" is a request that opened a
// connection, so the lines a round added tell how many connections it opened
// (for the library, which shows no libcurl handle). The raw side counts
// libcurl's CURLINFO_NUM_CONNECTS. "" or "-": none.
// CA-FILE: the PEM file of the CA-file row; by default libcurl's built-in
// CA file (which the system store's row reads as well). The test
// certificate must be trusted by both (scripts/bench-throughput binds a
// bundle holding it over the system's in a private mount namespace).
// ZOP_BENCH_TRUST=cafile or =system runs one row only.
// ZOP_BENCH_URLS="URL1 URL2 ...": thread t of both sides requests the
// (t mod n)-th of these instead of URL (n servers of one worker each, say):
// each side then has the same number of connections on every server, not
// as many as the server's accept race happened to give each (which held a
// process's ratio for its whole run).
//
// Rows: "16 threads HTTPS, CA file", "16 threads HTTPS, system store"
// (raw median round / library median round) and "16 threads HTTPS
// CPU/request" (raw CPU per request / library's, both settings together).
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "zophttp.h"

namespace {

using namespace bench;

bool LibraryRequest(const std::string& url) {
    ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
    bool ok = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 200 && zopGetHttpBody(response) != nullptr &&
              zopGetHttpHeader(response, "Content-Length") != nullptr;
    zopFreeHttp(response);
    return ok;
}

// One thread's raw handle, its options (the library's defaults that matter
// on the wire) set once, header and body collected into strings emptied per
// request.
struct RawClient {
    CURL* handle = nullptr;
    std::string headers, body;
    long connects = 0;

    RawClient(const std::string& url, const std::string& caFile) : handle(curl_easy_init()) {
        SetRawOptions(handle, url.c_str(), caFile.c_str(), &headers, &body);
    }
    ~RawClient() { curl_easy_cleanup(handle); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Request() {
        headers.clear();
        body.clear();
        long code = 0, opened = 0;
        bool ok = curl_easy_perform(handle) == CURLE_OK &&
                  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
        if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connects += opened;
        return ok;
    }
};

// The benchmark's threads, kept for the whole run. Run hands every thread
// the same work (called with the thread's number until it returns false, or
// fails) and returns once all have ended it: the wall time from the common
// start to the last thread's end, and the process's CPU time over it.
class Crew {
public:
    using Work = std::function<int(int)>;  // 1: did one, 0: nothing left, -1: failed

    explicit Crew(int threads) {
        for (int t = 0; t < threads; ++t) pool.emplace_back([this, t] { Serve(t); });
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
            ++generation;
        }
        wake.notify_all();
        for (std::thread& thread : pool) thread.join();
    }

    double Run(const Work& newWork, double* cpuSeconds) {
        std::unique_lock<std::mutex> guard(mutex);
        work = &newWork;
        busy = static_cast<int>(pool.size());
        const double cpuBefore = CpuSeconds();
        const Clock::time_point start = Clock::now();
        ++generation;
        wake.notify_all();
        done.wait(guard, [this] { return busy == 0; });
        const double seconds = Since(start);
        *cpuSeconds = CpuSeconds() - cpuBefore;
        work = nullptr;
        if (failed) {
            std::fprintf(stderr, "a request failed\n");
            std::exit(1);
        }
        return seconds;
    }

private:
    void Serve(int thread) {
        unsigned seen = 0;
        for (;;) {
            const Work* mine = nullptr;
            {
                std::unique_lock<std::mutex> guard(mutex);
                wake.wait(guard, [&] { return generation != seen; });
                seen = generation;
                if (stopping) return;
                mine = work;
            }
            int step = 1;
            while ((step = (*mine)(thread)) > 0) {
            }
            std::lock_guard<std::mutex> guard(mutex);
            if (step < 0) failed = true;
            if (--busy == 0) done.notify_one();
        }
    }

    std::mutex mutex;
    std::condition_variable wake, done;
    std::vector<std::thread> pool;
    const Work* work = nullptr;
    unsigned generation = 0;
    int busy = 0;
    bool failed = false;
    bool stopping = false;
};

// Requests in the access log that opened a connection.
int OpenedInLog(const std::string& log) {
    if (log.empty()) return -1;
    std::ifstream in(log);
    std::string line;
    int opened = 0;
    while (std::getline(in, line))
        if (line == "1") ++opened;
    return opened;
}

struct Figures {
    double libraryMedian = 0, rawMedian = 0;
    double libraryCpu = 0, rawCpu = 0;  // seconds over the measured rounds
    double requests = 0;                // per side over the measured rounds
};

// The rounds of one trust setting: caFile empty for the system store.
Figures Measure(Crew& crew, const std::vector<std::string>& urls, int threads, int requests, int rounds, const std::string& log,
                const std::string& caFile, const char* name) {
    zopHttpSetCaBundle(caFile.empty() ? nullptr : caFile.c_str());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int t = 0; t < threads; ++t) clients.emplace_back(new RawClient(urls[t % urls.size()], caFile));

    std::atomic<int> left{0};
    const Crew::Work library = [&](int t) {
        if (left.fetch_sub(1) <= 0) return 0;
        return LibraryRequest(urls[t % urls.size()]) ? 1 : -1;
    };
    const Crew::Work raw = [&](int t) {
        if (left.fetch_sub(1) <= 0) return 0;
        return clients[t]->Request() ? 1 : -1;
    };
    const int total = threads * requests;
    Figures figures;
    std::vector<int> libraryOpened, rawOpened;
    auto round = [&](const Crew::Work& work, double* cpuSum, std::vector<int>* opened, bool isLibrary) {
        const int logBefore = OpenedInLog(log);
        long connectsBefore = 0;
        for (auto& client : clients) connectsBefore += client->connects;
        left = total;
        double cpu = 0;
        const double seconds = crew.Run(work, &cpu);
        *cpuSum += cpu;
        long connects = 0;
        for (auto& client : clients) connects += client->connects;
        opened->push_back(isLibrary ? OpenedInLog(log) - logBefore : static_cast<int>(connects - connectsBefore));
        return seconds;
    };
    // Unmeasured: each side opens its connections (a new trust setting
    // opens new ones).
    double unused = 0;
    std::vector<int> warmOpened;
    round(library, &unused, &warmOpened, true);
    round(raw, &unused, &warmOpened, false);

    std::vector<double> libraryTimes, rawTimes;
    AlternateRounds(
        rounds, [&] { return round(library, &figures.libraryCpu, &libraryOpened, true); },
        [&] { return round(raw, &figures.rawCpu, &rawOpened, false); }, &libraryTimes, &rawTimes);
    figures.libraryMedian = Median(libraryTimes);
    figures.rawMedian = Median(rawTimes);
    figures.requests = static_cast<double>(total) * rounds;

    std::printf("%s: %d threads, %d synchronous GETs of %s%s a round, median of %d rounds\n", name, threads, total,
                urls[0].c_str(), urls.size() > 1 ? " (and the other servers')" : "", rounds);
    std::printf("  library (zopSyncGet + accessors + zopFreeHttp): %7.3f s  %8.0f req/s  %6.1f us CPU/request\n",
                figures.libraryMedian, total / figures.libraryMedian, 1e6 * figures.libraryCpu / figures.requests);
    std::printf("  raw libcurl, one reused easy handle a thread:   %7.3f s  %8.0f req/s  %6.1f us CPU/request\n",
                figures.rawMedian, total / figures.rawMedian, 1e6 * figures.rawCpu / figures.requests);
    std::printf("  ratio library/raw throughput: %.3f (goal >= 0.97), CPU per request library/raw %.3f (goal <= 1.1)\n",
                figures.rawMedian / figures.libraryMedian, figures.libraryCpu / figures.rawCpu);
    std::printf("  new connections per measured round, library (server's log):");
    for (int opened : libraryOpened) std::printf(" %d", opened);
    std::printf("\n  new connections per measured round, raw (CURLINFO_NUM_CONNECTS):");
    for (int opened : rawOpened) std::printf(" %d", opened);
    std::printf("\n  (goal: none)\n");
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: threaded_get_bench URL [THREADS] [REQUESTS-PER-THREAD] [ROUNDS] [ACCESS-LOG] [CA-FILE]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 200;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    std::string log = argc > 5 ? argv[5] : "";
    if (log == "-") log.clear();
    std::string caFile = argc > 6 ? argv[6] : "";
    const char* only = std::getenv("ZOP_BENCH_TRUST");
    const std::string trust = only != nullptr ? only : "";
    std::vector<std::string> urls;
    if (const char* list = std::getenv("ZOP_BENCH_URLS")) {
        std::string text = list;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find(' ', at);
            const std::string one = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!one.empty()) urls.push_back(one);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    if (urls.empty()) urls.push_back(url);

    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    if (caFile.empty()) {
        CURL* probe = curl_easy_init();
        char* builtIn = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr) caFile = builtIn;
        curl_easy_cleanup(probe);
    }
    if (caFile.empty() && trust != "system") {
        std::fprintf(stderr, "no CA file: name one (CA-FILE)\n");
        return 2;
    }
    const std::string prefix = std::to_string(threads) + " threads HTTPS";
    const std::string peer = std::to_string(threads) + " reused raw handles, options set once";
    double libraryCpu = 0, rawCpu = 0;
    {
        Crew crew(threads);
        if (trust.empty() || trust == "cafile") {
            Figures f = Measure(crew, urls, threads, requests, rounds, log, caFile, "CA file");
            PrintRow(prefix + ", CA file", f.rawMedian / f.libraryMedian, peer + ", CURLOPT_CAINFO");
            libraryCpu += f.libraryCpu / f.requests;
            rawCpu += f.rawCpu / f.requests;
        }
        if (trust.empty() || trust == "system") {
            Figures f = Measure(crew, urls, threads, requests, rounds, log, "", "system store");
            PrintRow(prefix + ", system store", f.rawMedian / f.libraryMedian, peer + ", libcurl's default CA");
            libraryCpu += f.libraryCpu / f.requests;
            rawCpu += f.rawCpu / f.requests;
        }
    }
    PrintRow(prefix + " CPU/request", rawCpu / libraryCpu, peer + " (getrusage over the rounds)");
    zopHttpSetCaBundle(nullptr);
    zopHttpShutdown();
    return 0;
}
