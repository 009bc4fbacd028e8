#include "headers/ResponseHeaders.h"

#include <climits>
#include <cstring>
#include <utility>

#include "headers/CLocaleChars.h"

namespace Http {
namespace Base {

namespace {

// Room for the lines of a usual answer, so the list grows once.
constexpr std::size_t kUsualLineCount = 16;
// The longest first word "%255s" reads.
constexpr std::size_t kLongestWord = 255;

bool IsWhite(char c) { return c == '\t' || c == '\r' || c == '\n' || c == ' '; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// StartsWithNoCase on a C string: no length is needed, the NUL ends the text.
const char* TextStartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix)
        if (CLower(*text) != CLower(*prefix)) return nullptr;
    return *text != '\0' ? text : nullptr;
}

// The code of a status line read as "%s %d" reads its C string, or 0 (also
// for a number that does not fit an int): white space, a word of at most 255
// characters, then the number as strtoll reads it. %d leaves a number that
// does not fit undefined, and C libraries wrap it into any code, 200 too.
int StatusCodeOfLine(std::string_view line) {
    // The usual form first, "HTTP/<version> <3 digits>" then the end or a
    // space, which the general reading below gives the same code.
    if (line.size() >= 10 && line[0] != '\0' && !IsCSpace(line[0])) {
        std::size_t at = 1;
        while (at < 16 && at < line.size() && line[at] != '\0' && !IsCSpace(line[at])) ++at;
        if (at + 4 <= line.size() && line[at] == ' ' && IsCDigit(line[at + 1]) && IsCDigit(line[at + 2]) &&
            IsCDigit(line[at + 3]) && (at + 4 == line.size() || line[at + 4] == ' '))
            return (line[at + 1] - '0') * 100 + (line[at + 2] - '0') * 10 + (line[at + 3] - '0');
    }
    const char* at = line.data();
    const char* end = at + line.size();
    if (const void* nul = std::memchr(at, '\0', line.size())) end = static_cast<const char*>(nul);
    while (at < end && IsCSpace(*at)) ++at;
    if (at == end) return 0;
    for (std::size_t taken = 0; at < end && !IsCSpace(*at) && taken < kLongestWord; ++taken) ++at;
    while (at < end && IsCSpace(*at)) ++at;
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-')) negative = *at++ == '-';
    if (at == end || !IsCDigit(*at)) return 0;
    // Digits past the range of an int still belong to the number.
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (; at < end && IsCDigit(*at); ++at)
        if (magnitude <= kLimit) magnitude = magnitude * 10 + (*at - '0');
    if (magnitude > (negative ? kLimit : kLimit - 1)) return 0;
    return static_cast<int>(negative ? -magnitude : magnitude);
}

// The end of the line at position: its first CR or LF, or end. nextLf is the
// first LF at or after an earlier position, or end; it is searched again only
// once position has passed it, so text whose lines end in CR alone is still
// read once.
const char* LineEnd(const char* position, const char* end, const char*& nextLf) {
    if (nextLf < position) {
        const void* lf = std::memchr(position, '\n', static_cast<std::size_t>(end - position));
        nextLf = lf != nullptr ? static_cast<const char*>(lf) : end;
    }
    const void* cr = std::memchr(position, '\r', static_cast<std::size_t>(nextLf - position));
    return cr != nullptr ? static_cast<const char*>(cr) : nextLf;
}

}  // namespace

const char* StartsWithNoCase(const char* text, std::size_t length, const char* prefix) {
    while (*prefix != '\0' && length > 0) {
        if (CLower(*text) != CLower(*prefix)) return nullptr;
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

bool IsStatusLine(std::string_view line) { return StartsWithNoCase(line.data(), line.size(), "HTTP/") != nullptr; }

bool IsHeaderLine(std::string_view line) { return !line.empty() && !IsStatusLine(line); }

void ParseHeaders(const char* text, HeaderLines& lines, std::vector<int>* statusCodes, std::size_t* cookieLines) {
    if (text == nullptr) return;
    ParseHeaders(text, std::strlen(text), lines, statusCodes, cookieLines);
}

namespace {

// The lines of text as ParseHeaders keeps them, gathered into kept (views
// into text); true when a status line was met. With terminate, each line's
// end in text is overwritten with a NUL once the line is read (text must
// then be writable).
bool GatherLines(char* writable, const char* text, std::size_t length, std::vector<std::string_view>& kept,
                 std::vector<int>* statusCodes, std::size_t* cookieLines) {
    kept.reserve(kUsualLineCount);
    bool statusSeen = false;
    const char* const end = text + length;
    const char* position = text;
    const void* firstLf = std::memchr(text, '\n', length);
    const char* nextLf = firstLf != nullptr ? static_cast<const char*>(firstLf) : end;
    for (;;) {
        const char* lineEnd = LineEnd(position, end, nextLf);
        const std::string_view line(position, static_cast<std::size_t>(lineEnd - position));
        // Most lines are told apart by their first letter alone.
        const char first = line.empty() ? '\0' : CLower(line.front());
        if (first == 'h' && IsStatusLine(line)) {
            if (statusCodes != nullptr) statusCodes->push_back(StatusCodeOfLine(line));
            kept.clear();
            statusSeen = true;
            kept.push_back(line);
        } else if (first != 's' || StartsWithNoCase(line.data(), line.size(), "Set-Cookie:") == nullptr) {
            kept.push_back(line);
        } else if (cookieLines != nullptr) {
            ++*cookieLines;
        }
        if (lineEnd == end) break;
        const char* const terminator = lineEnd;
        while (lineEnd < end && IsLineEnd(*lineEnd)) ++lineEnd;
        if (writable != nullptr) writable[terminator - text] = '\0';
        if (lineEnd == end) break;
        position = lineEnd;
    }
    return statusSeen;
}

}  // namespace

void ParseHeaders(const char* text, std::size_t length, HeaderLines& lines, std::vector<int>* statusCodes,
                  std::size_t* cookieLines) {
    if (text == nullptr) return;
    // The kept lines as views into text, until they are copied at the end.
    std::vector<std::string_view> kept;
    const bool statusSeen = GatherLines(nullptr, text, length, kept, statusCodes, cookieLines);
    // Without a status line the text continues the lines already there.
    if (!statusSeen) kept.insert(kept.begin(), lines.begin(), lines.end());
    lines.Assign(std::move(kept));
}

void ParseOwnHeaders(HeaderLines::OwnedText text, std::size_t length, HeaderLines& lines,
                     std::vector<int>* statusCodes, std::size_t* cookieLines) {
    if (!text) return;
    // The line ends are overwritten as the lines are read; the views hold
    // their own lengths, so a text without a status line (which continues
    // the lines already there) is still copied from them correctly.
    std::vector<std::string_view> kept;
    if (!GatherLines(text.get(), text.get(), length, kept, statusCodes, cookieLines)) {
        kept.insert(kept.begin(), lines.begin(), lines.end());
        lines.Assign(std::move(kept));
        return;
    }
    lines.Adopt(std::move(kept), std::move(text));
}

const char* FindHeader(const HeaderLines& lines, const char* name) {
    const std::size_t nameLength = std::strlen(name);
    for (std::string_view line : lines) {
        // The usual line, "Name: value", told at once: the name in any case
        // right at the start, then the colon. Other forms take the general
        // reading below, which gives the same for this one.
        if (nameLength != 0 && line.size() > nameLength && line[nameLength] == ':' && !IsWhite(line[0])) {
            std::size_t i = 0;
            while (i < nameLength && CLower(line[i]) == CLower(name[i])) ++i;
            // No match here is no match below either (the line starts with
            // its name). Nothing after the colon passes the line over; only
            // white space there gives null.
            if (i != nameLength || line.data()[nameLength + 1] == '\0') continue;
            return SkipWhitespace(line.data() + nameLength + 1);
        }
        const char* v = SkipWhitespace(line.data());
        if (v == nullptr || (*name != '\0' && CLower(*v) != CLower(*name))) continue;
        v = TextStartsWithNoCase(v, name);
        if (v == nullptr) continue;
        v = SkipWhitespace(v);
        if (v == nullptr) continue;
        v = TextStartsWithNoCase(v, ":");
        if (v == nullptr) continue;
        return SkipWhitespace(v);
    }
    return nullptr;
}

std::vector<const char*> FindHeaders(const HeaderLines& lines, const char* name) {
    std::vector<const char*> values;
    for (std::string_view line : lines) {
        const char* v = SkipWhitespace(line.data());
        if (v == nullptr) continue;
        v = TextStartsWithNoCase(v, name);
        if (v == nullptr) continue;
        while (IsWhite(*v)) ++v;
        if (*v != ':') continue;
        ++v;
        while (IsWhite(*v)) ++v;
        values.push_back(v);
    }
    return values;
}

int StatusCodeFromHeaders(const HeaderLines& lines) { return lines.empty() ? 0 : StatusCodeOfLine(lines.front()); }

}  // namespace Base
}  // namespace Http
