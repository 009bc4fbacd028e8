// Synchronous request overhead: sequential GETs of a small body on loopback,
// through the exports (zopSyncGet, the accessors, zopFreeHttp) and through
// the best raw libcurl way of doing the same work on one thread: one easy
// handle with its options set once (redirects, 15 s connect limit,
// verification, header and body callbacks into two strings that keep their
// capacity), nothing but perform and a status check per request, and no
// share handle (a single thread needs no lock). The two sides run in
// alternating rounds in an order drawn per pair (bench::AlternateRounds);
// the medians count. Goal: the library >= 0.97 of the raw handle over HTTP
// and HTTPS. For reference, a fresh raw handle per request (its options set
// each time) in rounds of its own. With the test server's connection-count
// URL, also how many connections the library's rounds opened (goal: at most
// 2 in the first, none after).
//
//   sync_get_bench URL [REQUESTS] [ROUNDS] [CONNECTION-COUNT-URL]
// Prints the row "sequential GETs HTTP" or "sequential GETs HTTPS" of the
// throughput table (bench::PrintRow). ZOP_BENCH_SKIP_FRESH=1 leaves out the
// fresh-handle reference (over HTTPS it makes a full handshake per request
// and takes minutes).
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "zophttp.h"

namespace {

using namespace bench;

bool LibraryRequest(const std::string& url, std::size_t bodySize) {
    ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
    bool ok = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 200 &&
              zopGetHttpBodyLen(response) == bodySize && zopGetHttpBody(response) != nullptr &&
              zopGetHttpHeader(response, "Content-Length") != nullptr;
    zopFreeHttp(response);
    return ok;
}

// A raw easy handle with the options that matter on the wire and the
// header and body kept in memory, as the library keeps them.
struct RawSide {
    CURL* handle = curl_easy_init();
    std::string headers, body;

    explicit RawSide(const std::string& url) {
        SetRawOptions(handle, url.c_str(), nullptr, &headers, &body);
    }
    ~RawSide() { curl_easy_cleanup(handle); }
    RawSide(const RawSide&) = delete;
    RawSide& operator=(const RawSide&) = delete;

    bool Request(std::size_t bodySize) {
        headers.clear();
        body.clear();
        long code = 0;
        return curl_easy_perform(handle) == CURLE_OK &&
               curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200 &&
               body.size() == bodySize;
    }
};

// The reference: a new handle per request, its options set each time.
bool FreshRawRequest(const std::string& url, std::size_t bodySize) {
    RawSide fresh(url);
    return fresh.Request(bodySize);
}

template <typename Work>
double Seconds(int requests, Work work) {
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        if (!work()) {
            std::fprintf(stderr, "request %d failed\n", i);
            std::exit(1);
        }
    }
    return Since(start);
}

int Connections(const std::string& countUrl) {
    if (countUrl.empty()) return -1;
    CURL* handle = curl_easy_init();
    std::string body;
    curl_easy_setopt(handle, CURLOPT_URL, countUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    return std::atoi(body.c_str());
}

// The body's size, from one raw request (the benchmark then checks every
// answer has it).
std::size_t BodySize(const std::string& url) {
    RawSide probe(url);
    probe.Request(0);
    return probe.body.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sync_get_bench URL [REQUESTS] [ROUNDS] [CONNECTION-COUNT-URL]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string countUrl = argc > 4 ? argv[4] : "";
    const bool https = url.rfind("https:", 0) == 0;

    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    const std::size_t bodySize = BodySize(url);
    if (bodySize == 0) {
        std::fprintf(stderr, "no body from %s\n", url.c_str());
        return 1;
    }

    // The raw handle goes before curl_global_cleanup (Schannel's state
    // with it).
    auto raw = std::make_unique<RawSide>(url);
    // One request of each first: both sides open their connection (and the
    // library its handle) before the first measured round.
    if (!LibraryRequest(url, bodySize) || !raw->Request(bodySize)) {
        std::fprintf(stderr, "the first request failed\n");
        return 1;
    }
    std::vector<double> library, reused;
    std::vector<int> opened;
    AlternateRounds(
        rounds,
        [&] {
            const int before = Connections(countUrl);
            const double seconds = Seconds(requests, [&] { return LibraryRequest(url, bodySize); });
            opened.push_back(Connections(countUrl) - before);
            return seconds;
        },
        [&] { return Seconds(requests, [&] { return raw->Request(bodySize); }); }, &library, &reused);

    const bool skipFresh = std::getenv("ZOP_BENCH_SKIP_FRESH") != nullptr;
    std::vector<double> fresh;
    if (!skipFresh)
        for (int round = 0; round < rounds; ++round)
            fresh.push_back(Seconds(requests, [&] { return FreshRawRequest(url, bodySize); }));

    const double lm = Median(library), rm = Median(reused);
    std::printf("%d sequential GETs of %s (%zu bytes), median of %d alternating rounds\n", requests, url.c_str(),
                bodySize, rounds);
    std::printf("  zopSyncGet + accessors + zopFreeHttp:     %8.3f s  %8.0f req/s\n", lm, requests / lm);
    std::printf("  raw libcurl, one handle, options once:    %8.3f s  %8.0f req/s\n", rm, requests / rm);
    if (!skipFresh)
        std::printf("  raw libcurl, fresh handle (reference):    %8.3f s  %8.0f req/s\n", Median(fresh),
                    requests / Median(fresh));
    std::printf("ratio library/raw (one handle) throughput: %.3f (goal >= 0.97)\n", rm / lm);
    if (!countUrl.empty()) {
        std::printf("connections the library opened per round of %d:", requests);
        for (int count : opened) std::printf(" %d", count);
        std::printf(" (goal: at most 2, then none)\n");
    }
    PrintRow(https ? "sequential GETs HTTPS" : "sequential GETs HTTP", rm / lm,
             "one raw easy handle, options set once, no share (" + std::to_string(requests) + " GETs x " +
                 std::to_string(rounds) + " rounds)");
    raw.reset();
    zopHttpShutdown();
    curl_global_cleanup();
    return 0;
}
