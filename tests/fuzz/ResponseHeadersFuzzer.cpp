// The response header parser and the lookups over its lines, on fuzzed header
// text and names. The input is a name, a NUL and the header text (which may
// hold further NULs); an input without a NUL is header text alone. Besides the
// fuzzed name, the names the library itself looks up are tried.
//
// Checked: stored lines hold no line end, only the first may be empty or a
// status line, cookie lines are gone, each stored line is followed by a NUL; parsing is the same from a pointer and
// a length as from the text up to its first NUL; the lines re-joined parse to
// the same lines; parsing into a filled list keeps the list unless a status
// line came; FindHeader agrees with a plain reading of its rule; the header
// lines a host enumerates are every stored line but a leading status line;
// the status code is the one sscanf and strtoll read.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "headers/ResponseHeaders.h"

namespace {

using Http::Base::HeaderLines;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text starts with prefix, ASCII letter case ignored, with more text after it.
bool HasPrefix(const std::string& text, const std::string& prefix) {
    if (text.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    return true;
}

bool IsStatusLine(const std::string& line) { return HasPrefix(line, "HTTP/"); }

HeaderLines Parse(const std::string& text) {
    HeaderLines lines;
    Http::Base::ParseHeaders(text.data(), text.size(), lines);
    return lines;
}

void CheckLines(const HeaderLines& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].data()[lines[i].size()] != '\0') std::abort();
        const std::string line(lines[i]);
        if (line.find_first_of("\r\n") != std::string::npos) std::abort();
        if (HasPrefix(line, "Set-Cookie:")) std::abort();
        if (i > 0 && (line.empty() || IsStatusLine(line))) std::abort();
    }
}

// The value of the first line that is, after white space, the name, optional
// white space and a colon with text after it; when that text is all white
// space, null (a line "Name:" with nothing after the colon is passed over).
// Lines are read as C strings, up to a NUL.
const char* ExpectedValue(const HeaderLines& lines, const std::string& name) {
    for (std::string_view stored : lines) {
        const std::string line(stored.substr(0, stored.find('\0')));
        std::size_t at = 0;
        while (at < line.size() && IsWhite(line[at])) ++at;
        if (!HasPrefix(line.substr(at), name)) continue;
        at += name.size();
        while (at < line.size() && IsWhite(line[at])) ++at;
        if (at == line.size() || line[at] != ':') continue;
        ++at;
        if (at == line.size()) continue;
        while (at < line.size() && IsWhite(line[at])) ++at;
        return at < line.size() ? stored.data() + at : nullptr;
    }
    return nullptr;
}

// The status code as the library once read it: "%255s%n", then strtoll, and
// 0 for a number outside an int.
int ReferenceStatusCode(std::string_view stored) {
    const std::string line(stored);
    char word[256];
    int wordEnd = 0;
    if (std::sscanf(line.c_str(), "%255s%n", word, &wordEnd) != 1) return 0;
    const char* number = line.c_str() + wordEnd;
    char* numberEnd = nullptr;
    errno = 0;
    long long code = std::strtoll(number, &numberEnd, 10);
    if (numberEnd == number || errno == ERANGE || code < INT_MIN || code > INT_MAX) return 0;
    return static_cast<int>(code);
}

void CheckLookup(const HeaderLines& lines, const std::string& name) {
    if (Http::Base::FindHeader(lines, name.c_str()) != ExpectedValue(lines, name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string name = nul == std::string::npos ? "" : input.substr(0, nul);
    const std::string text = nul == std::string::npos ? input : input.substr(nul + 1);

    const HeaderLines lines = Parse(text);
    CheckLines(lines);
    if (text.find_first_not_of("\r\n") == std::string::npos && lines != HeaderLines{""}) std::abort();

    HeaderLines fromText;
    Http::Base::ParseHeaders(text.c_str(), fromText);
    if (fromText != Parse(text.substr(0, text.find('\0')))) std::abort();

    std::string joined;
    for (std::string_view line : lines) joined.append(line.data(), line.size()).append("\r\n");
    if (!lines.empty() && Parse(joined) != lines) std::abort();

    HeaderLines appended{"X-Earlier: 1"};
    Http::Base::ParseHeaders(text.data(), text.size(), appended);
    std::vector<std::string_view> expected(lines.begin(), lines.end());
    if (lines.empty() || !IsStatusLine(std::string(lines.front()))) expected.insert(expected.begin(), "X-Earlier: 1");
    if (!std::equal(appended.begin(), appended.end(), expected.begin(), expected.end())) std::abort();
    // A copy holds the same lines in a buffer of its own.
    const HeaderLines copy = lines;
    if (copy != lines || (!lines.empty() && copy.front().data() == lines.front().data())) std::abort();

    if (nul != std::string::npos) CheckLookup(lines, name);
    for (const char* known : {"Last-Modified", "ETag", "Cache-Control", "Date", "Expires", "Content-Type"})
        CheckLookup(lines, known);

    // zopGetHttpHeaderCount and zopGetHttpHeaderLine show every line but a
    // leading status line or empty line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool hidden = i == 0 && (lines[i].empty() || IsStatusLine(std::string(lines[i])));
        if (Http::Base::IsHeaderLine(lines[i]) == hidden) std::abort();
    }

    // The status code is the number written after the first word, never a
    // number wrapped into range; "HTTP/1.1 204 ..." reads 204.
    const int code = Http::Base::StatusCodeFromHeaders(lines);
    if (code != (lines.empty() ? 0 : ReferenceStatusCode(lines.front()))) std::abort();
    if (!lines.empty()) {
        const std::string first(lines.front());
        if (code != 0 && first.find(std::to_string(code).substr(code < 0 ? 1 : 0)) == std::string::npos) std::abort();
        std::size_t digitsEnd = first.find_first_not_of("0123456789", 9);
        if (first.compare(0, 9, "HTTP/1.1 ") == 0 && (digitsEnd == 12 || (digitsEnd == std::string::npos && first.size() == 12)) &&
            (first.size() == 12 || first[12] == ' ') && code != std::stoi(first.substr(9, 3)))
            std::abort();
    }
    return 0;
}
