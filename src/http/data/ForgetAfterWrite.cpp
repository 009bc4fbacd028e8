#include "http/data/ForgetAfterWrite.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "cache/CacheDatabase.h"
#include "headers/ResponseHeaders.h"
#include "http/base/HttpResponse.h"

namespace Http {
namespace Data {

namespace {

bool IsNonError(int status) { return status >= 200 && status < 400; }

// A URL as libcurl's parser reads it.
class ParsedUrl {
public:
    ParsedUrl() : handle(curl_url()) {}
    ~ParsedUrl() { curl_url_cleanup(handle); }
    ParsedUrl(const ParsedUrl&) = delete;
    ParsedUrl& operator=(const ParsedUrl&) = delete;

    // Reads an absolute URL; false when it is none. guessScheme: one without
    // a scheme is read as libcurl reads it for a transfer (the host's URLs).
    bool Read(const std::string& text, bool guessScheme = true) {
        const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | (guessScheme ? CURLU_GUESS_SCHEME : 0u);
        return handle != nullptr && curl_url_set(handle, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK;
    }
    // Reads a reference, relative or absolute, against the URL read before.
    bool Resolve(const std::string& reference) {
        return handle != nullptr &&
               curl_url_set(handle, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    // The URL without its fragment (which no request carries).
    std::optional<std::string> Text() {
        if (handle == nullptr) return std::nullopt;
        curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
        return Part(CURLUPART_URL, 0);
    }
    // Scheme, host and port (the scheme's own when none is written), the
    // first two in lower case; empty when the URL has no host.
    std::string Origin() {
        std::optional<std::string> scheme = Part(CURLUPART_SCHEME, 0);
        std::optional<std::string> host = Part(CURLUPART_HOST, 0);
        std::optional<std::string> port = Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (!scheme || !host || host->empty()) return std::string();
        std::string origin = *scheme + "://" + *host + ":" + port.value_or(std::string());
        std::transform(origin.begin(), origin.end(), origin.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return origin;
    }

private:
    std::optional<std::string> Part(CURLUPart part, unsigned int flags) {
        char* text = nullptr;
        if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::optional<std::string> copy;
        try {
            copy = std::string(text);
        } catch (...) {
            curl_free(text);
            throw;
        }
        curl_free(text);
        return copy;
    }

    CURLU* handle;
};

std::string OriginOf(const std::string& url) {
    ParsedUrl parsed;
    return parsed.Read(url) ? parsed.Origin() : std::string();
}

void AddOnce(std::vector<std::string>& urls, const std::string& url) {
    if (!url.empty() && std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
}

// The value of a header line without the white space around it.
std::string Trimmed(const char* value) {
    std::string text(value);
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

std::vector<std::string> UrlsMadeStale(const std::string& url, const std::string& effectiveUrl,
                                       const std::vector<int>& statusCodes, const Base::HeaderLines& lastLines) {
    std::vector<std::string> urls;
    if (std::none_of(statusCodes.begin(), statusCodes.end(), IsNonError)) return urls;
    AddOnce(urls, url);
    if (!IsNonError(statusCodes.back())) return urls;
    // A URL that cannot be read has no origin to compare: only its own text
    // goes. A last answer from another origin (a redirect led there) has no
    // say over this one's entries, nor over its own origin's.
    const std::string origin = OriginOf(url);
    if (origin.empty() || OriginOf(effectiveUrl) != origin) return urls;
    AddOnce(urls, effectiveUrl);
    for (const char* name : {"Location", "Content-Location"}) {
        const char* value = Base::FindHeader(lastLines, name);
        if (value == nullptr) continue;
        const std::string reference = Trimmed(value);
        if (reference.empty()) continue;
        ParsedUrl resolved;
        if (!resolved.Read(effectiveUrl) || !resolved.Resolve(reference) || resolved.Origin() != origin) continue;
        if (std::optional<std::string> text = resolved.Text()) AddOnce(urls, *text);
        // An absolute value is also a key as it stands, spelled as the
        // server spelled it (libcurl's reading may differ in small ways).
        ParsedUrl absolute;
        if (absolute.Read(reference, false) && absolute.Origin() == origin) AddOnce(urls, reference);
    }
    return urls;
}

void ForgetAfterWrite(const Base::HttpResponse& response) {
    if (!response.SendsUnsafeMethod() || !response.HasCompleted()) return;
    CacheDatabase& cache = CacheDatabase::Instance();
    if (!cache.IsEnabled()) return;
    const std::vector<int>& codes = response.GetAnswerCodes();
    try {
        for (const std::string& url :
             UrlsMadeStale(response.GetUrl(), response.GetEffectiveUrl(), codes, response.GetHeaderLines()))
            cache.Forget(url.c_str());
    } catch (...) {
        // Without memory for the list, the URL written to still goes (its
        // text needs no copy).
        if (std::any_of(codes.begin(), codes.end(), IsNonError)) cache.Forget(response.GetUrl().c_str());
    }
}

}  // namespace Data
}  // namespace Http
