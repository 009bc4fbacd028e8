// Synchronous GETs from many threads at once (16 by default), usually over
// HTTPS with the system's trust store: the library (zopSyncGet, the
// accessors, zopFreeHttp on each thread) against raw libcurl with one reused
// easy handle per thread. Rounds alternate between the two; the median round
// of each counts. The goal: the library >= 0.9 of the raw handles, and no new
// connection after its first round.
//
//   threaded_get_bench URL [THREADS] [REQUESTS-PER-THREAD] [ROUNDS] [ACCESS-LOG]
// ACCESS-LOG: the server's access log, one line per request holding only
// nginx's $connection_requests; a line "1" is a request that opened a
// connection, so the lines a round added tell how many connections it opened
// (for the library, which shows no libcurl handle). The raw side also counts
// libcurl's CURLINFO_NUM_CONNECTS.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// The options the library sets that matter on the wire (redirects, connect
// limit, verification, header and body into memory).
bool RawRequest(CURL* handle, const std::string& url, long* connects) {
    std::string headers, body;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    long code = 0, opened = 0;
    bool ok = curl_easy_perform(handle) == CURLE_OK &&
              curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) *connects += opened;
    return ok;
}

// Runs work(thread) on every thread at once; the seconds from the common
// start to the last thread's end.
template <typename Work>
double Round(int threads, Work work) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            if (!work(t)) failed = true;
        });
    while (ready.load() < threads) std::this_thread::yield();
    auto start = Clock::now();
    go = true;
    for (std::thread& thread : pool) thread.join();
    double seconds = Since(start);
    if (failed) {
        std::fprintf(stderr, "a request failed\n");
        std::exit(1);
    }
    return seconds;
}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: threaded_get_bench URL [THREADS] [REQUESTS-PER-THREAD] [ROUNDS] [ACCESS-LOG]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 200;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::string log = argc > 5 ? argv[5] : "";

    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    std::vector<CURL*> kept;
    for (int t = 0; t < threads; ++t) kept.push_back(curl_easy_init());

    std::vector<double> library, raw;
    std::vector<int> libraryOpened, rawOpened;
    for (int round = 0; round < rounds; ++round) {
        int before = OpenedInLog(log);
        library.push_back(Round(threads, [&](int) {
            for (int i = 0; i < requests; ++i)
                if (!LibraryRequest(url)) return false;
            return true;
        }));
        libraryOpened.push_back(OpenedInLog(log) - before);
        std::atomic<long> connects{0};
        raw.push_back(Round(threads, [&](int t) {
            long opened = 0;
            for (int i = 0; i < requests; ++i)
                if (!RawRequest(kept[t], url, &opened)) return false;
            connects += opened;
            return true;
        }));
        rawOpened.push_back(static_cast<int>(connects.load()));
    }
    for (CURL* handle : kept) curl_easy_cleanup(handle);

    const double total = static_cast<double>(threads) * requests;
    std::printf("%d threads x %d synchronous GETs of %s, median of %d rounds\n", threads, requests, url.c_str(),
                rounds);
    std::printf("  library (zopSyncGet + accessors + zopFreeHttp): %7.3f s  %8.0f req/s\n", Median(library),
                total / Median(library));
    std::printf("  raw libcurl, one reused easy handle a thread:   %7.3f s  %8.0f req/s\n", Median(raw),
                total / Median(raw));
    std::printf("ratio library/raw throughput: %.3f (goal >= 0.9)\n", Median(raw) / Median(library));
    std::printf("new connections per round, library (server's log):");
    for (int opened : libraryOpened) std::printf(" %d", opened);
    std::printf("\nnew connections per round, raw (CURLINFO_NUM_CONNECTS):");
    for (int opened : rawOpened) std::printf(" %d", opened);
    std::printf("\n(goal: none after the first round)\n");
    zopHttpShutdown();
    return 0;
}
