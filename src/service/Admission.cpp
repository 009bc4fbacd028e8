#include "service/Admission.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Http {
namespace Base {

std::uint32_t Admission::RunningTo(const std::string& origin) const {
    for (const auto& counted : origins)
        if (counted.first == origin) return counted.second;
    return 0;
}

bool Admission::Started(const std::string& origin) {
    for (auto& counted : origins)
        if (counted.first == origin) {
            ++counted.second;
            ++running;
            return true;
        }
    try {
        origins.emplace_back(origin, 1u);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++running;
    return true;
}

void Admission::Ended(const std::string& origin) {
    auto found = std::find_if(origins.begin(), origins.end(),
                              [&origin](const std::pair<std::string, std::uint32_t>& c) { return c.first == origin; });
    if (found == origins.end()) return;
    if (running > 0) --running;
    // The last unit of an origin takes its entry with it (moved over by the
    // last one: nothing is allocated), so the list holds only running ones.
    if (--found->second == 0) {
        if (found != origins.end() - 1) *found = std::move(origins.back());
        origins.pop_back();
    }
}

std::string Admission::OriginOf(const std::string& url) {
    std::string origin;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        try {
            origin.append(scheme).append("://").append(host).append(":").append(port);
            // Host names are compared without regard to case (libcurl keeps
            // the URL's own).
            const std::size_t hostStart = std::strlen(scheme) + 3;
            for (std::size_t i = hostStart; i < hostStart + std::strlen(host); ++i)
                if (origin[i] >= 'A' && origin[i] <= 'Z') origin[i] = static_cast<char>(origin[i] - 'A' + 'a');
        } catch (...) {
            origin.clear();
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    // A URL libcurl cannot read stands for itself: it fails at once anyway.
    if (origin.empty()) {
        try {
            origin = url;
        } catch (...) {
        }
    }
    return origin;
}

}  // namespace Base
}  // namespace Http
