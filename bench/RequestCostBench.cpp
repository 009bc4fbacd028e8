// The user-space instructions of one synchronous request, counted by
// callgrind: sequential GETs of a small body, either through the library
// (zopSyncGet, the accessors, zopFreeHttp) or through raw libcurl at its
// best: one reused easy handle with the library's defaults set once before
// the requests, no share handle, no lock, header and body bytes collected
// into strings emptied per request. Only the measured requests are counted,
// after a warm-up that opens the connection:
//
//   valgrind --tool=callgrind --toggle-collect=MeasuredLibraryRequests
//       request_cost_bench library URL [REQUESTS]
//   valgrind --tool=callgrind --toggle-collect=MeasuredRawRequests
//       request_cost_bench raw URL [REQUESTS]
// (each on one line)
// The instructions per request are the total callgrind reports divided by
// REQUESTS (default 500). Without callgrind the program only runs them.
//
// The row "instructions/sync request" (raw / library) needs both counts,
// which callgrind prints only as each run ends, so a third call makes it
// from the two "Collected" totals:
//   request_cost_bench row LIBRARY-TOTAL RAW-TOTAL [REQUESTS]
// ZOP_BENCH_CA_FILE=PATH: both sides trust that PEM file alone (the
// library through zopHttpSetCaBundle, the raw handle through CURLOPT_CAINFO
// with CURLOPT_CAPATH cleared), for an HTTPS URL.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchSupport.h"
#include "zophttp.h"

namespace {

using namespace bench;

bool LibraryRequest(const char* url) {
    ResponseHandle response = zopSyncGet(url, nullptr);
    bool ok = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 200 && zopGetHttpBody(response) != nullptr &&
              zopGetHttpHeader(response, "Content-Length") != nullptr;
    zopFreeHttp(response);
    return ok;
}

// The raw peer at its best: one easy handle whose options are set once,
// before the measured requests (ConfigureRaw), no share handle and no lock
// (a single-threaded client needs neither), and the header and body bytes
// collected into two strings that are emptied, not reallocated, per request.
CURL* kept = nullptr;
std::string rawHeaders, rawBody;

void ConfigureRaw(const char* url) {
    SetRawOptions(kept, url, std::getenv("ZOP_BENCH_CA_FILE"), &rawHeaders, &rawBody);
}

bool RawRequest(const char*) {
    rawHeaders.clear();
    rawBody.clear();
    long code = 0;
    return curl_easy_perform(kept) == CURLE_OK &&
           curl_easy_getinfo(kept, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
}

void Fail(int i) {
    std::fprintf(stderr, "request %d failed\n", i);
    std::exit(1);
}

}  // namespace

// Named for callgrind's --toggle-collect; kept out of line.
extern "C" __attribute__((noinline)) void MeasuredLibraryRequests(const char* url, int requests) {
    for (int i = 0; i < requests; ++i)
        if (!LibraryRequest(url)) Fail(i);
}

extern "C" __attribute__((noinline)) void MeasuredRawRequests(const char* url, int requests) {
    for (int i = 0; i < requests; ++i)
        if (!RawRequest(url)) Fail(i);
}

// The row from the two callgrind totals (same number of requests).
int PrintCostRow(const char* libraryTotal, const char* rawTotal, int requests) {
    const double library = std::strtod(libraryTotal, nullptr);
    const double raw = std::strtod(rawTotal, nullptr);
    if (library <= 0 || raw <= 0 || requests <= 0) {
        std::fprintf(stderr, "row: two positive totals needed\n");
        return 2;
    }
    std::printf("instructions per synchronous request: library %.0f, raw %.0f, library/raw %.3f (goal <= 1.05)\n",
                library / requests, raw / requests, library / raw);
    PrintRow("instructions/sync request", raw / library,
             "a reused raw handle, options set once, no share or lock (callgrind)");
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "row") == 0)
        return PrintCostRow(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 500);
    if (argc < 3 || (std::strcmp(argv[1], "library") != 0 && std::strcmp(argv[1], "raw") != 0)) {
        std::fprintf(stderr, "usage: request_cost_bench library|raw URL [REQUESTS]\n"
                             "       request_cost_bench row LIBRARY-TOTAL RAW-TOTAL [REQUESTS]\n");
        return 2;
    }
    const bool library = std::strcmp(argv[1], "library") == 0;
    const char* url = argv[2];
    const int requests = argc > 3 ? std::atoi(argv[3]) : 500;
    const int warmUp = 20;

    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    kept = curl_easy_init();
    ConfigureRaw(url);
    if (const char* caFile = std::getenv("ZOP_BENCH_CA_FILE")) zopHttpSetCaBundle(caFile);
    if (library) {
        for (int i = 0; i < warmUp; ++i)
            if (!LibraryRequest(url)) Fail(i);
        MeasuredLibraryRequests(url, requests);
    } else {
        for (int i = 0; i < warmUp; ++i)
            if (!RawRequest(url)) Fail(i);
        MeasuredRawRequests(url, requests);
    }
    std::printf("%s: %d requests of %s measured\n", argv[1], requests, url);
    curl_easy_cleanup(kept);
    zopHttpShutdown();
    return 0;
}
