// Asynchronous throughput, the library against the best raw libcurl client
// in one process, rounds alternating in an order drawn at random per pair
// (bench::AlternateRounds), medians reported:
//  1. 100 GETs whose answers each take SLOW-MS (a real round trip), with
//     zopHttpSetConcurrency(N, N) against a raw multi handle keeping N in
//     flight, N = 8 and 32; and one at a time against a raw multi handle one
//     at a time.
//  2. 1,000 small GETs one at a time: wall time and CPU per request.
//  3. With an HTTPS URL of a server offering HTTP/2 and its CA file: how many
//     connections 100 GETs eight at a time used (the URL answers with the
//     server's connection number; goal: one); small GETs 8 and 32 in flight
//     (500 a round) over that one connection against a raw multi with
//     CURLOPT_PIPEWAIT; and 100 rounds of 100 GETs 8 in flight on each side,
//     counting the stalled ones (a round over 0.5 s).
//
// The raw side is the best a single-threaded libcurl client does: one
// persistent multi handle, a pool of `inFlight` easy handles made once with
// their options set once, each given the next URL as soon as its transfer
// ends, a loop that refills every freed slot before it waits, and a short
// wait after a transfer ended (see RawClient::Round).
//
//   async_throughput_bench SLOW-URL-PREFIX SMALL-URL [H2-URL CA-FILE]
// SLOW-URL-PREFIX gets "/<i>" appended (e.g. http://127.0.0.1:PORT/slow/20).
// H2-URL answers small bodies over HTTP/2 (e.g. https://localhost:PORT/connection;
// under Wine a host name, not an IP address, and a TLS 1.2 server; a CA-FILE
// given as a Linux path is read through Wine's drive Z:).
//
// Environment: ZOP_BENCH_ONE_SIDE=library or raw runs that side alone (to
// count a side's instructions with callgrind, every thread included);
// ZOP_BENCH_ONLY_SMALL skips part 1; ZOP_BENCH_ONLY_H2 runs part 3 only;
// ZOP_BENCH_H2_ROUNDS sets the rounds of the stall count (default 100).
//
// Builds natively and for win32 (run under scripts/wine-run): completions
// arrive as thread messages of this, the start-up thread, retrieved with
// zopGetMessage on POSIX and GetMessage on Windows.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "zophttp.h"

#if defined(_WIN32)
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace {

using bench::Clock;
using bench::Median;
using bench::Since;

// The process's user and system CPU time (every thread), in seconds.
double CpuSeconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

// The library side: each request started adds one to `outstanding`; its
// completion takes one off; PumpUntilDone retrieves this thread's messages
// (the library delivers completions inside the retrieval) until none is
// outstanding.
int outstanding = 0;

void ZOPHTTP_CALL Done(ResponseHandle response, void*) {
    zopFreeHttp(response);
    --outstanding;
}

void PumpUntilDone() {
#if defined(_WIN32)
    MSG message;
    while (outstanding > 0 && GetMessageA(&message, nullptr, 0, 0) > 0) {
    }
#else
    ZopMessage message;
    while (outstanding > 0 && zopGetMessage(&message) > 0) {
    }
#endif
}

struct Cost {
    double wall = 0;
    double cpu = 0;
};

Cost LibraryRound(const std::vector<std::string>& urls, std::uint32_t inFlight, CompletionCallback done = &Done) {
    zopHttpSetConcurrency(inFlight, inFlight);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    for (const std::string& url : urls)
        if (zopAsyncGet(url.c_str(), nullptr, done, nullptr) != 0) ++outstanding;
    PumpUntilDone();
    return Cost{Since(start), CpuSeconds() - cpu0};
}

// The raw client: a persistent multi handle and `inFlight` easy handles with
// their options set once; a round gives each free handle the next URL.
class RawClient {
public:
    RawClient(std::size_t inFlight, const std::string& caFile) : multi(curl_multi_init()) {
        for (std::size_t i = 0; i < inFlight; ++i) {
            CURL* handle = curl_easy_init();
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &bench::Drop);
            curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &bench::Drop);
            // As the library's own handles: no signal handling around each call.
            curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
            if (!caFile.empty()) {
                // HTTP/2 over TLS: every transfer waits for the one
                // connection's handshake and multiplexes on it.
                curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
                curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
                curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
            }
            handles.push_back(handle);
        }
    }
    ~RawClient() {
        for (CURL* handle : handles) curl_easy_cleanup(handle);
        curl_multi_cleanup(multi);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    Cost Round(const std::vector<std::string>& urls) {
        const double cpu0 = CpuSeconds();
        const auto start = Clock::now();
        std::vector<CURL*> idle(handles.rbegin(), handles.rend());
        std::size_t next = 0, running = 0;
        while (next < urls.size() || running > 0) {
            // Every free handle takes the next URL before the loop waits.
            while (!idle.empty() && next < urls.size()) {
                CURL* handle = idle.back();
                idle.pop_back();
                curl_easy_setopt(handle, CURLOPT_URL, urls[next++].c_str());
                curl_multi_add_handle(multi, handle);
                ++running;
            }
            int still = 0;
            curl_multi_perform(multi, &still);
            bool freed = false;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* handle = message->easy_handle;
                curl_multi_remove_handle(multi, handle);
                idle.push_back(handle);
                --running;
                freed = true;
            }
            if (freed && next < urls.size()) continue;
            // After a transfer ended the wait is short: libcurl 7.88 may hold
            // frames of the other HTTP/2 streams already read, with no
            // socket event to come for them (as the library's worker does).
            if (running > 0) curl_multi_poll(multi, nullptr, 0, freed ? 2 : 1000, nullptr);
        }
        return Cost{Since(start), CpuSeconds() - cpu0};
    }

private:
    CURLM* multi;
    std::vector<CURL*> handles;
};

bool RunsSide(const char* side) {
    const char* oneSide = std::getenv("ZOP_BENCH_ONE_SIDE");
    return oneSide == nullptr || std::string(oneSide) == side;
}

struct Medians {
    double libraryWall, rawWall, libraryCpu, rawCpu;
};

Medians Compare(const std::vector<std::string>& urls, std::uint32_t inFlight, int rounds,
                const std::string& caFile = "") {
    RawClient raw(inFlight, caFile);
    if (!caFile.empty()) zopHttpSetCaBundle(caFile.c_str());
    std::vector<double> libraryWall, rawWall, libraryCpu, rawCpu;
    const bool libraryToo = RunsSide("library"), rawToo = RunsSide("raw");
    // One round of each first, unmeasured: both sides' connections open.
    if (libraryToo) LibraryRound(urls, inFlight);
    if (rawToo) raw.Round(urls);
    bench::AlternateRounds(
        rounds,
        [&] {
            Cost cost = libraryToo ? LibraryRound(urls, inFlight) : Cost{1, 1};
            libraryCpu.push_back(cost.cpu);
            return cost.wall;
        },
        [&] {
            Cost cost = rawToo ? raw.Round(urls) : Cost{1, 1};
            rawCpu.push_back(cost.cpu);
            return cost.wall;
        },
        &libraryWall, &rawWall);
    if (!caFile.empty()) zopHttpSetCaBundle(nullptr);
    return Medians{Median(libraryWall), Median(rawWall), Median(libraryCpu), Median(rawCpu)};
}

void ReportWall(const char* what, const char* row, std::uint32_t inFlight, int rounds, const Medians& m,
                const char* peer) {
    std::printf("%s, %u in flight, median of %d rounds: library %.4f s, %s %.4f s, ratio %.3f\n", what, inFlight,
                rounds, m.libraryWall, peer, m.rawWall, m.rawWall / m.libraryWall);
    if (row != nullptr) bench::PrintRow(row, m.rawWall / m.libraryWall, peer);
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
    std::size_t empty = static_cast<std::size_t>(std::count(bodies.begin(), bodies.end(), std::string()));
    std::printf("100 GETs over HTTPS to an HTTP/2 server, 8 in flight: %zu answers (%zu empty) on %zu connection(s) "
                "(goal: 1)\n",
                bodies.size(), empty, distinct.size());
}

// A round stalls when it takes more than 0.5 s (about a second's wait for an
// event already in); rounds over 3 x their side's median are counted too, for
// the human-readable line (on rounds of a few milliseconds that count also
// catches the scheduler's noise of a shared machine).
int Stalls(const std::vector<double>& times, double factor) {
    const double median = Median(times);
    int stalled = 0;
    for (double t : times)
        if (factor > 0 ? t > factor * median : t > 0.5) ++stalled;
    return stalled;
}

void Http2Stalls(const std::string& url, const std::string& caFile) {
    const char* setting = std::getenv("ZOP_BENCH_H2_ROUNDS");
    const int rounds = setting != nullptr ? std::max(1, std::atoi(setting)) : 100;
    const std::vector<std::string> urls(100, url);
    RawClient raw(8, caFile);
    zopHttpSetCaBundle(caFile.c_str());
    const bool libraryToo = RunsSide("library"), rawToo = RunsSide("raw");
    if (libraryToo) LibraryRound(urls, 8);
    if (rawToo) raw.Round(urls);
    std::vector<double> library, peer;
    bench::AlternateRounds(
        rounds, [&] { return libraryToo ? LibraryRound(urls, 8).wall : 1.0; },
        [&] { return rawToo ? raw.Round(urls).wall : 1.0; }, &library, &peer);
    zopHttpSetCaBundle(nullptr);
    const int libraryStalls = Stalls(library, 0), rawStalls = Stalls(peer, 0);
    std::printf("HTTP/2, 100 small GETs 8 in flight, %d rounds each: stalled rounds (> 0.5 s) library %d, raw %d; "
                "over 3 x median library %d, raw %d; slowest round library %.4f s, raw %.4f s; median library %.4f s, "
                "raw %.4f s\n",
                rounds, libraryStalls, rawStalls, Stalls(library, 3), Stalls(peer, 3),
                *std::max_element(library.begin(), library.end()), *std::max_element(peer.begin(), peer.end()),
                Median(library), Median(peer));
    char peerText[160];
    std::snprintf(peerText, sizeof peerText, "library rounds of %d taking > 0.5 s (raw multi PIPEWAIT: %d)", rounds,
                  rawStalls);
    std::printf("ROW\t%s\t%d\t%s\n", "HTTP/2 stalled rounds", libraryStalls, peerText);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: async_throughput_bench SLOW-URL-PREFIX SMALL-URL [H2-URL CA-FILE]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    zopHttpStartup();
    const bool onlyH2 = std::getenv("ZOP_BENCH_ONLY_H2") != nullptr;
    std::vector<std::string> slow;
    for (int i = 0; i < 100; ++i) slow.push_back(std::string(argv[1]) + "/" + std::to_string(i));
    if (std::getenv("ZOP_BENCH_ONLY_SMALL") == nullptr && !onlyH2) {
        ReportWall("100 GETs, answers after a pause", "async GETs 20 ms, 8 in flight", 8, 7, Compare(slow, 8, 7),
                   "raw multi, same in flight");
        ReportWall("100 GETs, answers after a pause", "async GETs 20 ms, 32 in flight", 32, 7, Compare(slow, 32, 7),
                   "raw multi, same in flight");
        ReportWall("100 GETs, answers after a pause", nullptr, 1, 3, Compare(slow, 1, 3), "raw multi");
    }
    if (!onlyH2) {
        const std::vector<std::string> small(1000, argv[2]);
        const Medians m = Compare(small, 1, 9);
        ReportWall("1000 small GETs", "async small GETs, 1 at a time", 1, 9, m, "raw multi, one at a time");
        const double n = static_cast<double>(small.size());
        std::printf("  CPU per request: library %.1f us, raw %.1f us, %.2f x\n", m.libraryCpu / n * 1e6,
                    m.rawCpu / n * 1e6, m.libraryCpu / m.rawCpu);
        bench::PrintRow("async small GETs CPU/request", m.rawCpu / m.libraryCpu, "raw multi, one at a time");
    }
    if (argc > 4) {
        const std::string h2 = argv[3];
        std::string caFile = argv[4];
#if defined(_WIN32)
        // Under Wine a Linux path names drive Z:, the Linux root.
        if (!caFile.empty() && caFile[0] == '/') {
            std::replace(caFile.begin(), caFile.end(), '/', '\\');
            caFile = "Z:" + caFile;
        }
#endif
        if (RunsSide("library")) Http2Connections(h2, caFile);
        // Rounds of some tens of milliseconds, so that a scheduling hiccup
        // of a shared machine weighs little; nginx closes an HTTP/2
        // connection after 1,000 requests, so both sides open a new one every
        // other round.
        const std::vector<std::string> small(500, h2);
        ReportWall("500 small GETs over HTTP/2", "HTTP/2 small GETs, 8 in flight", 8, 15,
                   Compare(small, 8, 15, caFile), "raw multi with CURLOPT_PIPEWAIT");
        ReportWall("500 small GETs over HTTP/2", "HTTP/2 small GETs, 32 in flight", 32, 15,
                   Compare(small, 32, 15, caFile), "raw multi with CURLOPT_PIPEWAIT");
        Http2Stalls(h2, caFile);
    }
    zopHttpShutdown();
    curl_global_cleanup();
    return 0;
}
