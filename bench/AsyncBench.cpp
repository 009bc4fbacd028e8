// Asynchronous requests:
//  1. CPU used while 1 and 20 requests wait on a slow local server (each
//     answer takes 2 s; the 20 queue on the one worker): process CPU time
//     over wall time, per waiting transfer. Goal: <= 0.2 % of a core.
//  2. Cancel latency: from zopAsyncCancel of a running transfer until the
//     worker has started and finished the next (small) request, less the time
//     that small request takes on its own. Goal: <= 5 ms.
//  3. 1,000 small GETs started at once until the last completion, against
//     raw libcurl with one persistent multi handle running them one at a
//     time (goal: >= 0.9 of it); best of nine alternating rounds each.
//  4. Shutdown latency: zopHttpShutdown with a transfer that never gets its
//     answer running and 100 requests queued, and with an idle worker 0, 100,
//     500 and 900 ms after start-up. Goal: <= 50 ms.
//
//   async_bench HTTP-HOST:PORT [SLOW-MS [many [URL]]]
// "many": only the third, against URL if given (default: /bytes/100 there).
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "zophttp.h"

namespace {

using namespace bench;

void WaitingCpu(const std::string& base, int requests, int slowMs) {
    double cpu0 = CpuSeconds();
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        std::string url = base + "/slow/" + std::to_string(slowMs) + "/cpu" + std::to_string(i);
        if (zopAsyncGet(url.c_str(), nullptr, &Done, nullptr) != 0) ++outstanding;
    }
    PumpUntilDone();
    double wall = Since(start), cpu = CpuSeconds() - cpu0;
    // One transfer waits at any moment (they queue on one worker), so the
    // share of a core per waiting transfer is CPU over wall time.
    std::printf("%2d requests waiting %d ms each: wall %.2f s, CPU %.4f s, %.3f %% of a core per waiting transfer "
                "(goal <= 0.2 %%)\n",
                requests, slowMs, wall, cpu, 100.0 * cpu / wall);
}

void CancelLatency(const std::string& base) {
    std::vector<double> alone, afterCancel;
    std::string small = base + "/status/200";
    for (int round = 0; round < 20; ++round) {
        auto start = Clock::now();
        outstanding = 1;
        zopAsyncGet(small.c_str(), nullptr, &Done, nullptr);
        PumpUntilDone();
        alone.push_back(Since(start));

        std::string slow = base + "/slow/5000/cancel" + std::to_string(round);
        RequestId id = zopAsyncGet(slow.c_str(), nullptr, &Done, nullptr);
        outstanding = 1;
        zopAsyncGet(small.c_str(), nullptr, &Done, nullptr);
        // Give the slow request time to be sent and wait for its answer.
        ZopMessage message;
        zopWaitMessage(100);
        while (zopPeekMessage(&message, 1)) {
        }
        start = Clock::now();
        zopAsyncCancel(id);
        PumpUntilDone();
        afterCancel.push_back(Since(start));
    }
    double medianAlone = Median(alone), medianAfter = Median(afterCancel);
    std::printf("cancel latency (median of 20): next request done %.2f ms after the cancel, %.2f ms on its own: "
                "%.2f ms (goal <= 5 ms)\n",
                medianAfter * 1e3, medianAlone * 1e3, (medianAfter - medianAlone) * 1e3);
}

double LibraryRound(const std::string& url, int requests) {
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
        if (zopAsyncGet(url.c_str(), nullptr, &Done, nullptr) != 0) ++outstanding;
    PumpUntilDone();
    return Since(start);
}

// The same GETs on one persistent multi handle, one at a time.
double RawRound(const std::string& url, int requests) {
    auto start = Clock::now();
    CURLM* multi = curl_multi_init();
    for (int i = 0; i < requests; ++i) {
        CURL* handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Drop);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Drop);
        curl_multi_add_handle(multi, handle);
        int running = 1;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        while (curl_multi_info_read(multi, &left) != nullptr) {
        }
        curl_multi_remove_handle(multi, handle);
        curl_easy_cleanup(handle);
    }
    curl_multi_cleanup(multi);
    return Since(start);
}

void ManySmall(const std::string& url, int requests) {
    double library = 1e9, raw = 1e9;
    // Rounds alternate; each side's best counts (single rounds vary a lot).
    constexpr int kRounds = 9;
    for (int round = 0; round < kRounds; ++round) {
        library = std::min(library, LibraryRound(url, requests));
        raw = std::min(raw, RawRound(url, requests));
    }
    std::printf("%d small GETs, best of %d rounds: asynchronous through the library %.3f s, raw libcurl with one "
                "persistent multi handle %.3f s, ratio %.3f (goal >= 0.9)\n",
                requests, kRounds, library, raw, raw / library);
}

void ShutdownLatency(const std::string& base) {
    std::vector<double> busy;
    for (int round = 0; round < 10; ++round) {
        zopHttpStartup();
        std::string hung = base + "/slow/60000/shutdown" + std::to_string(round);
        zopAsyncGet(hung.c_str(), nullptr, &Done, nullptr);
        std::string queued = base + "/status/200";
        for (int i = 0; i < 100; ++i) zopAsyncGet(queued.c_str(), nullptr, &Done, nullptr);
        zopWaitMessage(100);  // the hung request is sent meanwhile
        auto start = Clock::now();
        zopHttpShutdown();
        busy.push_back(Since(start));
    }
    std::printf("shutdown with a hung transfer and 100 queued: median %.2f ms, worst %.2f ms (goal <= 50 ms)\n",
                Median(busy) * 1e3, *std::max_element(busy.begin(), busy.end()) * 1e3);
    std::printf("shutdown of an idle worker, called after start-up:");
    for (int delayMs : {0, 100, 500, 900}) {
        zopHttpStartup();
        zopWaitMessage(static_cast<unsigned>(delayMs));
        auto start = Clock::now();
        zopHttpShutdown();
        std::printf(" %d ms later: %.2f ms;", delayMs, Since(start) * 1e3);
    }
    std::printf(" (goal <= 50 ms)\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: async_bench HTTP-HOST:PORT [SLOW-MS]\n");
        return 2;
    }
    std::string base = std::string("http://") + argv[1];
    int slowMs = argc > 2 ? std::atoi(argv[2]) : 2000;
    bool onlyMany = argc > 3 && std::string(argv[3]) == "many";
    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    if (onlyMany) {
        ManySmall(argc > 4 ? std::string(argv[4]) : base + "/bytes/100", 1000);
        zopHttpShutdown();
        return 0;
    }
    WaitingCpu(base, 1, slowMs);
    WaitingCpu(base, 20, slowMs);
    CancelLatency(base);
    ManySmall(base + "/bytes/100", 1000);
    zopHttpShutdown();
    ShutdownLatency(base);
    return 0;
}
