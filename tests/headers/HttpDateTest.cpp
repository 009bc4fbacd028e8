#include "headers/HttpDate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "support/HttpDates.h"

namespace {

// Fields a case checks; -1 marks "not checked". Every record starts filled
// with a marker so a field the format does not name shows that it was left.
struct Fields {
    int wday = -1, mday = -1, mon = -1, year = -1, hour = -1, min = -1, sec = -1, yday = -1;
};

constexpr int kUntouched = 77777;

std::tm Marked() {
    std::tm time;
    std::memset(&time, 0, sizeof time);
    time.tm_sec = time.tm_min = time.tm_hour = time.tm_mday = time.tm_mon = time.tm_year = time.tm_wday =
        time.tm_yday = kUntouched;
    return time;
}

void ExpectField(int expected, int actual, const char* name, const std::string& label) {
    if (expected != -1) {
        EXPECT_EQ(expected, actual) << name << " of " << label;
    }
}

struct Case {
    const char* input;
    const char* format;
    int consumed;  // characters consumed, -1 when the parse fails
    Fields fields;
};

// The HTTP date of the cache and the cases around it.
const char kHttp[] = "%a, %d %b %Y %T";
const Case kCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", kHttp, 25, {0, 6, 10, 94, 8, 49, 37, kUntouched}},
    // Full day name, letter case ignored, single digits.
    {"sunday, 6 NOV 1994 8:49:37", kHttp, 26, {0, 6, 10, 94, 8, 49, 37}},
    {"SATURDAY, 31 december 2999 23:59:61", kHttp, 35, {6, 31, 11, 1099, 23, 59, 61}},
    // White space in the format matches none, or a run of any kind.
    {"Sun,06 Nov 1994 08:49:37 GMT", kHttp, 24, {0, 6, 10, 94, 8, 49, 37}},
    {"Sun,\t\r\n 06 \vNov\f1994   08:49:37", kHttp, 31, {0, 6, 10, 94, 8, 49, 37}},
    // The comma must follow the name directly.
    {"Sun , 06 Nov 1994 08:49:37 GMT", kHttp, -1, {}},
    // The other two HTTP date forms.
    {"Sunday, 06-Nov-94 08:49:37 GMT", kHttp, -1, {}},
    {"Sun Nov  6 08:49:37 1994", kHttp, -1, {}},
    // Out of range; no calendar check; a two-digit year in %Y.
    {"Sun, 32 Nov 1994 08:49:37 GMT", kHttp, -1, {}},
    {"Sun, 06 Nov 1994 24:49:37 GMT", kHttp, -1, {}},
    {"Sun, 06 Nov 1994 08:60:37 GMT", kHttp, -1, {}},
    {"Sun, 06 Nov 1994 08:49:62 GMT", kHttp, -1, {}},
    {"Sun, 00 Nov 1994 08:49:37 GMT", kHttp, -1, {}},
    {"Sun, 30 Feb 1994 08:49:37 GMT", kHttp, 25, {0, 30, 1, 94}},
    {"Sun, 06 Nov 94 08:49:37 GMT", kHttp, 23, {0, 6, 10, -1806}},
    {"Sun, 06 Nox 1994 08:49:37 GMT", kHttp, -1, {}},
    {"Sun, 06 Nov 1994 08:49", kHttp, -1, {}},
    // A number stops at its bound: with 1-31, "45" reads 4.
    {"12345", "%Y", 4, {-1, -1, -1, 1234 - 1900}},
    {"45", "%d", 1, {-1, 4}},
    {"06", "%d", 2, {-1, 6}},
    {"4 5", "%d %d", 3, {-1, 5}},
    {"366", "%j", 3, {-1, -1, -1, -1, -1, -1, -1, 365}},
    {"367", "%j", -1, {}},
    {"0", "%j", -1, {}},
    {"7", "%w", -1, {}},
    {"61", "%w", 1, {6}},
    {"x1", "%d", -1, {}},
    // Empty format and empty input.
    {"anything", "", 0, {}},
    {"", "", 0, {}},
    {"", "%n", 0, {}},
    {"", "%d", -1, {}},
    {"", "x", -1, {}},
    {"", "%a", -1, {}},
    // Literal characters are case-sensitive; the input's end matches nothing.
    {"T", "t", -1, {}},
    {"%", "%%", 1, {}},
    {"x", "%%", -1, {}},
    // Unknown conversions, a format ending in '%' or a modifier, modifiers.
    {"1", "%q", -1, {}},
    {"1", "%", -1, {}},
    {"1", "%E", -1, {}},
    {"2024", "%EY", 4, {-1, -1, -1, 124}},
    {"07", "%Om", 2, {-1, -1, 6}},
    // Names: full before short, months, every synonym.
    {"Thursday", "%A", 8, {4}},
    {"Thurs", "%a", 3, {4}},
    {"sept", "%b", 3, {-1, -1, 8}},
    {"September", "%B", 9, {-1, -1, 8}},
    {"MAYDAY", "%h", 3, {-1, -1, 4}},
    {"Mayo", "%b", 3, {-1, -1, 4}},
    // The clock conversions.
    {"10:30:00 PM", "%r", 11, {-1, -1, -1, -1, 22, 30, 0}},
    {"12:00:00 AM", "%r", 11, {-1, -1, -1, -1, 0, 0, 0}},
    {"12:15:00 pm", "%r", 11, {-1, -1, -1, -1, 12, 15, 0}},
    {"11:59:59am", "%r", 10, {-1, -1, -1, -1, 11, 59, 59}},
    {"13:00:00 PM", "%r", -1, {}},
    {"00:00:00 PM", "%r", -1, {}},
    {"14 PM", "%H %p", -1, {}},
    {"11 XM", "%H %p", -1, {}},
    {"7", "%l", 1, {-1, -1, -1, -1, 7}},
    {"23:05", "%R", 5, {-1, -1, -1, -1, 23, 5}},
    {"23", "%k", 2, {-1, -1, -1, -1, 23}},
    {"8:09:10", "%X", 7, {-1, -1, -1, -1, 8, 9, 10}},
    {"53 0", "%U %W", 4, {}},
    {"54", "%U", -1, {}},
    {"\t\n", "%t", 2, {}},
    // Dates as %D, %x and %c.
    {"11/06/94", "%D", 8, {-1, 6, 10, 94}},
    {"01/02/03", "%x", 8, {-1, 2, 0, 103}},
    {"12/31/68 23:59:59", "%c", 17, {-1, 31, 11, 168, 23, 59, 59}},
    {"13/01/94", "%D", -1, {}},
    // Two-digit years and centuries.
    {"68", "%y", 2, {-1, -1, -1, 168}},
    {"69", "%y", 2, {-1, -1, -1, 69}},
    {"0", "%y", 1, {-1, -1, -1, 100}},
    {"20 24", "%C %y", 5, {-1, -1, -1, 124}},
    {"24 19", "%y %C", 5, {-1, -1, -1, 24}},
    {"19", "%C", 2, {-1, -1, -1, 0}},
    {"20", "%C", 2, {-1, -1, -1, 100}},
    {"05 19", "%y %C", 5, {-1, -1, -1, 5}},
    // A %D has its own split-year flag: the %C after it starts anew.
    {"01/02/03 19", "%D %C", 11, {-1, 2, 0, 0}},
};

TEST(HttpDate, ConversionTable) {
    for (const Case& c : kCases) {
        std::string label = std::string("\"") + c.input + "\" with \"" + c.format + "\"";
        std::tm time = Marked();
        const char* end = ParseTime(c.input, c.format, &time);
        if (c.consumed < 0) {
            EXPECT_EQ(nullptr, end) << label;
            continue;
        }
        ASSERT_NE(nullptr, end) << label;
        EXPECT_EQ(c.consumed, end - c.input) << label;
        ExpectField(c.fields.wday, time.tm_wday, "tm_wday", label);
        ExpectField(c.fields.mday, time.tm_mday, "tm_mday", label);
        ExpectField(c.fields.mon, time.tm_mon, "tm_mon", label);
        ExpectField(c.fields.year, time.tm_year, "tm_year", label);
        ExpectField(c.fields.hour, time.tm_hour, "tm_hour", label);
        ExpectField(c.fields.min, time.tm_min, "tm_min", label);
        ExpectField(c.fields.sec, time.tm_sec, "tm_sec", label);
        ExpectField(c.fields.yday, time.tm_yday, "tm_yday", label);
    }
}

TEST(HttpDate, TheHttpDateLeavesTheZoneAndEveryOtherFieldAlone) {
    const char input[] = "Sun, 06 Nov 1994 08:49:37 GMT";
    std::tm time = Marked();
    time.tm_isdst = 5;
    const char* end = ParseTime(input, HttpDateFormat, &time);
    ASSERT_NE(nullptr, end);
    EXPECT_STREQ(" GMT", end) << "the result points at the blank before the zone";
    EXPECT_EQ(kUntouched, time.tm_yday);
    EXPECT_EQ(5, time.tm_isdst);
}

TEST(HttpDate, AFailureKeepsWhatWasAlreadyRead) {
    std::tm time = Marked();
    EXPECT_EQ(nullptr, ParseTime("Tue, 07 Nov 1994 08:49 GMT", HttpDateFormat, &time));
    EXPECT_EQ(2, time.tm_wday);
    EXPECT_EQ(7, time.tm_mday);
    EXPECT_EQ(94, time.tm_year);
    EXPECT_EQ(8, time.tm_hour);
    EXPECT_EQ(49, time.tm_min);
    EXPECT_EQ(kUntouched, time.tm_sec);
    EXPECT_EQ(nullptr, ParseTime(nullptr, HttpDateFormat, &time));
    EXPECT_EQ(nullptr, ParseTime("x", nullptr, &time));
    EXPECT_EQ(nullptr, ParseTime("x", "x", nullptr));
}

TEST(HttpDate, TheThreeFormsOfAnHttpDate) {
    const std::int64_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    const std::int64_t kSunday1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const std::optional<std::int64_t> none;
    struct DateCase {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kSunday1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kSunday1994},
        {"Sun Nov  6 08:49:37 1994", kSunday1994},
        {"Sun Nov 06 08:49:37 1994", kSunday1994},
        // Letter case, white space around the date.
        {"sun, 06 NOV 1994 08:49:37 gmt", kSunday1994},
        {"SUNDAY, 06-nov-94 08:49:37 Gmt", kSunday1994},
        {" \tSun, 06 Nov 1994 08:49:37 GMT\t ", kSunday1994},
        // The ends of the calendar and of the day.
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200LL},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799LL},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
        {"Sun, 06 Nov 1994 23:59:59 GMT", kSunday1994 - 8 * 3600 - 49 * 60 - 37 + 86399},
        // The day's name is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", kSunday1994},
        // Two-digit years: no more than 50 years after now's (2023).
        {"Sunday, 01-Jan-73 00:00:00 GMT", 3250454400LL},     // 2073
        {"Tuesday, 01-Jan-74 00:00:00 GMT", 126230400},       // 1974
        {"Wednesday, 01-Jan-70 00:00:00 GMT", 3155760000LL},  // 2070
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},      // 2000
        // Another zone, or none, is no date.
        {"Sun, 06 Nov 1994 08:49:37 AEST", none},
        {"Sun, 06 Nov 1994 08:49:37 UTC", none},
        {"Sun, 06 Nov 1994 08:49:37 +0000", none},
        {"Sun, 06 Nov 1994 08:49:37", none},
        {"Sunday, 06-Nov-94 08:49:37", none},
        {"Sun Nov  6 08:49:37 1994 GMT", none},
        // Each field exactly as written.
        {"Sun, 6 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 94 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 8:49:37 GMT", none},
        {"Sun,06 Nov 1994 08:49:37 GMT", none},
        {"Sun,  06 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 08:49:37  GMT", none},
        {"Sun, 06 November 1994 08:49:37 GMT", none},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06-Nov-94 08:49:37 GMT", none},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", none},
        {"Sun Nov 6 08:49:37 1994", none},
        {"Sun Nov   6 08:49:37 1994", none},
        {"Sun Nov  6 08:49:37 94", none},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 08:49:37 GMTx", none},
        // Out of range.
        {"Sun, 00 Nov 1994 08:49:37 GMT", none},
        {"Sun, 31 Nov 1994 08:49:37 GMT", none},
        {"Sun, 29 Feb 1900 08:49:37 GMT", none},
        {"Sun, 29 Feb 2023 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 24:00:00 GMT", none},
        {"Sun, 06 Nov 1994 08:60:37 GMT", none},
        {"Sun, 06 Nov 1994 08:49:61 GMT", none},
        {"", none},
        {"0", none},
        {"-1", none},
        {"now", none},
    };
    for (const DateCase& c : cases) EXPECT_EQ(c.seconds, ParseHttpDate(c.text, now)) << c.text;
    // A view that ends before the text's NUL is read to its end only.
    const std::string_view cut("Sun, 06 Nov 1994 08:49:37 GMTxyz", 29);
    EXPECT_EQ(kSunday1994, ParseHttpDate(cut, now));
}

TEST(HttpDate, EveryFormReadsBackTheTimeItWasWrittenFor) {
    using testsupport::DateForm;
    const std::int64_t now = 1700000000;
    const std::int64_t fortyYears = 40LL * 365 * 86400;
    int checked = 0;
    for (std::int64_t t = -62167219200LL; t < 253402300800LL; t += 86400LL * 3001 + 4567) {
        for (DateForm form : {DateForm::Preferred, DateForm::Asctime}) {
            const std::string text = testsupport::HttpDateOf(t, form);
            EXPECT_EQ(t, ParseHttpDate(text, now)) << text;
        }
        if (t > now - fortyYears && t < now + fortyYears) {
            const std::string text = testsupport::HttpDateOf(t, DateForm::Rfc850);
            EXPECT_EQ(t, ParseHttpDate(text, now)) << text;
        }
        ++checked;
    }
    EXPECT_GT(checked, 1000);
}

TEST(HttpDate, ReadNumberMovesOnlyOnSuccess) {
    struct NumberCase {
        const char* text;
        int lower, upper;
        bool ok;
        int value;
        int consumed;
    } cases[] = {
        {"45", 1, 31, true, 4, 1},       {"31x", 1, 31, true, 31, 2},  {"0007", 0, 9999, true, 7, 4},
        {"99999", 0, 9999, true, 9999, 4}, {"0", 1, 12, false, 0, 0},   {"-1", 0, 9, false, 0, 0},
        {"", 0, 9, false, 0, 0},         {"9", 0, 6, false, 0, 0},     {"13", 1, 12, false, 0, 0},
        // Bounds at the ends of int: a number past the largest int fails.
        {"2147483647", 0, INT_MAX, true, INT_MAX, 10}, {"2147483649", 0, INT_MAX, false, 0, 0},
        {"99999999999", INT_MIN, INT_MAX, true, 999999999, 9}, {"0", INT_MIN, -1, false, 0, 0},
    };
    for (const NumberCase& c : cases) {
        const char* position = c.text;
        int value = -12345;
        EXPECT_EQ(c.ok, ReadNumber(&position, c.lower, c.upper, &value)) << c.text;
        EXPECT_EQ(c.consumed, position - c.text) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.value, value) << c.text;
        }
    }
}

}  // namespace
