#include "headers/ResponseHeaders.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Http {
namespace Base {

namespace {

bool IsWhite(char c) { return c == '\t' || c == '\r' || c == '\n' || c == ' '; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
int Upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

// The code of a status line read as "%s %d", or 0 (also for a number that
// does not fit an int).
int StatusCodeOfLine(const std::string& line) {
    char word[256];
    int wordEnd = 0;
    if (std::sscanf(line.c_str(), "%255s%n", word, &wordEnd) != 1) return 0;
    // The number as %d reads it, but one that does not fit an int is none:
    // %d leaves that undefined, and C libraries wrap it into any code, 200 too.
    const char* number = line.c_str() + wordEnd;
    char* numberEnd = nullptr;
    errno = 0;
    long long code = std::strtoll(number, &numberEnd, 10);
    if (numberEnd == number || errno == ERANGE || code < INT_MIN || code > INT_MAX) return 0;
    return static_cast<int>(code);
}

}  // namespace

const char* StartsWithNoCase(const char* text, std::size_t length, const char* prefix) {
    while (*prefix != '\0' && length > 0) {
        if (Upper(*text) != Upper(*prefix)) return nullptr;
        ++text;
        ++prefix;
        --length;
    }
    // A match needs the whole prefix and at least one character after it.
    if (*prefix != '\0' || length == 0) return nullptr;
    return text;
}

const char* SkipWhitespace(const char* text) {
    while (*text != '\0' && IsWhite(*text)) ++text;
    return *text != '\0' ? text : nullptr;
}

bool IsStatusLine(const std::string& line) { return StartsWithNoCase(line.c_str(), line.size(), "HTTP/") != nullptr; }

bool IsHeaderLine(const std::string& line) { return !line.empty() && !IsStatusLine(line); }

void AddHeaderLine(const std::string& line, HeaderLines& lines) {
    if (StartsWithNoCase(line.c_str(), line.size(), "Set-Cookie:") != nullptr) return;
    if (IsStatusLine(line)) lines.clear();
    lines.push_back(line);
}

void ParseHeaders(const char* text, HeaderLines& lines, std::vector<int>* statusCodes) {
    if (text == nullptr) return;
    ParseHeaders(text, std::strlen(text), lines, statusCodes);
}

void ParseHeaders(const char* text, std::size_t length, HeaderLines& lines, std::vector<int>* statusCodes) {
    if (text == nullptr) return;
    const char* end = text + length;
    const char* position = text;
    for (;;) {
        const char* lineEnd = position;
        while (lineEnd < end && !IsLineEnd(*lineEnd)) ++lineEnd;
        const std::string line(position, lineEnd);
        if (statusCodes != nullptr && IsStatusLine(line)) statusCodes->push_back(StatusCodeOfLine(line));
        AddHeaderLine(line, lines);
        if (lineEnd == end) return;
        while (lineEnd < end && IsLineEnd(*lineEnd)) ++lineEnd;
        if (lineEnd == end) return;
        position = lineEnd;
    }
}

const char* FindHeader(const HeaderLines& lines, const char* name) {
    for (const std::string& line : lines) {
        const char* v = SkipWhitespace(line.c_str());
        if (v == nullptr) continue;
        v = StartsWithNoCase(v, std::strlen(v), name);
        if (v == nullptr) continue;
        v = SkipWhitespace(v);
        if (v == nullptr) continue;
        v = StartsWithNoCase(v, std::strlen(v), ":");
        if (v == nullptr) continue;
        return SkipWhitespace(v);
    }
    return nullptr;
}

int StatusCodeFromHeaders(const HeaderLines& lines) { return lines.empty() ? 0 : StatusCodeOfLine(lines.front()); }

}  // namespace Base
}  // namespace Http
