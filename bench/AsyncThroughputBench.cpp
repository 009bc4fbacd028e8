// Asynchronous throughput, the library against raw libcurl in one process,
// rounds alternating, medians reported:
//  1. 100 GETs whose answers each take SLOW-MS (a real round trip), with
//     zopHttpSetConcurrency(8, 8) against a raw multi handle keeping 8 in
//     flight (goal >= 0.9), and one at a time against a raw multi handle one
//     at a time (goal >= 0.95).
//  2. 1,000 small GETs one at a time against a persistent raw multi handle
//     one at a time: wall time (goal >= 0.95) and CPU per request (goal
//     <= 1.2 x).
//  3. With an HTTPS URL of a server offering HTTP/2 and its CA file: 100 GETs
//     eight at a time, and how many connections they used (the URL answers
//     with the server's connection number; goal: one).
//
//   async_throughput_bench SLOW-URL-PREFIX SMALL-URL [H2-CONNECTION-URL CA-FILE]
// SLOW-URL-PREFIX gets "/<i>" appended (e.g. http://127.0.0.1:PORT/slow/20).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "zophttp.h"

namespace {

using namespace bench;

struct Cost {
    double wall = 0;
    double cpu = 0;
};

Cost LibraryRound(const std::vector<std::string>& urls, std::uint32_t inFlight,
                  CompletionCallback done = &Done) {
    zopHttpSetConcurrency(inFlight, inFlight);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    for (const std::string& url : urls)
        if (zopAsyncGet(url.c_str(), nullptr, done, nullptr) != 0) ++outstanding;
    PumpUntilDone();
    return Cost{Since(start), CpuSeconds() - cpu0};
}

CURL* RawHandle(const std::string& url) {
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Drop);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Drop);
    // As the library's own handles: no signal handling around each call.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    return handle;
}

// One persistent multi handle keeping `inFlight` transfers running, a new
// one added as each ends (the best a single-threaded raw client does).
Cost RawRound(CURLM* multi, const std::vector<std::string>& urls, std::size_t inFlight) {
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    std::size_t next = 0, running = 0;
    while (next < urls.size() || running > 0) {
        while (running < inFlight && next < urls.size()) {
            curl_multi_add_handle(multi, RawHandle(urls[next++]));
            ++running;
        }
        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            --running;
        }
        if (running == static_cast<std::size_t>(still) && running > 0)
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return Cost{Since(start), CpuSeconds() - cpu0};
}

void Compare(const char* what, const std::vector<std::string>& urls, std::uint32_t inFlight, int rounds,
             double goal, bool cpuToo) {
    std::vector<double> libraryWall, rawWall, libraryCpu, rawCpu;
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(inFlight));
    // ZOP_BENCH_ONE_SIDE=library or raw runs that side alone (to count a
    // side's instructions with callgrind, every thread included).
    const char* oneSide = std::getenv("ZOP_BENCH_ONE_SIDE");
    const bool libraryToo = oneSide == nullptr || std::string(oneSide) == "library";
    const bool rawToo = oneSide == nullptr || std::string(oneSide) == "raw";
    for (int round = 0; round < rounds; ++round) {
        Cost library = libraryToo ? LibraryRound(urls, inFlight) : Cost{1, 1};
        Cost raw = rawToo ? RawRound(multi, urls, inFlight) : Cost{1, 1};
        libraryWall.push_back(library.wall);
        rawWall.push_back(raw.wall);
        libraryCpu.push_back(library.cpu);
        rawCpu.push_back(raw.cpu);
    }
    curl_multi_cleanup(multi);
    const double lw = Median(libraryWall), rw = Median(rawWall);
    std::printf("%s, %u in flight, median of %d rounds: library %.3f s, raw multi %.3f s, ratio %.3f (goal >= %.2f)\n",
                what, inFlight, rounds, lw, rw, rw / lw, goal);
    if (cpuToo) {
        const double lc = Median(libraryCpu), rc = Median(rawCpu);
        const double n = static_cast<double>(urls.size());
        std::printf("  CPU per request: library %.1f us, raw %.1f us, %.2f x (goal <= 1.2 x)\n", lc / n * 1e6,
                    rc / n * 1e6, lc / rc);
    }
}

// The bodies of the answers Http2Connections gets.
std::vector<std::string> bodies;

// Done, keeping the answer's body first.
void ZOPHTTP_CALL KeepBody(ResponseHandle response, void* userData) {
    const char* body = zopGetHttpBody(response);
    bodies.push_back(body != nullptr ? std::string(body, zopGetHttpBodyLen(response)) : "");
    Done(response, userData);
}

void Http2Connections(const std::string& url, const std::string& caFile) {
    zopHttpSetCaBundle(caFile.c_str());
    LibraryRound(std::vector<std::string>(100, url), 8, &KeepBody);
    zopHttpSetCaBundle(nullptr);
    std::set<std::string> distinct(bodies.begin(), bodies.end());
    std::printf("100 GETs over HTTPS to an HTTP/2 server, 8 in flight: %zu answers on %zu connection(s) (goal: 1)\n",
                bodies.size(), distinct.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: async_throughput_bench SLOW-URL-PREFIX SMALL-URL [H2-CONNECTION-URL CA-FILE]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    zopHttpStartup();
    std::vector<std::string> slow;
    for (int i = 0; i < 100; ++i) slow.push_back(std::string(argv[1]) + "/" + std::to_string(i));
    if (std::getenv("ZOP_BENCH_ONLY_SMALL") == nullptr) {
        Compare("100 GETs, answers after a pause", slow, 8, 5, 0.9, false);
        Compare("100 GETs, answers after a pause", slow, 1, 3, 0.95, false);
    }
    Compare("1000 small GETs", std::vector<std::string>(1000, argv[2]), 1, 9, 0.95, true);
    if (argc > 4) Http2Connections(argv[3], argv[4]);
    zopHttpShutdown();
    curl_global_cleanup();
    return 0;
}
