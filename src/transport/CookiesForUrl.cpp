#include "transport/CookiesForUrl.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "headers/CLocaleChars.h"

namespace Transport {

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (CLower(a[i]) != CLower(b[i])) return false;
    return true;
}

// host ends with domain, at a label boundary.
bool TailMatches(const std::string& domain, const std::string& host) {
    if (host.size() < domain.size()) return false;
    if (!EqualNoCase(domain, host.substr(host.size() - domain.size()))) return false;
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

bool IsIpAddress(const std::string& host) {
    if (host.find(':') != std::string::npos) return true;
    if (host.empty()) return false;
    for (char c : host)
        if ((c < '0' || c > '9') && c != '.') return false;
    return true;
}

// A cookie's path as libcurl matches it: quotes taken off, a leading "/"
// required (else "/"), a trailing "/" dropped.
std::string MatchingPath(std::string path) {
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (path.empty() || path[0] != '/') return "/";
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool PathMatches(const std::string& cookiePath, std::string requestPath) {
    if (cookiePath == "/") return true;
    const std::size_t query = requestPath.find('?');
    if (query != std::string::npos) requestPath.resize(query);
    if (requestPath.empty() || requestPath[0] != '/') requestPath = "/";
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return requestPath.size() == cookiePath.size() || requestPath[cookiePath.size()] == '/';
}

// The fields of one line of libcurl's Netscape cookie list, split at tabs.
std::vector<std::string> Fields(const char* line) {
    std::vector<std::string> fields;
    const char* start = line;
    for (const char* at = line;; ++at) {
        if (*at == '\t' || *at == '\0') {
            fields.emplace_back(start, static_cast<std::size_t>(at - start));
            if (*at == '\0') break;
            start = at + 1;
        }
    }
    return fields;
}

struct UrlParts {
    std::string scheme, host, path;
};

bool ReadUrl(const char* url, UrlParts* parts) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return false;
    bool read = curl_url_set(handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK;
    const CURLUPart names[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PATH};
    std::string* values[] = {&parts->scheme, &parts->host, &parts->path};
    for (int i = 0; i < 3 && read; ++i) {
        char* value = nullptr;
        read = curl_url_get(handle, names[i], &value, 0) == CURLUE_OK && value != nullptr;
        if (read) *values[i] = value;
        curl_free(value);
    }
    curl_url_cleanup(handle);
    // libcurl matches an IPv6 address without its brackets.
    std::string& host = parts->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return read;
}

}  // namespace

bool CookiesForUrl(CURL* handle, const char* url, std::vector<std::string>* pairs) {
    pairs->clear();
    UrlParts parts;
    if (handle == nullptr || url == nullptr || !ReadUrl(url, &parts)) return false;
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return false;
    const bool secureContext = EqualNoCase(parts.scheme, "https") || EqualNoCase(parts.host, "localhost") ||
                               parts.host == "127.0.0.1" || parts.host == "::1";
    const bool ipHost = IsIpAddress(parts.host);
    const long long now = static_cast<long long>(std::time(nullptr));
    bool complete = true;
    try {
        for (curl_slist* line = cookies; line != nullptr; line = line->next) {
            const char* text = line->data;
            if (text == nullptr) continue;
            if (std::strncmp(text, "#HttpOnly_", 10) == 0) text += 10;
            std::vector<std::string> fields = Fields(text);
            // domain, tailmatch, path, secure, expires, name, value
            if (fields.size() < 7) continue;
            std::string domain = fields[0];
            if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
            const bool tailmatch = fields[1] == "TRUE";
            const bool secure = fields[3] == "TRUE";
            const long long expires = std::strtoll(fields[4].c_str(), nullptr, 10);
            if (expires != 0 && expires < now) continue;
            if (secure && !secureContext) continue;
            const bool domainMatches = domain.empty() || (tailmatch && !ipHost && TailMatches(domain, parts.host)) ||
                                       ((!tailmatch || ipHost) && EqualNoCase(domain, parts.host));
            if (!domainMatches || !PathMatches(MatchingPath(fields[2]), parts.path)) continue;
            pairs->push_back(fields[5] + "=" + fields[6]);
        }
    } catch (...) {
        complete = false;
    }
    curl_slist_free_all(cookies);
    return complete;
}

}  // namespace Transport
