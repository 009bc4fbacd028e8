// What a host's trace (ZOPOPT_DEBUG_FUNCTION) shows of credentials: the
// values of the Authorization, Proxy-Authorization and Cookie lines a
// request sent, of the Set-Cookie lines an answer carried, the value in
// libcurl's text about a cookie it keeps ("Added cookie name="value" for
// domain ...") and the password of a URL in libcurl's text or a request's
// lines ("scheme://user:password@host", as libcurl names the URL a redirect
// leads to) are replaced by ZOPHTTP_DEBUG_REDACTED; everything else is left
// as it is, byte for byte (line ends included).
//
// A piece is one call of libcurl's debug function: the header block of a
// request (ZOPHTTP_DEBUG_HEADER_OUT), one header line received
// (ZOPHTTP_DEBUG_HEADER_IN) or one line of text (ZOPHTTP_DEBUG_TEXT); other
// kinds hold no header text and are never changed.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>

namespace Http {
namespace Base {

// Whether Redacted could change the piece: false for most pieces, which
// then need no copy.
bool MayHoldCredentials(int kind, std::string_view piece);
// The piece with every credential's value replaced. Throws std::bad_alloc.
std::string Redacted(int kind, std::string_view piece);

}  // namespace Base
}  // namespace Http
