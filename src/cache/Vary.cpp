/*
 * Turns header lines into stable text and digests by which stored answers can be matched to
 * requests. VaryNames reduces the response's Vary lines to one sorted list, and VaryDigest looks
 * up each of those names in the request lines through ValueOf and hashes what it finds.
 * CookieDigest uses the same lookup for the Cookie lines alone. ValueOf lowers only the line's
 * name, so the name passed to it must already be in lower case, as VaryNames leaves it.
 */
#include "cache/Vary.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "headers/CLocaleChars.h"
#include "cache/Sha256.h"

namespace CacheVary {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = CLower(c);
    return text;
}

std::string Trim(const std::string& text) {
    std::size_t start = 0, end = text.size();
    while (start < end && IsCSpace(text[start])) ++start;
    while (end > start && IsCSpace(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// The value a request line gives name: "Name: value", or "Name;" for an
// empty one (a libcurl header line "Name:" with nothing after it removes the
// header instead, so it gives none).
std::optional<std::string> ValueOf(const std::string& line, const std::string& name) {
    // Whichever separator comes first decides the form, so "X-A: b;c" splits at the colon and
    // keeps "b;c" as its value.
    std::size_t separator = line.find_first_of(":;");
    if (separator == std::string::npos || Lower(Trim(line.substr(0, separator))) != name) return std::nullopt;
    std::string value = Trim(line.substr(separator + 1));
    // Only a bare "Name;" stands for an empty value; with text after the semicolon the line gives
    // none.
    if (line[separator] == ';') return value.empty() ? std::optional<std::string>(std::string()) : std::nullopt;
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> VaryNames(const Http::Base::HeaderLines& responseLines) {
    std::vector<std::string> names;
    for (std::string_view line : responseLines) {
        const char* value = Http::Base::StartsWithNoCase(line.data(), line.size(), "Vary:");
        if (value == nullptr) continue;
        std::string list = value;
        for (std::size_t start = 0; start <= list.size();) {
            std::size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            std::string name = Lower(Trim(list.substr(start, comma - start)));
            start = comma + 1;
            if (name.empty()) continue;
            // One such name refuses the whole answer, whatever names were gathered before it.
            if (name == "*" || name == "authorization" || name == "cookie") return std::nullopt;
            names.push_back(name);
        }
    }
    // Sorting puts duplicates side by side for unique and makes the order sent irrelevant: "B, a"
    // and "a, b, A" both become "a,b".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

std::string VaryDigest(const std::string& names, const std::vector<std::string>& requestLines) {
    if (names.empty()) return std::string();
    std::string values;
    for (std::size_t start = 0; start <= names.size();) {
        std::size_t comma = names.find(',', start);
        if (comma == std::string::npos) comma = names.size();
        const std::string name = names.substr(start, comma - start);
        start = comma + 1;
        std::optional<std::string> value;
        for (const std::string& line : requestLines)
            if ((value = ValueOf(line, name))) break;
        // Each value with its length, so no two lists of values read alike.
        values += name + '\n' + (value ? std::to_string(value->size()) + ':' + *value : std::string("-")) + '\n';
    }
    // For the name "accept" the hashed text is "accept\n2:en\n" with the value "en",
    // "accept\n0:\n" with an empty value and "accept\n-\n" with none, so the last two stay apart.
    return Sha256Hex(values);
}

std::string CookieDigest(const std::vector<std::string>& requestLines) {
    std::vector<std::string> pairs;
    for (const std::string& line : requestLines) {
        // Every Cookie line counts here, whereas VaryDigest stops at the first line that gives a
        // value.
        std::optional<std::string> value = ValueOf(line, "cookie");
        if (!value) continue;
        for (std::size_t start = 0; start <= value->size();) {
            std::size_t semicolon = value->find(';', start);
            if (semicolon == std::string::npos) semicolon = value->size();
            std::string pair = Trim(value->substr(start, semicolon - start));
            start = semicolon + 1;
            if (!pair.empty()) pairs.push_back(pair);
        }
    }
    if (pairs.empty()) return std::string();
    // The order of the cookies does not matter: "b=2; a=1" and "a=1; b=2" both hash
    // "cookies\n3:a=1\n3:b=2\n". Repeated pairs are kept, so sending one twice gives another
    // digest.
    std::sort(pairs.begin(), pairs.end());
    std::string all = "cookies\n";
    // Each pair with its length, so no two lists read alike.
    for (const std::string& pair : pairs) all += std::to_string(pair.size()) + ':' + pair + '\n';
    return Sha256Hex(all);
}

}  // namespace CacheVary
