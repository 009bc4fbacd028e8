#include "headers/ResponseHeaders.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Http::Base::HeaderLines;

// Starts from an empty list, so the result reflects this text alone; adding to a filled list is
// tested by calling ParseHeaders directly. The text is a C string and ends at its first NUL.
HeaderLines Parse(const char* text) {
    HeaderLines lines;
    Http::Base::ParseHeaders(text, lines);
    return lines;
}

TEST(ResponseHeaders, TextIsSplitIntoLinesOfTheLastBlock) {
    // A status line empties the list before it is stored. With a 100 block followed by a 200 block
    // of one header, the first status line goes in, the second replaces it, and two lines remain.
    // Runs of line ends count as one separator, so an empty line can only be the first.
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

    // The list is filled beforehand so that a parser which cleared it on null text would be
    // noticed, not just one that added a line.
    HeaderLines untouched{"kept"};
    Http::Base::ParseHeaders(nullptr, untouched);
    EXPECT_EQ(HeaderLines{"kept"}, untouched) << "null text must add nothing";
}

// Parsing in the received block itself (the text handed over, its line ends
// overwritten) gives what parsing a copy gives: the same lines, codes and
// cookie count, every line a C string of exactly that line, and a text
// without a status line continuing the lines already there.
TEST(ResponseHeaders, ParsingInTheReceivedBlockGivesWhatParsingACopyGives) {
    struct Case {
        const char* what;
        const char* text;
        HeaderLines before;
    } cases[] = {
        {"CR LF lines", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", {}},
        {"bare LF and bare CR", "HTTP/1.1 200 OK\nA: 1\rB: 2\n", {}},
        {"no line end", "HTTP/1.1 200 OK\r\nA: 1", {}},
        {"runs of line ends", "HTTP/1.1 200 OK\r\n\r\n\n\rA: 1\r\r\n", {}},
        {"interim and redirect blocks", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n"
                                        "HTTP/2 200\r\nB: 2\r\n\r\n", {}},
        {"cookies dropped and counted", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie:b=2\r\nX: y\r\n", {}},
        {"odd status lines", "HTTP/1.1 99999999999 Big\r\nhttp/1.1  204\r\nHTTP/1.1 2000 X\r\n", {}},
        {"no status line continues the lines there", "A: 1\r\nB: 2\r\n", {"HTTP/1.1 200 OK", "Z: 0"}},
        {"empty text", "", {"HTTP/1.1 200 OK"}},
        {"status line after a leading line end", "\r\nHTTP/1.1 201 Created\r\nC: 3\r\n", {"old"}},
    };
    for (const Case& c : cases) {
        HeaderLines copied = c.before, inPlace = c.before;
        std::vector<int> copiedCodes, inPlaceCodes;
        std::size_t copiedCookies = 0, inPlaceCookies = 0;
        Http::Base::ParseHeaders(c.text, std::strlen(c.text), copied, &copiedCodes, &copiedCookies);
        const std::size_t length = std::strlen(c.text);
        HeaderLines::OwnedText block(static_cast<char*>(std::malloc(length + 1)));
        ASSERT_TRUE(block);
        std::memcpy(block.get(), c.text, length + 1);
        Http::Base::ParseOwnHeaders(std::move(block), length, inPlace, &inPlaceCodes, &inPlaceCookies);
        EXPECT_EQ(copied, inPlace) << c.what;
        EXPECT_EQ(copiedCodes, inPlaceCodes) << c.what;
        EXPECT_EQ(copiedCookies, inPlaceCookies) << c.what;
        for (std::string_view line : inPlace)
            EXPECT_EQ(line.size(), std::strlen(line.data())) << c.what << ": \"" << line << "\" is no C string";
    }
}

// Whole header texts as a transfer leaves them, read back as the exports read
// the stored lines: the status codes gathered on the way, every line a host
// enumerates (the C string at each line is that whole line), every lookup.
TEST(ResponseHeaders, WholeAnswersReadBackThroughTheStoredLines) {
    // Declared before the table because a lookup row keeps its c_str() pointer, which has to stay
    // valid until the loop is done.
    const std::string longValue(100000, 'v');
    struct Lookup {
        const char* name;
        const char* value;  // null: not found
    };
    struct Case {
        const char* what;
        std::string text;
        // One code for each status line met, in order, including those of blocks whose lines were
        // replaced: 100, 103, 200 while only the 200 block is stored.
        std::vector<int> codes;
        std::vector<std::string> enumerated;
        std::vector<Lookup> lookups;
    } cases[] = {
        {"interim answers, then the answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
         {100, 103, 200},
         {"Content-Type: text/plain"},
         {{"Link", nullptr}, {"content-type", "text/plain"}}},
        {"redirects with a cookie in every block, in every case",
         "HTTP/1.1 301 Moved\r\nLocation: /a\r\nSet-Cookie: a=1\r\n\r\n"
         "HTTP/1.1 302 Found\r\nset-cookie: b=2\r\nLocation: /b\r\n\r\n"
         "HTTP/1.1 200 OK\r\nSET-COOKIE: c=3\r\nETag: \"e\"\r\nsEt-CoOkIe:d\r\n\r\n",
         {301, 302, 200},
         {"ETag: \"e\""},
         {{"Location", nullptr}, {"Set-Cookie", nullptr}, {"etag", "\"e\""}}},
        {"CR alone ends lines", "HTTP/1.1 200 OK\rA: 1\rB:  2 \r\r", {200}, {"A: 1", "B:  2 "}, {{"B", "2 "}, {"A", "1"}}},
        {"LF alone ends lines", "HTTP/1.0 204 No Content\nA: 1\nB: 2\n\n", {204}, {"A: 1", "B: 2"}, {{"b", "2"}}},
        {"mixed and doubled line ends", "HTTP/1.1 200 OK\n\rA: 1\r\r\n\nB: 2", {200}, {"A: 1", "B: 2"}, {{"B", "2"}}},
        {"empty values are enumerated but found by no lookup",
         "HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Blank: \t \r\nX-Set: y\r\n\r\n",
         {200},
         {"X-Empty:", "X-Blank: \t ", "X-Set: y"},
         {{"X-Empty", nullptr}, {"X-Blank", nullptr}, {"X-Set", "y"}}},
        {"a very long line",
         "HTTP/1.1 200 OK\r\nX-Long: " + longValue + "\r\nX-After: 1\r\n\r\n",
         {200},
         {"X-Long: " + longValue, "X-After: 1"},
         {{"X-Long", longValue.c_str()}, {"X-After", "1"}}},
        {"no header text (an answer from the cache)", "", {}, {}, {{"ETag", nullptr}}},
    };
    for (const Case& c : cases) {
        HeaderLines lines;
        std::vector<int> codes;
        {
            // The lines are read after the text they came from is gone.
            std::string text = c.text;
            Http::Base::ParseHeaders(text.c_str(), lines, &codes);
            // Overwrites the characters in place before the string is destroyed, so a stored view
            // that still pointed into the source would show a run of x instead of passing by luck.
            text.assign(text.size(), 'x');
        }
        EXPECT_EQ(c.codes, codes) << c.what;
        std::vector<std::string> enumerated;
        for (std::string_view line : lines) {
            // Equal lengths prove two things at once: a NUL follows directly after the line, and
            // none lies inside it. Without that, reading data() as a C string would run on into
            // the next line or stop short.
            EXPECT_EQ(line.size(), std::strlen(line.data())) << c.what;
            // Leaves out the leading status line, and also the single empty line that empty text
            // produces, which is why the cache row enumerates nothing.
            if (Http::Base::IsHeaderLine(line)) enumerated.emplace_back(line.data());
        }
        EXPECT_EQ(c.enumerated, enumerated) << c.what;
        for (const Lookup& lookup : c.lookups) {
            const char* value = Http::Base::FindHeader(lines, lookup.name);
            if (lookup.value == nullptr) {
                EXPECT_EQ(nullptr, value) << c.what << ": " << lookup.name;
                continue;
            }
            EXPECT_STREQ(lookup.value, value) << c.what << ": " << lookup.name;
            EXPECT_EQ(value, Http::Base::FindHeader(lines, lookup.name)) << "the same stored text every time";
        }
    }
}

// The views of a copy point into its own buffer, and text parsed into lines
// without a status line is added to the ones they hold (whose buffer is then
// replaced): no line may be read from a buffer already freed.
TEST(ResponseHeaders, CopiesAndAddedTextKeepTheirOwnText) {
    HeaderLines copy;
    {
        HeaderLines original = Parse("HTTP/1.1 200 OK\r\nETag: \"x\"\r\n");
        // Covers copy assignment; the next statement covers copy construction. Both copies are
        // taken before the original is given other text, so each must own its characters to pass.
        copy = original;
        const HeaderLines constructed(original);
        original = Parse("HTTP/1.1 500 Oops\r\n");
        EXPECT_STREQ("\"x\"", Http::Base::FindHeader(constructed, "ETag"));
    }
    // By now the original and the constructed copy are destroyed, so these reads succeed only from
    // the buffer of the assigned copy.
    EXPECT_EQ((HeaderLines{"HTTP/1.1 200 OK", "ETag: \"x\""}), copy);
    EXPECT_STREQ("\"x\"", Http::Base::FindHeader(copy, "ETag"));

    // Taken before the move, because the address is what is compared afterwards; equal strings
    // alone would not tell a move from a copy.
    const char* etag = Http::Base::FindHeader(copy, "ETag");
    HeaderLines moved = std::move(copy);
    EXPECT_EQ(etag, Http::Base::FindHeader(moved, "ETag")) << "moving keeps the text where it is";

    // No status line here, so the line is appended as the third. The lookups that follow check an
    // added line and the older first line, both read after the buffer has changed.
    Http::Base::ParseHeaders("Age: 5\r\n", moved);
    EXPECT_EQ((HeaderLines{"HTTP/1.1 200 OK", "ETag: \"x\"", "Age: 5"}), moved);
    EXPECT_STREQ("5", Http::Base::FindHeader(moved, "age"));
    EXPECT_EQ(200, Http::Base::StatusCodeFromHeaders(moved));
}

TEST(ResponseHeaders, StartsWithNoCaseNeedsTextAfterThePrefix) {
    struct Case {
        const char* text;
        std::size_t length;
        const char* prefix;
        // Counts from the start of the text to the result, which points just past the prefix:
        // "content-type" has 12 letters, so offset 12 is the colon. An empty prefix gives 0 when
        // there is text, but no match on empty text, since something must follow.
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
    // Text of nothing but white space gives null rather than a pointer to its end. In the second
    // call a blank, a tab and a blank are skipped, so the result is 3 characters in.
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
        "Set-Cookie: secret=1\r\n"
        ": no name\r\n");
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
        {"", "no name"},  // the empty name is at the start of every line
    };
    for (const Case& c : cases) {
        const char* value = Http::Base::FindHeader(lines, c.name);
        if (c.expected == nullptr)
            EXPECT_EQ(nullptr, value) << c.name;
        else
            EXPECT_STREQ(c.expected, value) << c.name;
    }
    // Every line of a name, empty values included.
    struct AllCase {
        const char* name;
        std::vector<std::string> values;
    } all[] = {
        {"x-twice", {"first", "second"}},
        {"X-Empty", {"", "later"}},
        {"X-Blank", {"", "never"}},
        {"X-NoColon", {"found"}},
        {"Content", {}},
        {"Missing", {}},
    };
    for (const AllCase& c : all) {
        std::vector<std::string> values;
        for (const char* value : Http::Base::FindHeaders(lines, c.name)) values.push_back(value);
        EXPECT_EQ(c.values, values) << c.name;
    }
}

TEST(ResponseHeaders, StatusCodeFromTheFirstLine) {
    struct Case {
        // Built directly instead of parsed, which allows lists the parser would not produce from a
        // C string, such as no lines at all or a line with a NUL inside.
        HeaderLines lines;
        // Zero stands for no usable code. The negative oversized row, -4294967096, is -2^32 + 200
        // and would also turn into 200 if cut to 32 bits, so both signs are covered.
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
        {{"HTTP/1.1 2147483648"}, 0},
        {{"HTTP/1.1 -2147483648"}, INT_MIN},
        // As "%s %d" reads: white space before the word and the number, a sign.
        {{" \tHTTP/1.1 200 OK"}, 200},
        {{"HTTP/1.1\v\f+201"}, 201},
        {{"HTTP/1.1 +"}, 0},
        {{"HTTP/1.1 - 5"}, 0},
        {{"HTTP/1.1 007x"}, 7},
        {{std::string(255, 'A') + "123 x"}, 123},  // the word ends after 255 characters
        {{std::string("HTTP/1.1\0 200", 13)}, 0},  // the line is read up to its NUL
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Http::Base::StatusCodeFromHeaders(c.lines))
            << (c.lines.empty() ? std::string_view("(none)") : c.lines[0]);
}

}  // namespace
