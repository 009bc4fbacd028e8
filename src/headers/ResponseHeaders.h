// Received header text turned into stored header lines, and the lookups over
// them. Every comparison ignores letter case (C locale) and white space is
// "\t\r\n ". Set-Cookie lines are never stored, and a status line starts a
// new block, so after a transfer the lines are the last response's block:
// its status line first, then its header lines, without line ends.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "headers/HeaderLines.h"

namespace Http {
namespace Base {

// Cuts text (may be null) into lines at every run of CR and LF and adds them
// to lines: a line starting with "Set-Cookie:" (any letter case, text after
// it) is dropped, a status line first forgets every line before it. The text
// is read once and the kept lines are copied once, into lines' one buffer.
// With statusCodes, the status code of every status line met (read as
// StatusCodeFromHeaders reads it) is appended there in order: the interim
// 1xx answers and the redirects a transfer followed, then its last answer.
// With cookieLines, the number of Set-Cookie lines dropped is added there.
void ParseHeaders(const char* text, HeaderLines& lines, std::vector<int>* statusCodes = nullptr,
                  std::size_t* cookieLines = nullptr);
void ParseHeaders(const char* text, std::size_t length, HeaderLines& lines, std::vector<int>* statusCodes = nullptr,
                  std::size_t* cookieLines = nullptr);
// ParseHeaders over a text of its own: text (length bytes and a NUL after
// them, std::malloc'd) becomes the lines' buffer when it holds a status line,
// each line's end overwritten with a NUL, so nothing is copied; without one
// the lines are copied as ParseHeaders copies them (and the text freed).
// Same lines, codes and count as ParseHeaders.
void ParseOwnHeaders(HeaderLines::OwnedText text, std::size_t length, HeaderLines& lines,
                     std::vector<int>* statusCodes = nullptr, std::size_t* cookieLines = nullptr);
// A status line starts with "HTTP/" (any letter case) and has text after it.
bool IsStatusLine(std::string_view line);
// A line the host enumerates as a header line: neither empty (the line of a
// download answered from the cache) nor a status line.
bool IsHeaderLine(std::string_view line);
// The position right after prefix when text (of length bytes) starts with it
// and text remains after it; otherwise null.
const char* StartsWithNoCase(const char* text, std::size_t length, const char* prefix);
// The first character that is not white space, or null when the text ends first.
const char* SkipWhitespace(const char* text);
// The value of the first line with that name (a pointer into the stored line,
// past the white space after the colon), or null. Lines are read as C strings.
const char* FindHeader(const HeaderLines& lines, const char* name);
// The values of every line with that name, in order: each a pointer into its
// stored line past the white space after the colon, "" (the line's end) for
// a line with nothing else after it. The name is matched as FindHeader
// matches it.
std::vector<const char*> FindHeaders(const HeaderLines& lines, const char* name);
// The status code of the first stored line read as "%s %d", or 0 (also for
// a number that does not fit an int).
int StatusCodeFromHeaders(const HeaderLines& lines);

}  // namespace Base
}  // namespace Http
