// Synchronous request overhead: sequential GETs of a small body on loopback,
// through the exports (zopSyncGet, the accessors, zopFreeHttp) and through
// raw libcurl doing the same work with the library's options (share with DNS
// and cookies under a lock, redirects, 15 s connect limit, header and body
// callbacks into memory): one reused easy handle (the goal: the library
// >= 0.9 of it, over HTTP and HTTPS), and a fresh handle per request for
// reference. With the test server's connection-count URL, also how many
// connections the library's round opened (goal: at most 2).
//
//   sync_get_bench URL [REQUESTS] [ROUNDS] [CONNECTION-COUNT-URL]
// Rounds alternate between the variants; each variant's best round counts.
// ZOP_BENCH_SKIP_FRESH=1 leaves out the fresh-handle variant (over HTTPS it
// makes a full handshake per request and takes minutes).
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "zophttp.h"

namespace {

using namespace bench;

bool LibraryRequest(const std::string& url) {
    ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
    bool ok = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 200 && zopGetHttpBodyLen(response) == 100 &&
              zopGetHttpBody(response) != nullptr && zopGetHttpHeader(response, "Content-Length") != nullptr;
    zopFreeHttp(response);
    return ok;
}

bool RawRequest(CURL* handle, CURLSH* share, const std::string& url) {
    std::string headers, body;
    if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    long code = 0;
    bool ok = curl_easy_perform(handle) == CURLE_OK &&
              curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200 &&
              body.size() == 100;
    return ok;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sync_get_bench URL [REQUESTS] [ROUNDS]\n");
        return 2;
    }
    std::string url = argv[1];
    int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::string countUrl = argc > 4 ? argv[4] : "";

    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    CURLSH* share = LockedShare();

    const bool skipFresh = std::getenv("ZOP_BENCH_SKIP_FRESH") != nullptr;
    double library = 1e9, fresh = 1e9, reused = 1e9;
    CURL* kept = curl_easy_init();
    int opened = 0;
    for (int round = 0; round < rounds; ++round) {
        int before = Connections(countUrl);
        library = std::min(library, Seconds(requests, [&] { return LibraryRequest(url); }));
        opened = std::max(opened, Connections(countUrl) - before);
        if (!skipFresh)
            fresh = std::min(fresh, Seconds(requests, [&] {
                             CURL* handle = curl_easy_init();
                             bool ok = RawRequest(handle, share, url);
                             curl_easy_setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
                             curl_easy_cleanup(handle);
                             return ok;
                         }));
        reused = std::min(reused, Seconds(requests, [&] { return RawRequest(kept, share, url); }));
    }
    curl_easy_cleanup(kept);

    std::printf("%d sequential GETs of %s, best of %d rounds\n", requests, url.c_str(), rounds);
    std::printf("  zopSyncGet + accessors + zopFreeHttp: %8.3f s  %8.0f req/s\n", library, requests / library);
    if (!skipFresh)
        std::printf("  raw libcurl, fresh easy handle:       %8.3f s  %8.0f req/s\n", fresh, requests / fresh);
    std::printf("  raw libcurl, one reused easy handle:  %8.3f s  %8.0f req/s\n", reused, requests / reused);
    std::printf("ratio library/raw (reused handle) throughput: %.3f (goal >= 0.9)\n", reused / library);
    if (!countUrl.empty())
        std::printf("connections the library opened in a round of %d: %d (goal <= 2)\n", requests, opened);
    return 0;
}
