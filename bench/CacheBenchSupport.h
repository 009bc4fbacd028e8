// What the cache benchmarks share: timing, the test server's control routes
// (through a libcurl handle of their own, not the library under test), and a
// download's status.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "zophttp.h"

namespace cachebench {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline std::size_t Append(char* data, std::size_t size, std::size_t count, void* text) {
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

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
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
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
