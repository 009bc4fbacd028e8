#include "headers/ResponseHeaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Http::Base::HeaderLines;

HeaderLines Parse(const char* text) {
    HeaderLines lines;
    Http::Base::ParseHeaders(text, lines);
    return lines;
}

TEST(ResponseHeaders, TextIsSplitIntoLinesOfTheLastBlock) {
    struct Case {
        const char* what;
        const char* text;
        HeaderLines expected;
    } cases[] = {
        {"CR LF lines and the blank end", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", {"HTTP/1.1 200 OK", "A: 1", "B: 2"}},
        {"bare LF and bare CR", "HTTP/1.1 200 OK\nA: 1\rB: 2\n", {"HTTP/1.1 200 OK", "A: 1", "B: 2"}},
        {"no line end at all", "HTTP/1.1 200 OK\r\nA: 1", {"HTTP/1.1 200 OK", "A: 1"}},
        {"empty text", "", {""}},
        {"leading line end gives one empty first line", "\r\nA: 1\r\n", {"", "A: 1"}},
        {"interim 100 block replaced", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: 1\r\n\r\n", {"HTTP/1.1 200 OK", "A: 1"}},
        {"redirect chain keeps the last", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\nHTTP/1.0 200 OK\r\nB: 2\r\n\r\n", {"HTTP/1.0 200 OK", "B: 2"}},
        {"status line in any case", "http/1.1 200 OK\r\nA: 1\r\nhttp/1.1 204 No\r\n", {"http/1.1 204 No"}},
        {"Set-Cookie dropped in any case", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie:b=2\r\nSET-COOKIE: c\r\nX: y\r\n", {"HTTP/1.1 200 OK", "X: y"}},
        {"bare Set-Cookie: is stored", "HTTP/1.1 200 OK\r\nSet-Cookie:\r\n", {"HTTP/1.1 200 OK", "Set-Cookie:"}},
        {"HTTP/ alone is no status line", "A: 1\r\nHTTP/\r\n", {"A: 1", "HTTP/"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Parse(c.text)) << c.what;

    HeaderLines untouched{"kept"};
    Http::Base::ParseHeaders(nullptr, untouched);
    EXPECT_EQ(HeaderLines{"kept"}, untouched) << "null text must add nothing";
}

TEST(ResponseHeaders, StartsWithNoCaseNeedsTextAfterThePrefix) {
    struct Case {
        const char* text;
        std::size_t length;
        const char* prefix;
        int expectedOffset;  // -1: no match
    } cases[] = {
        {"Content-Type: x", 15, "content-type", 12},
        {"Content", 7, "Content", -1},  // nothing after the prefix
        {"Cont", 4, "Content", -1},
        {"Content-Type", 5, "Content", -1},  // the length ends inside the prefix
        {"abc", 3, "", 0},
        {"", 0, "", -1},
        {"Xontent: 1", 10, "Content", -1},
    };
    for (const Case& c : cases) {
        const char* result = Http::Base::StartsWithNoCase(c.text, c.length, c.prefix);
        int offset = result == nullptr ? -1 : static_cast<int>(result - c.text);
        EXPECT_EQ(c.expectedOffset, offset) << '"' << c.text << "\" / \"" << c.prefix << '"';
    }
    EXPECT_EQ(nullptr, Http::Base::SkipWhitespace(" \t\r\n"));
    const char* text = " \t x ";
    EXPECT_EQ(text + 3, Http::Base::SkipWhitespace(text));
}

TEST(ResponseHeaders, FindHeaderRules) {
    HeaderLines lines = Parse(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type:   text/plain  \r\n"
        "  X-Spaced  : spaced value\r\n"
        "X-Twice: first\r\n"
        "X-Twice: second\r\n"
        "X-Empty:\r\n"
        "X-Empty: later\r\n"
        "X-Blank: \r\n"
        "X-Blank: never\r\n"
        "X-NoColon   \r\n"
        "X-NoColon: found\r\n"
        "Content-Length: 5\r\n"
        "Set-Cookie: secret=1\r\n");
    struct Case {
        const char* name;
        const char* expected;  // null: not found
    } cases[] = {
        {"content-type", "text/plain  "},
        {"CONTENT-TYPE", "text/plain  "},
        {"X-Spaced", "spaced value"},
        {"X-Twice", "first"},
        {"X-Empty", "later"},
        {"X-Blank", nullptr},
        {"X-NoColon", "found"},
        {"Content", nullptr},  // only the start of a longer name
        {"Set-Cookie", nullptr},
        {"Missing", nullptr},
    };
    for (const Case& c : cases) {
        const char* value = Http::Base::FindHeader(lines, c.name);
        if (c.expected == nullptr)
            EXPECT_EQ(nullptr, value) << c.name;
        else
            EXPECT_STREQ(c.expected, value) << c.name;
    }
}

TEST(ResponseHeaders, StatusCodeFromTheFirstLine) {
    struct Case {
        HeaderLines lines;
        int expected;
    } cases[] = {
        {{}, 0},
        {{""}, 0},
        {{"HTTP/1.1 304 Not Modified", "ETag: x"}, 304},
        {{"HTTP/1.0 200"}, 200},
        {{"HTTP/1.1 OK"}, 0},
        {{std::string(300, 'A') + " 200"}, 0},  // the word stops at 255; no number follows
        {{"HTTP/1.1  \t-7 x"}, -7},
        {{"HTTP/1.1 2147483647"}, 2147483647},
        // Too large for an int: no code, never one wrapped into range (2^32 + 200).
        {{"HTTP/1.1 4294967496 OK"}, 0},
        {{"HTTP/1.1 -4294967096"}, 0},
        {{"HTTP/1.1 99999999999999999999999"}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Http::Base::StatusCodeFromHeaders(c.lines)) << (c.lines.empty() ? "(none)" : c.lines[0]);
}

}  // namespace
