// Answers that vary on request header lines (the response's Vary header):
// such an answer is the server's answer to requests whose named lines carry
// the values they had in the request that drew it, and is served only to
// those. The cache keeps the names and a digest of those values, never the
// values themselves (they may be credentials of the host's).
//
// Names are compared ignoring letter case; a value is the text after the
// colon of the request's first line of that name, white space trimmed at
// both ends; a request without such a line has no value, which differs
// from every value, the empty one included.
//
// The rules keep no state; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "headers/ResponseHeaders.h"

namespace CacheVary {

// The header names an answer varies on: every Vary line's names, in lower
// case, sorted, each once, joined by ","; empty when it has no Vary line.
// Nothing when it cannot be stored at all: "*" (it varies on more than
// request lines), or a name whose value is a credential (Authorization,
// Cookie), which a cache shared by whatever the host does must not key
// answers by.
std::optional<std::string> VaryNames(const Http::Base::HeaderLines& responseLines);

// The digest (64 hexadecimal digits) of the values the request lines give
// the names (as VaryNames joins them); empty for no names.
std::string VaryDigest(const std::string& names, const std::vector<std::string>& requestLines);

// The cookies a request sends, for an answer that is served only to
// requests that send the same ones: every "name=value" of its Cookie lines
// (the host's own, and the line the library adds for the cookie jar's
// cookies), sorted, digested (64 hexadecimal digits); empty when it sends
// none. Like the Vary digest it keeps no cookie itself.
std::string CookieDigest(const std::vector<std::string>& requestLines);

}  // namespace CacheVary
