// What the host's trace shows of credentials: a table of pieces as libcurl
// hands them over (a request's header block, a header line received, a line
// of text) and what is left of each, byte for byte.
#include "headers/TraceRedaction.h"

#include <gtest/gtest.h>

#include <string>

#include "zophttp.h"

namespace {

TEST(TraceRedaction, CredentialValuesAreReplacedAndEverythingElseKept) {
    struct Case {
        const char* what;
        int kind;
        std::string piece;
        std::string shown;
    } cases[] = {
        {"a request's credentials, every line end kept", ZOPHTTP_DEBUG_HEADER_OUT,
         "GET /a HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwdw==\r\nProxy-Authorization: Basic cDpx\r\n"
         "Cookie: a=1; b=2\r\nAccept: */*\r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: h\r\nAuthorization: [redacted]\r\nProxy-Authorization: [redacted]\r\n"
         "Cookie: [redacted]\r\nAccept: */*\r\n\r\n"},
        {"names in any case, white space before the colon", ZOPHTTP_DEBUG_HEADER_OUT,
         "authorization:Bearer t\r\nCOOKIE \t: x=y\r\n", "authorization: [redacted]\r\nCOOKIE \t: [redacted]\r\n"},
        {"a block that ends without a line end", ZOPHTTP_DEBUG_HEADER_OUT, "Cookie: x=1", "Cookie: [redacted]"},
        {"bare LF line ends", ZOPHTTP_DEBUG_HEADER_OUT, "Cookie: x=1\nA: b\n", "Cookie: [redacted]\nA: b\n"},
        {"names that only contain the words are kept", ZOPHTTP_DEBUG_HEADER_OUT,
         "X-Authorization-Hint: keep\r\nCookie2: keep\r\nX: Cookie: keep\r\n",
         "X-Authorization-Hint: keep\r\nCookie2: keep\r\nX: Cookie: keep\r\n"},
        {"an empty value still becomes the mark", ZOPHTTP_DEBUG_HEADER_OUT, "Cookie:\r\n", "Cookie: [redacted]\r\n"},
        {"a Set-Cookie line received", ZOPHTTP_DEBUG_HEADER_IN, "Set-Cookie: s=1; Path=/\r\n",
         "Set-Cookie: [redacted]\r\n"},
        {"HTTP/2's lower-case names", ZOPHTTP_DEBUG_HEADER_IN, "set-cookie: s=1\r\n", "set-cookie: [redacted]\r\n"},
        {"a received Authorization line is the server's to send", ZOPHTTP_DEBUG_HEADER_IN, "Authorization: x\r\n",
         "Authorization: x\r\n"},
        {"libcurl's text of a cookie it keeps", ZOPHTTP_DEBUG_TEXT,
         "Added cookie flavour=\"oat\" for domain 127.0.0.1, path /, expire 0\n",
         "Added cookie flavour=\"[redacted]\" for domain 127.0.0.1, path /, expire 0\n"},
        {"a value that holds the text's own words", ZOPHTTP_DEBUG_TEXT,
         "Replaced cookie a=\"x\" for domain y\" for domain d, path /, expire 0\n",
         "Replaced cookie a=\"[redacted]\" for domain d, path /, expire 0\n"},
        {"a cookie text of another shape loses its rest, not its line end", ZOPHTTP_DEBUG_TEXT,
         "Added cookie whatever it says\r\nnext line\n", "Added cookie [redacted]\r\nnext line\n"},
        {"text of two lines, each on its own", ZOPHTTP_DEBUG_TEXT,
         "a http://u:p@h/\nReplaced cookie k=\"v\" for domain h, path /, expire 0\n",
         "a http://u:[redacted]@h/\nReplaced cookie k=\"[redacted]\" for domain h, path /, expire 0\n"},
        {"a URL that begins inside another's authority", ZOPHTTP_DEBUG_TEXT, "x://y://u:p@h/\n",
         "x://y://u:[redacted]@h/\n"},
        {"other text is kept", ZOPHTTP_DEBUG_TEXT, "  Trying 127.0.0.1:80...\n", "  Trying 127.0.0.1:80...\n"},
        {"a URL's password in libcurl's text", ZOPHTTP_DEBUG_TEXT,
         "Issue another request to this URL: 'http://u:Secr3t@127.0.0.1:8080/redirect/0'\n",
         "Issue another request to this URL: 'http://u:[redacted]@127.0.0.1:8080/redirect/0'\n"},
        {"a password with '@' and ':' in it, two URLs", ZOPHTTP_DEBUG_TEXT,
         "from https://a:b@c:d@h/x to http://e:f@g?q\n", "from https://a:[redacted]@h/x to http://e:[redacted]@g?q\n"},
        {"a user without a password, and an '@' in the path", ZOPHTTP_DEBUG_TEXT,
         "http://user@h/p and http://h/a:b@c\n", "http://user@h/p and http://h/a:b@c\n"},
        {"a URL's password in a request's lines", ZOPHTTP_DEBUG_HEADER_OUT,
         "GET / HTTP/1.1\r\nReferer: http://u:pw@h/\r\n\r\n", "GET / HTTP/1.1\r\nReferer: http://u:[redacted]@h/\r\n\r\n"},
        {"bodies are never changed", ZOPHTTP_DEBUG_DATA_OUT, "Cookie: a=1\r\n", "Cookie: a=1\r\n"},
        {"NUL bytes pass", ZOPHTTP_DEBUG_HEADER_OUT, std::string("A: \0\r\nCookie: \0x\r\n", 18),
         std::string("A: \0\r\nCookie: [redacted]\r\n", 26)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool changes = c.shown != c.piece;
        if (changes) {
            EXPECT_TRUE(Http::Base::MayHoldCredentials(c.kind, c.piece));
        }
        const std::string shown = Http::Base::MayHoldCredentials(c.kind, c.piece)
                                      ? Http::Base::Redacted(c.kind, c.piece)
                                      : c.piece;
        EXPECT_EQ(c.shown, shown);
    }
}

TEST(TraceRedaction, PiecesWithoutCredentialsNeedNoCopy) {
    EXPECT_FALSE(Http::Base::MayHoldCredentials(ZOPHTTP_DEBUG_HEADER_OUT, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_FALSE(Http::Base::MayHoldCredentials(ZOPHTTP_DEBUG_HEADER_IN, "HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(Http::Base::MayHoldCredentials(ZOPHTTP_DEBUG_TEXT, "Connected to h\n"));
    EXPECT_FALSE(Http::Base::MayHoldCredentials(ZOPHTTP_DEBUG_DATA_IN, "Set-Cookie: a\r\n"));
}

}  // namespace
