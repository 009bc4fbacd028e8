/*
 * Checks how Cache-Control field values are split into directives and how a directive's seconds
 * are read. The tests feed text through AddFieldValue, or a parsed header list through
 * ReadCacheControl, and compare what the control then holds. Show turns a directive into one
 * string, so a table row can state name, argument and well-formedness together. A control gathers
 * directives from each value added to it, so the table cases each build a new one.
 */
#include "headers/CacheControl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "headers/ResponseHeaders.h"

namespace {

using Http::Base::CacheControl;
using Http::Base::CacheDirective;

// A directive as a case writes it: name, then "=argument" when it has one,
// then " (bad)" when it is not well formed.
std::string Show(const CacheDirective& directive) {
    std::string text = directive.name;
    // The flag is tested, not the argument's length, so an empty quoted argument shows as "a="
    // while a bare name shows without the "=".
    if (directive.hasArgument) text += "=" + directive.argument;
    if (!directive.wellFormed) text += " (bad)";
    return text;
}

// All values go into one control, in order, as repeated header lines would. Duplicates stay
// visible: "max-age=60" followed by "max-age=0" gives two entries.
std::vector<std::string> Directives(std::vector<const char*> values) {
    CacheControl control;
    for (const char* value : values) control.AddFieldValue(value);
    std::vector<std::string> shown;
    for (const CacheDirective& directive : control.Directives()) shown.push_back(Show(directive));
    return shown;
}

TEST(CacheControl, DirectivesOfFieldValues) {
    struct Case {
        std::vector<const char*> values;
        std::vector<std::string> directives;
    } cases[] = {
        {{""}, {}},
        {{" , ,, "}, {}},
        {{"no-cache"}, {"no-cache"}},
        {{"Max-Age=60, PUBLIC"}, {"max-age=60", "public"}},
        {{"max-age=60,must-revalidate"}, {"max-age=60", "must-revalidate"}},
        {{"\t max-age=60 \t, private "}, {"max-age=60", "private"}},
        // Quoted arguments: commas and "=" inside them are text, a backslash
        // takes the next character as it is.
        {{"extension=\"max-age=3600\", max-age=1"}, {"extension=max-age=3600", "max-age=1"}},
        {{"no-cache=\"Set-Cookie, X-A\""}, {"no-cache=Set-Cookie, X-A"}},
        {{"a=\"x\\\"y\\\\\", b"}, {"a=x\"y\\", "b"}},
        {{"a=\"\""}, {"a="}},
        {{"max-age=\"60\""}, {"max-age=60"}},
        // Every field value counts, in order.
        {{"public", "max-age=60", "max-age=0"}, {"public", "max-age=60", "max-age=0"}},
        // Not well formed: still a directive of that name, the rest of the
        // element skipped up to the next comma outside quotes.
        {{"max-age=60 seconds, public"}, {"max-age=60 (bad)", "public"}},
        {{"max-age = 60"}, {"max-age (bad)"}},
        {{"max-age =60, private"}, {"max-age (bad)", "private"}},
        {{"max-age="}, {"max-age= (bad)"}},
        {{"max-age=, private"}, {"max-age= (bad)", "private"}},
        {{"a=\"open, b"}, {"a=open, b (bad)"}},
        {{"a=\"x\"y, b"}, {"a=x (bad)", "b"}},
        {{"a=b=c, d"}, {"a=b (bad)", "d"}},
        {{"no-store; x=\"1,2\", private"}, {"no-store (bad)", "private"}},
        // No token at the start: no directive.
        {{"\"no-store\", private"}, {"private"}},
        {{"=60, private"}, {"private"}},
        {{"(no-store), x"}, {"x"}},
        {{"@"}, {}},
    };
    for (const Case& c : cases) {
        // Joins the case's values for the failure message, since a row may hold several.
        std::string label;
        for (const char* value : c.values) label += std::string(value) + " | ";
        EXPECT_EQ(c.directives, Directives(c.values)) << label;
    }
}

TEST(CacheControl, TheFirstOfADirectiveCountsAndNumbersAreDigitsOnly) {
    struct Case {
        const char* value;
        // No value means the first max-age gives no usable number, even if a later one would:
        // "max-age=soon, max-age=120" gives none, not 120. Larger numbers stop at 2147483648, so
        // 2147483649 reads as that.
        std::optional<std::int64_t> maxAge;
    } cases[] = {
        {"max-age=3600", 3600},
        {"MAX-AGE=0", 0},
        {"max-age=007", 7},
        {"max-age=\"120\"", 120},
        {"max-age=60, max-age=120", 60},
        {"max-age=soon, max-age=120", std::nullopt},
        {"max-age, max-age=120", std::nullopt},
        {"max-age=-1", std::nullopt},
        {"max-age=+1", std::nullopt},
        {"max-age=1.0", std::nullopt},
        {"max-age=1e3", std::nullopt},
        {"max-age=\" 60\"", std::nullopt},
        {"max-age=60 x", std::nullopt},
        {"x=\"max-age=60\"", std::nullopt},
        {"s-maxage=60", std::nullopt},
        {"max-age=2147483647", 2147483647},
        {"max-age=2147483648", 2147483648LL},
        {"max-age=2147483649", 2147483648LL},
        {"max-age=99999999999999999999999999999", 2147483648LL},
    };
    for (const Case& c : cases) {
        // A control shared between rows would keep the first row's max-age=3600 as the one that
        // counts.
        CacheControl control;
        control.AddFieldValue(c.value);
        EXPECT_EQ(c.maxAge, control.Seconds("max-age")) << c.value;
    }
    CacheControl control;
    control.AddFieldValue("no-cache=\"a\", No-Cache");
    // Must be an ASSERT: the next line dereferences the result, and an EXPECT would carry on with
    // null.
    ASSERT_NE(nullptr, control.Find("no-cache"));
    EXPECT_EQ("a", control.Find("no-cache")->argument);
    EXPECT_FALSE(control.Has("No-Cache")) << "names are looked up in lower case";
}

TEST(CacheControl, EveryCacheControlLineOfAnAnswer) {
    Http::Base::HeaderLines lines;
    // The X- line must not match by its ending, and the line with no value adds no directive.
    // Blanks before the colon don't stop the last line from counting, so three directives remain.
    Http::Base::ParseHeaders(
        "HTTP/1.1 200 OK\r\n"
        "Cache-Control: public\r\n"
        "X-Cache-Control: no-store\r\n"
        "cache-control:max-age=60\r\n"
        "Cache-Control:\r\n"
        "Cache-Control  : no-cache=\"Set-Cookie\"\r\n",
        lines);
    const CacheControl control = Http::Base::ReadCacheControl(lines);
    std::vector<std::string> shown;
    for (const CacheDirective& directive : control.Directives()) shown.push_back(Show(directive));
    EXPECT_EQ((std::vector<std::string>{"public", "max-age=60", "no-cache=Set-Cookie"}), shown);
}

}  // namespace
