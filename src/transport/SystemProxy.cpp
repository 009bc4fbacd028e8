/*
 * Picks the proxy for one URL from the platform's proxy list and bypass list. ChooseSystemProxy
 * takes scheme, host and port out of the URL with libcurl's parser, then asks BypassesProxy, and
 * ProxyForScheme only when no bypass entry matches. Both split their list with Entries and compare
 * against the scheme as given, so the caller must pass it in lower case. Nothing is kept between
 * calls.
 */
#include "transport/SystemProxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <vector>

#include "platform/Platform.h"

namespace Transport {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string text) {
    for (char& c : text) c = Lower(c);
    return text;
}

// The entries of a list, apart by any of the separators, empty ones left out.
std::vector<std::string> Entries(const std::string& list, const char* separators) {
    std::vector<std::string> entries;
    std::string entry;
    for (char c : list) {
        bool separator = false;
        for (const char* s = separators; *s != '\0'; ++s) separator = separator || c == *s;
        if (separator) {
            if (!entry.empty()) entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    // The last entry has no separator after it to push it.
    if (!entry.empty()) entries.push_back(entry);
    return entries;
}

// '*' matches any run of characters; letter case does not count.
bool Matches(const char* pattern, const char* text) {
    // The last '*' seen and where its run ended, to widen it on a mismatch.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern != '\0' && Lower(*pattern) == Lower(*text)) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            // Lets the last '*' take one more character and tries the rest of the pattern again
            // from there. With "*ab" and "aab", 'b' fails on the second 'a'; the star then covers
            // the first 'a' and "ab" matches what is left.
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    // The text is used up, so anything but stars left in the pattern is a mismatch: "ab*" matches
    // "ab", "abc" does not.
    return *pattern == '\0';
}

long DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// A proxy entry's server in libcurl's form: its own scheme kept, http://
// otherwise (a proxy for https URLs is still spoken to in HTTP, CONNECT).
std::string ProxyUrl(const std::string& server, const char* defaultScheme) {
    if (server.find("://") != std::string::npos) return server;
    return std::string(defaultScheme) + server;
}

}  // namespace

std::string ProxyForScheme(const std::string& proxyList, const std::string& scheme) {
    std::string forAll, socks;
    for (const std::string& entry : Entries(proxyList, "; \t\r\n")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            if (forAll.empty()) forAll = entry;
            continue;
        }
        const std::string name = Lowered(entry.substr(0, equals));
        const std::string server = entry.substr(equals + 1);
        if (server.empty()) continue;
        if (name == scheme) return ProxyUrl(server, "http://");
        if (name == "socks" && socks.empty()) socks = server;
    }
    if (!forAll.empty()) return ProxyUrl(forAll, "http://");
    // Windows speaks SOCKS version 4 to a "socks=" proxy.
    if (!socks.empty()) return ProxyUrl(socks, "socks4://");
    return std::string();
}

bool BypassesProxy(const std::string& bypassList, const std::string& scheme, const std::string& host, long port) {
    // An empty host would otherwise match "*" and "<local>".
    if (host.empty()) return false;
    const std::string lowerHost = Lowered(host);
    for (std::string entry : Entries(bypassList, ";, \t\r\n")) {
        if (Lowered(entry) == "<local>") {
            // A plain name of the local network: no dot, and no address.
            if (lowerHost.find('.') == std::string::npos && lowerHost.find(':') == std::string::npos) return true;
            continue;
        }
        const std::size_t schemeEnd = entry.find("://");
        if (schemeEnd != std::string::npos) {
            if (Lowered(entry.substr(0, schemeEnd)) != scheme) continue;
            entry = entry.substr(schemeEnd + 3);
        }
        // A port after the host ("[v6]:port" for an IPv6 address).
        std::string pattern = entry;
        // Stays -1 when the entry names no port or "*", and then fits every port.
        long entryPort = -1;
        const std::size_t close = entry.rfind(']');
        const std::size_t colon = entry.rfind(':');
        // The last colon starts a port only behind the closing bracket or as the sole colon:
        // "[::1]:8080" is split, while "[::1]" and "fe80::1" stay whole.
        if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
            (entry[0] == '[' || entry.find(':') == colon)) {
            const std::string digits = entry.substr(colon + 1);
            pattern = entry.substr(0, colon);
            if (digits != "*") {
                // At most five digits keep std::stol from throwing; an entry with anything else
                // there is passed over whole.
                if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                entryPort = std::stol(digits);
            }
        }
        if (entryPort >= 0 && entryPort != port) continue;
        if (Matches(pattern.c_str(), lowerHost.c_str())) return true;
    }
    return false;
}

SystemProxyChoice ChooseSystemProxy(const std::string& url) {
    SystemProxyChoice choice;
    std::string proxyList, bypassList;
    if (!platform::UserProxyConfiguration(&proxyList, &bypassList)) return choice;
    // The platform has a configuration, so the early returns below mean no proxy, not the
    // environment variables.
    choice.kind = SystemProxyChoice::Direct;
    if (proxyList.empty()) return choice;
    CURLU* parts = curl_url();
    if (parts == nullptr) return choice;
    std::string scheme, host;
    long port = -1;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(parts, CURLUPART_SCHEME, &text, 0) == CURLUE_OK && text != nullptr) scheme = Lowered(text);
        curl_free(text);
        // Cleared so that a failed read cannot lead to freeing the same string twice.
        text = nullptr;
        if (curl_url_get(parts, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) host = text;
        curl_free(text);
        text = nullptr;
        if (curl_url_get(parts, CURLUPART_PORT, &text, 0) == CURLUE_OK && text != nullptr) port = std::atol(text);
        curl_free(text);
    }
    curl_url_cleanup(parts);
    // A URL libcurl cannot read fails its transfer whatever the proxy.
    if (scheme.empty()) return choice;
    if (port < 0) port = DefaultPort(scheme);
    if (BypassesProxy(bypassList, scheme, host, port)) return choice;
    const std::string proxy = ProxyForScheme(proxyList, scheme);
    if (proxy.empty()) return choice;
    choice.kind = SystemProxyChoice::Proxy;
    choice.proxy = proxy;
    return choice;
}

}  // namespace Transport
