// The user-space instructions of one synchronous request, counted by
// callgrind: sequential GETs of a small body, either through the library
// (zopSyncGet, the accessors, zopFreeHttp) or through raw libcurl with one
// reused easy handle and the library's options (as sync_get_bench's raw
// side). Only the measured requests are counted, after a warm-up that opens
// the connection:
//
//   valgrind --tool=callgrind --toggle-collect=MeasuredLibraryRequests
//       request_cost_bench library URL [REQUESTS]
//   valgrind --tool=callgrind --toggle-collect=MeasuredRawRequests
//       request_cost_bench raw URL [REQUESTS]
// (each on one line)
// The instructions per request are the total callgrind reports divided by
// REQUESTS (default 500). Without callgrind the program only runs them.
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

CURL* kept = nullptr;
CURLSH* share = nullptr;

bool RawRequest(const char* url) {
    std::string headers, body;
    curl_easy_setopt(kept, CURLOPT_SHARE, share);
    curl_easy_setopt(kept, CURLOPT_URL, url);
    curl_easy_setopt(kept, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(kept, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(kept, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(kept, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(kept, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(kept, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(kept, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(kept, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(kept, CURLOPT_WRITEDATA, &body);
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

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "library") != 0 && std::strcmp(argv[1], "raw") != 0)) {
        std::fprintf(stderr, "usage: request_cost_bench library|raw URL [REQUESTS]\n");
        return 2;
    }
    const bool library = std::strcmp(argv[1], "library") == 0;
    const char* url = argv[2];
    const int requests = argc > 3 ? std::atoi(argv[3]) : 500;
    const int warmUp = 20;

    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    share = LockedShare();
    kept = curl_easy_init();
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
    curl_share_cleanup(share);
    zopHttpShutdown();
    return 0;
}
