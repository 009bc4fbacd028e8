// What the cache benchmarks share besides BenchSupport.h's timing: the test
// server's control routes (through a libcurl handle of their own, not the
// library under test), and a download's status.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "zophttp.h"

namespace cachebench {

using bench::Clock;
using bench::Median;
using bench::Since;

// A GET (or, with a body, a POST with the given lines) to the test server;
// the answer's body.
inline std::string Control(const std::string& url, const std::string* body = nullptr,
                           const std::vector<std::string>& lines = {}) {
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &bench::Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

// The test server's count of the connections it accepted.
inline int Connections(const std::string& base) { return std::atoi(Control(base + "/_connections").c_str()); }

// The status of a download; 0 when it did not complete.
inline int Download(const std::string& url, const std::string& path) {
    ResponseHandle response = zopSyncDownload(url.c_str(), nullptr, path.c_str());
    int status = zopIsSuccess(response) == 1 ? zopGetHttpCode(response) : 0;
    zopFreeHttp(response);
    return status;
}

}  // namespace cachebench
