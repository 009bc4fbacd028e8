// The header lines kept with a stored answer, and how a 304 that confirms
// it updates them (RFC 9111 §3.1, §3.2, §4.3.4).
//
// Kept: every header line of the answer (its status line is not one),
// except the hop-by-hop ones, which concern one connection only
// (Connection, every name Connection lists, Keep-Alive, Proxy-Connection,
// TE, Trailer, Transfer-Encoding, Upgrade), and Set-Cookie (cookies are
// never kept; the received lines hold none anyway). A 304 that confirms
// the stored answer replaces each stored field whose name it carries with
// its own lines of that name (all of them), the other stored fields stay,
// and fields it alone carries are added; what is never taken from a 304:
// the hop-by-hop fields, Set-Cookie, and Content-Length (the 304's says
// nothing of the stored body).
//
// The kept lines are one text, each line followed by CR LF, in the order
// they arrived. The rules keep no state; any thread may use them.
#pragma once

#include <string>
#include <vector>

#include "headers/HeaderLines.h"

namespace CacheLines {

// The lines of an answer as the cache keeps them.
std::string Kept(const Http::Base::HeaderLines& answerLines);
// The kept lines after a 304 with those lines confirmed them.
std::string Updated(const std::string& kept, const Http::Base::HeaderLines& notModifiedLines);
// The kept text cut into its lines.
std::vector<std::string> Split(const std::string& kept);

}  // namespace CacheLines
