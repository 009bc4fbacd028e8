// The header lines kept with a stored answer, and a confirming 304's update
// of them.
#include "cache/StoredLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The status line is dropped, and so is X-Hop, because the Connection line names it as belonging
// to this connection only. Set-Cookie is left out as well. Names are matched in any letter case,
// and repeated lines such as the two Vary lines both stay. Each kept line ends in CRLF, including
// the last.
TEST(StoredLines, KeptAreTheEndToEndLinesInTheirOrder) {
    const Http::Base::HeaderLines answer = {"HTTP/1.1 200 OK",
                                           "Content-Type: text/html",
                                           "Connection: keep-alive, X-Hop",
                                           "X-Hop: one connection only",
                                           "keep-alive: timeout=5",
                                           "Transfer-Encoding: chunked",
                                           "TE: trailers",
                                           "Trailer: X-Sum",
                                           "Upgrade: h2c",
                                           "Proxy-Connection: close",
                                           "Set-Cookie: a=b",
                                           "ETag: \"v1\"",
                                           "Vary: Accept",
                                           "Vary: Accept-Language"};
    EXPECT_EQ("Content-Type: text/html\r\nETag: \"v1\"\r\nVary: Accept\r\nVary: Accept-Language\r\n",
              CacheLines::Kept(answer));
}

TEST(StoredLines, AConfirming304ReplacesTheFieldsItCarriesAndKeepsTheOthers) {
    // Built with Kept so that Updated receives its input in the form in which it is stored.
    const std::string kept = CacheLines::Kept({"HTTP/1.1 200 OK", "Content-Type: text/html", "Content-Length: 4",
                                               "ETag: \"v1\"", "X-Multi: a", "X-Multi: b", "Expires: old"});
    struct Case {
        const char* what;
        Http::Base::HeaderLines notModified;
        std::vector<std::string> after;
    } cases[] = {
        {"nothing new", {"HTTP/1.1 304 Not Modified"},
         {"Content-Type: text/html", "Content-Length: 4", "ETag: \"v1\"", "X-Multi: a", "X-Multi: b", "Expires: old"}},
        {"a field replaced, one added, all lines of a name replaced",
         {"HTTP/1.1 304 Not Modified", "expires: new", "X-Multi: c", "X-Added: yes"},
         {"Content-Type: text/html", "Content-Length: 4", "ETag: \"v1\"", "expires: new", "X-Multi: c",
          "X-Added: yes"}},
        {"never Content-Length, hop-by-hop fields or Set-Cookie from a 304",
         {"HTTP/1.1 304 Not Modified", "Content-Length: 0", "Connection: X-Hop", "X-Hop: x", "Keep-Alive: 5",
          "Set-Cookie: s=1"},
         {"Content-Type: text/html", "Content-Length: 4", "ETag: \"v1\"", "X-Multi: a", "X-Multi: b",
          "Expires: old"}},
    };
    // The lines of a replaced name are removed and the 304's lines follow after the rest, in the
    // 304's own order: "expires: new" ends up before "X-Multi: c", although Expires was stored
    // last. The Content-Length of 4 must survive the 304's 0, since it describes the stored body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.after, CacheLines::Split(CacheLines::Updated(kept, c.notModified)));
    }
}

}  // namespace
