/*
 * Tests the rules by which HTTP answers are stored, timed and served again from a cache. Answer
 * builds the header lines from which the storing and timing functions work out whether to store,
 * the lifetime text and the stored-at text. Entry builds a stored row from such texts, and the
 * freshness, age and validator functions read it back. Request turns Cache-Control values into the
 * wishes that MayServe weighs against a row. Arrival and current times are passed in as plain
 * numbers, so no result depends on when the tests run. The last test covers Vary: the request
 * headers it names and a digest of their values.
 */
#include "cache/Freshness.h"
#include "cache/Vary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace {

// A typed null for the tables and calls below. It means that the column is not in the row at all,
// which the tests keep apart from a column holding an empty text.
const char* const kAbsent = nullptr;

using Http::Base::HeaderLines;

// An answer's lines: the status line, then each given line.
HeaderLines Answer(std::vector<std::string> lines) {
    // The status line goes first even when no lines are given, so the case {} stands for an answer
    // with a status line and no fields. The views point into the strings of the parameter, which
    // must stay alive and unchanged until Assign has run.
    std::vector<std::string_view> views{"HTTP/1.1 200 OK"};
    for (const std::string& line : lines) views.push_back(line);
    HeaderLines answer;
    answer.Assign(std::move(views));
    return answer;
}

// Names the failing case in an assertion message. Each line is followed by the separator, so "Age:
// 5" and "Age: 100" give "Age: 5 | Age: 100 | ", and the case without lines gives an empty label.
std::string Label(const std::vector<std::string>& lines) {
    std::string label;
    for (const std::string& line : lines) label += line + " | ";
    return label;
}

// To be stored, an answer needs something to time or confirm it with: a bare status line or a lone
// Date is refused, while one validator, an Expires or a Cache-Control line is enough. "Expires: 0"
// passes too, although the next test reads an unusable Expires as a lifetime of 0. A no-store or
// no-cache directive then overrules whatever else is present, which is why those cases carry an
// ETag that would pass without it.
TEST(Freshness, WhatIsStored) {
    struct Case {
        std::vector<std::string> lines;
        bool storable;
    } cases[] = {
        {{}, false},
        {{"Date: Sun, 06 Nov 1994 08:49:37 GMT"}, false},  // only a Date
        {{"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"}, true},
        {{"ETag: \"v1\""}, true},
        {{"Cache-Control: max-age=60"}, true},
        {{"Expires: 0"}, true},
        {{"Cache-Control: private, max-age=60"}, true},
        {{"cache-control: must-revalidate"}, true},
        // no-cache in any letter case and any form.
        {{"ETag: \"v1\"", "Cache-Control: no-cache"}, false},
        {{"ETag: \"v1\"", "Cache-Control: private=\"x\", no-cache=\"Set-Cookie\""}, false},
        {{"ETag: \"v1\"", "Cache-Control: No-Cache, max-age=600"}, false},
        {{"ETag: \"v1\"", "Cache-Control: NO-CACHE=Set-Cookie"}, false},
        // no-store in any letter case and any form, on any Cache-Control line.
        {{"ETag: \"v1\"", "Cache-Control: no-store"}, false},
        {{"ETag: \"v1\"", "Cache-Control: max-age=60, NO-STORE"}, false},
        {{"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT", "Cache-Control: public, No-Store"}, false},
        {{"ETag: \"v1\"", "Cache-Control: max-age=60", "Cache-Control: no-store"}, false},
        {{"ETag: \"v1\"", "Cache-Control: no-store junk"}, false},
        {{"ETag: \"v1\"", "Cache-Control: no-store=\"unterminated"}, false},
        // Directives are whole names: another directive, or text inside a
        // quoted argument, is none.
        {{"ETag: \"v1\"", "Cache-Control: x-no-store-ext=1"}, true},
        {{"ETag: \"v1\"", "Cache-Control: ext=\"no-store, no-cache\", max-age=60"}, true},
        {{"ETag: \"v1\"", "Cache-Control: ext=\"a\\\", no-store\""}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.storable, IsStorable(Answer(c.lines))) << Label(c.lines);
    // Validators up to 8 KiB; a longer one would be sent back with every
    // later request.
    const std::string longest(kMaximumValidatorLength, 'e'), longer(kMaximumValidatorLength + 1, 'e');
    // The limit applies to the value alone: the name and the colon come on top of
    // kMaximumValidatorLength here and the answer still passes. The max-age would make the answer
    // storable without any validator, so the refusal of the longer one can only come from its
    // length.
    EXPECT_TRUE(IsStorable(Answer({"ETag: " + longest, "Cache-Control: max-age=60"})));
    EXPECT_FALSE(IsStorable(Answer({"ETag: " + longer, "Cache-Control: max-age=60"})));
    // One overlong validator is enough to refuse the answer. The short ETag and the max-age beside
    // it do not save it.
    EXPECT_FALSE(IsStorable(Answer({"Last-Modified: " + longer, "ETag: \"v1\"", "Cache-Control: max-age=60"})));
}

// A lifetime is returned as text, or as no value when the answer has nothing to time it with. "0"
// and no value are different results: the first says expired on arrival, the second leaves the
// lifetime open. The first max-age decides even when it cannot be read, so "max-age=soon,
// max-age=60" gives none instead of 60, and only then does Expires get its turn.
TEST(Freshness, LifetimesFromMaxAgeThenFromExpires) {
    const std::optional<std::string> none;
    // Matters only in the cases that have an Expires but no usable Date. There an Expires of
    // 23:13:20 on the same day is 3600 seconds after this arrival, and one of 22:13:20 is exactly
    // at it and gives 0.
    const std::int64_t arrival = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT";
    // One hour after the Date above, so the pair gives 3600. That Date is second 784111777 of the
    // Unix epoch, the number subtracted in the case that expires at the end of the year 9999.
    const std::string hourLater = "Expires: Sun, 06 Nov 1994 09:49:37 GMT";
    // Only max-age is capped at 2147483648. A lifetime from Expires minus Date may be longer: the
    // 339676 days from 1970 to 2900 give 29348006400 seconds, which needs 64-bit arithmetic. That
    // span and the 182 days of 2024 also cross leap days, so a slip in the calendar calculation
    // shows up as a wrong day count.
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> lifetime;
    } cases[] = {
        {{"Cache-Control: max-age=3600"}, "3600"},
        {{"Cache-Control: public, max-age=3600, must-revalidate"}, "3600"},
        {{"Cache-Control: private,max-age=60"}, "60"},
        {{"Cache-Control: Max-Age=60"}, "60"},
        {{"Cache-Control: max-age=\"60\""}, "60"},
        {{"Cache-Control: max-age=0060"}, "60"},
        // max-age wins over Expires even at 0, and over an Expires that is no date.
        {{"Cache-Control: max-age=0", date, hourLater}, "0"},
        {{"Cache-Control: max-age=60", "Expires: never"}, "60"},
        // Every line counts; of a repeated directive the first.
        {{"Cache-Control: public", "Cache-Control: max-age=60"}, "60"},
        {{"Cache-Control: max-age=60", "Cache-Control: max-age=120"}, "60"},
        {{"Cache-Control: max-age=60, max-age=120"}, "60"},
        // A max-age inside a quoted argument is none.
        {{"Cache-Control: extension=\"max-age=3600\", max-age=1"}, "1"},
        {{"Cache-Control: extension=\"max-age=3600\""}, none},
        // A max-age that is not a decimal number is ignored (Expires then counts).
        {{"Cache-Control: max-age="}, none},
        {{"Cache-Control: max-age=-5"}, none},
        {{"Cache-Control: max-age=1.5"}, none},
        {{"Cache-Control: max-age=60 seconds"}, none},
        {{"Cache-Control: max-age = 60"}, none},
        {{"Cache-Control: max-age=soon, max-age=60"}, none},
        {{"Cache-Control: max-age=x", date, hourLater}, "3600"},
        {{"Cache-Control: s-maxage=60"}, none},
        // Beyond 2^31 it counts as 2^31.
        {{"Cache-Control: max-age=99999999999999999999"}, "2147483648"},
        {{"Cache-Control: max-age=2147483647"}, "2147483647"},
        // Expires minus Date.
        {{date, hourLater}, "3600"},
        {{"Cache-Control: public", date, "Expires: Mon, 07 Nov 1994 08:49:38 GMT"}, "86401"},
        {{"Date: Mon, 15 Jan 2024 12:00:00 GMT", "Expires: Mon, 15 Jul 2024 12:00:00 GMT"},
         std::to_string(182LL * 86400)},
        {{"Date: Thu, 01 Jan 1970 12:00:00 GMT", "Expires: Fri, 01 Jan 2900 12:00:00 GMT"},
         std::to_string(339676LL * 86400)},
        {{date, "Expires: Fri, 31 Dec 9999 23:59:59 GMT"}, std::to_string(253402300799LL - 784111777LL)},
        // The obsolete forms are dates too, in any letter case.
        {{date, "Expires: Sunday, 06-Nov-94 09:49:37 GMT"}, "3600"},
        {{date, "Expires: Sun Nov  6 09:49:37 1994"}, "3600"},
        {{"date: sun, 06 nov 1994 08:49:37 gmt", "EXPIRES: SUN, 06 NOV 1994 09:49:37 GMT"}, "3600"},
        // Expires at or before Date: expired.
        {{date, "Expires: Sun, 06 Nov 1994 08:49:37 GMT"}, "0"},
        {{date, "Expires: Sun, 06 Nov 1994 08:49:36 GMT"}, "0"},
        // An Expires that is no HTTP date, or more than one: expired.
        {{date, "Expires: 0"}, "0"},
        {{date, "Expires: -1"}, "0"},
        {{date, "Expires:"}, "0"},
        {{date, "Expires: Sun, 06 Nov 1994 09:49:37 AEST"}, "0"},
        {{date, "Expires: Sun, 06 Nov 1994 09:49:37 +0000"}, "0"},
        {{date, "Expires: Sun, 06 Nov 94 09:49:37 GMT"}, "0"},
        {{date, "Expires: Sun, 6 Nov 1994 09:49:37 GMT"}, "0"},
        {{date, "Expires: Sun, 31 Nov 1994 09:49:37 GMT"}, "0"},
        {{date, hourLater, "Expires: Sun, 06 Nov 1994 10:49:37 GMT"}, "0"},
        {{date, "Expires: Sun, 06 Nov 1994 10:49:37 GMT", hourLater}, "0"},
        // ... the same value twice is one.
        {{date, hourLater, hourLater}, "3600"},
        // Without a Date that is one, Expires counts from the arrival.
        {{"Expires: Tue, 14 Nov 2023 23:13:20 GMT"}, "3600"},
        {{"Date: yesterday", "Expires: Tue, 14 Nov 2023 23:13:20 GMT"}, "3600"},
        {{"Date: Tue, 14 Nov 2023 22:13:20 AEST", "Expires: Tue, 14 Nov 2023 23:13:20 GMT"}, "3600"},
        {{"Expires: Tue, 14 Nov 2023 22:13:20 GMT"}, "0"},
        {{"Expires: Sun, 06 Nov 1994 09:49:37 GMT"}, "0"},
        // Nothing to time it with.
        {{}, none},
        {{date}, none},
        {{"Cache-Control: public"}, none},
    };
    // Compares optionals, so a lifetime of "0" does not pass for a missing one.
    for (const Case& c : cases) EXPECT_EQ(c.lifetime, LifetimeText(Answer(c.lines), arrival)) << Label(c.lines);
}

// The age on arrival is the larger of two values: the Age field, and the arrival less the Date,
// with a Date in the future counting as 0. With a Date one hour back, "Age: 60" gives 3600 and
// "Age: 7200" gives 7200.
TEST(Freshness, TheDateColumnIsTheArrivalLessTheAgeOnArrival) {
    // The Date one hour before it yields an age of 3600 only because both refer to this moment, so
    // the two constants must be changed together.
    const std::int64_t arrival = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    const std::string hourBefore = "Date: Tue, 14 Nov 2023 21:13:20 GMT";
    struct Case {
        std::vector<std::string> lines;
        std::int64_t initialAge;
    } cases[] = {
        {{}, 0},
        {{"Age: 7200"}, 7200},
        {{"age:7200"}, 7200},
        {{"Age:  60  "}, 60},
        {{"Age: 0"}, 0},
        // The first value of the first line.
        {{"Age: 5, 100"}, 5},
        {{"Age: 5", "Age: 100"}, 5},
        // Anything but digits is no Age.
        {{"Age: -5"}, 0},
        {{"Age: 1.5"}, 0},
        {{"Age: soon"}, 0},
        {{"Age: \"60\""}, 0},
        {{"Age:"}, 0},
        // Beyond 2^31 it counts as 2^31.
        {{"Age: 99999999999999999999"}, 2147483648LL},
        // A Date behind the arrival makes the answer as old; one ahead of it
        // (a server clock that is ahead) counts for nothing.
        {{hourBefore}, 3600},
        {{hourBefore, "Age: 60"}, 3600},
        {{hourBefore, "Age: 7200"}, 7200},
        {{"Date: Tue, 14 Nov 2023 23:13:20 GMT"}, 0},
        {{"Date: Tue, 14 Nov 2023 23:13:20 GMT", "Age: 30"}, 30},
        {{"Date: Tue, 14 Nov 2023 21:13:20 AEST"}, 0},
        {{"Date: Sunday, 14-Nov-23 21:13:20 GMT"}, 3600},  // the day's name is not checked
        {{"Date: Tue Nov 14 21:13:20 2023"}, 3600},
    };
    // Each case is checked twice, as an age and as the text for the Date column, which is the
    // arrival less that age. "Age: 7200" must give "1699992800". Moving the stored time back like
    // this lets later age calculations simply subtract the column from the current time.
    for (const Case& c : cases) {
        EXPECT_EQ(c.initialAge, InitialAge(Answer(c.lines), arrival)) << Label(c.lines);
        EXPECT_EQ(std::to_string(arrival - c.initialAge), StoredAtText(Answer(c.lines), arrival)) << Label(c.lines);
    }
}

// Builds a row from the texts exactly as given, without trimming or checking them, so that the
// cases can hold malformed columns. A null leaves the column out, while an empty string adds it
// with an empty text.
CacheEntry Entry(const char* maxAge, const char* date) {
    CacheEntry entry;
    if (maxAge) entry.Add(MaxAgeColumn, maxAge);
    if (date) entry.Add(DateColumn, date);
    return entry;
}

// A row is fresh while now is below the Date column plus the lifetime: 1000000 and 3600 are fresh
// at 1003599 and no longer at 1003600. Numbers are read up to the first character that does not
// belong to them, so "3600, must-revalidate" counts as 3600. The rows without a usable Date are
// asked at time 0 on purpose, because a Date wrongly read as 0 would make them fresh there.
TEST(Freshness, FreshUntilJustBeforeStoredAtPlusLifetime) {
    struct Case {
        const char *maxAge, *date;
        // Close to the top of the 64-bit range the sum of Date and lifetime has to stop at
        // 9223372036854775807. At 9223372036854775806 the row is then still fresh, whereas a sum
        // that wrapped round to a negative number would make it stale.
        std::int64_t now;
        bool fresh;
    } cases[] = {
        {"3600", "1000000", 1000000, true},
        {"3600", "1000000", 1003599, true},
        {"3600", "1000000", 1003600, false},
        {"3600, must-revalidate", "1000000", 1003599, true},
        {" \t+3600", " 1000000", 1003599, true},  // read as atoi reads
        {"0", "1000000", 1000000, false},
        {"-5", "1000000", 999990, false},
        {"0", "1000000", 999990, false},  // a clock gone back does not make a lifetime of 0 fresh
        {"soon", "1000000", 1000000, false},
        {"", "1000000", 1000000, false},
        {"3600", "", 0, false},
        {"3600", kAbsent, 0, false},
        {kAbsent, "1000000", 1000000, false},
        // 64-bit times and lifetimes; 32-bit texts of earlier versions read unchanged.
        {"3600", "4102444800", 4102448399, true},
        {"3600", "4102444800", 4102448400, false},
        {"3000000000", "2147483647", 5147483646, true},
        {"3000000000", "2147483647", 5147483647, false},
        {"99999999999999999999", "1000000", 9223372036854775806, true},  // saturates, no overflow
        {"9223372036854775807", "9223372036854775807", 9223372036854775806, true},
        // A row stored under a clock that was ahead: fresh only within a
        // day's skew of now.
        {"60", "1157680000", 1000000000, false},  // five years ahead
        {"3600", "1086400", 1000000, true},      // exactly a day ahead
        {"3600", "1086401", 1000000, false},
        {"3600", "1003600", 1000000, true},      // an hour ahead
    };
    // The last cases hold the bound for rows dated in the future: 1086400 is 86400 seconds ahead
    // of 1000000 and is accepted, 1086401 is one second more and is not, although its lifetime has
    // not run out.
    for (const Case& c : cases) {
        EXPECT_EQ(c.fresh, IsFresh(Entry(c.maxAge, c.date), c.now))
            << (c.maxAge ? c.maxAge : "-") << " from " << (c.date ? c.date : "-") << " at " << c.now;
    }
}

// The age needs the Date column alone; a row without a max-age has one too. A difference below
// zero is raised to 0.
TEST(Freshness, CurrentAgeIsTheTimeSinceTheDateColumn) {
    EXPECT_EQ(0, CurrentAge(Entry("60", "1000000"), 1000000));
    EXPECT_EQ(7200, CurrentAge(Entry("60", "1000000"), 1007200));
    EXPECT_EQ(7200, CurrentAge(Entry(kAbsent, " +1000000"), 1007200));
    // A clock gone back, or no Date: 0.
    EXPECT_EQ(0, CurrentAge(Entry("60", "1000000"), 999000));
    // An age of 0 does not make such a row usable: the test above shows that IsFresh refuses a row
    // whose Date is absent or empty.
    EXPECT_EQ(0, CurrentAge(Entry("60", kAbsent), 1000000));
    EXPECT_EQ(0, CurrentAge(Entry("60", ""), 1000000));
    // The true difference is about twice the largest 64-bit value, so a plain subtraction would
    // overflow. The result stops at the maximum instead.
    EXPECT_EQ(9223372036854775807LL, CurrentAge(Entry("60", "-9223372036854775807"), 9223372036854775806LL));
}

RequestCacheControl Request(std::vector<const char*> cacheControl, bool pragmaNoCache = false) {
    Http::Base::CacheControl directives;
    for (const char* value : cacheControl) directives.AddFieldValue(value);
    return ReadRequestCacheControl(directives, pragmaNoCache);
}

TEST(Freshness, WhatARequestAsksOfTheCache) {
    // Without directives nothing is asked for. The optional numbers convert to true when they hold
    // a value, even 0, so the second check proves that they are unset and not merely zero.
    RequestCacheControl request = Request({});
    EXPECT_FALSE(request.noCache || request.noStore || request.onlyIfCached || request.maxStale);
    EXPECT_FALSE(request.maxAge || request.minFresh || request.maxStaleLimit);

    EXPECT_TRUE(Request({"No-Cache"}).noCache);
    EXPECT_TRUE(Request({"no-cache=\"x\""}).noCache);
    EXPECT_TRUE(Request({}, true).noCache);
    // A max-age of 0 sets noCache as well, since no stored answer could satisfy it without being
    // confirmed. It is judged by its number and not its spelling, so "00" does the same and "1"
    // does not.
    EXPECT_TRUE(Request({"max-age=0"}).noCache);
    EXPECT_TRUE(Request({"max-age=00"}).noCache);
    EXPECT_FALSE(Request({"max-age=1"}).noCache);
    EXPECT_FALSE(Request({"x=\"no-cache\""}).noCache);
    EXPECT_TRUE(Request({"NO-STORE"}).noStore);
    EXPECT_TRUE(Request({"max-age=5", "only-if-cached"}).onlyIfCached);
    // The first max-age counts, and the 0 after it is ignored.
    EXPECT_EQ(5, Request({"max-age=5, max-age=0"}).maxAge);
    EXPECT_EQ(std::nullopt, Request({"max-age=five"}).maxAge);
    EXPECT_EQ(30, Request({"Min-Fresh=30"}).minFresh);

    // Without an argument, max-stale accepts any staleness: the flag is set and the limit stays
    // unset. Code that reads the limit must therefore look at the flag first.
    request = Request({"max-stale"});
    EXPECT_TRUE(request.maxStale);
    EXPECT_EQ(std::nullopt, request.maxStaleLimit);
    request = Request({"max-stale=\"600\""});
    EXPECT_TRUE(request.maxStale);
    EXPECT_EQ(600, request.maxStaleLimit);
    // A limit that is no number allows nothing; the first counts.
    EXPECT_FALSE(Request({"max-stale=later"}).maxStale);
    // The unreadable first max-stale decides. The second, which alone would accept any staleness,
    // does not widen the request.
    EXPECT_FALSE(Request({"max-stale=", "max-stale"}).maxStale);
    EXPECT_EQ(10, Request({"max-stale=10, max-stale"}).maxStaleLimit);
}

// Serving combines the row's freshness with the request's wishes, and the bounds differ by one
// second. max-age includes its limit: an age of 60 passes, 61 does not. max-stale does too: the
// row expires at 1003600 and is served with "max-stale=60" up to 1003660. min-fresh excludes it:
// at 1003540 exactly 60 seconds are left and the row is refused, at 1003539 there are 61.
TEST(Freshness, WhatMayBeServedWithoutAsking) {
    // Stored at 1000000 with a lifetime of an hour.
    auto entry = [](const char* maxAge, const char* mustRevalidate) {
        CacheEntry stored = Entry(maxAge, "1000000");
        // A null adds no record at all, which differs from a record of "0".
        if (mustRevalidate) stored.Add(MustRevalidateRecord, mustRevalidate);
        return stored;
    };
    // The three rows differ only in their must-revalidate record. Without a record the row is
    // treated as strictly as with "1": it is served while fresh, but max-stale does not extend it.
    // Only an explicit "0" permits stale use.
    const CacheEntry plain = entry("3600", "0"), strict = entry("3600", "1"), unrecorded = entry("3600", kAbsent);
    // Without a max-age the row counts as having a lifetime of 0, so its staleness starts at
    // 1000000 and "max-stale=10" reaches to 1000010.
    const CacheEntry noLifetime = entry(kAbsent, "0");
    struct Case {
        const char* what;
        // A reference, so it must be bound to one of the named rows above; they outlive the table.
        const CacheEntry& stored;
        std::vector<const char*> cacheControl;
        std::int64_t now;
        bool served;
    } cases[] = {
        {"fresh", plain, {}, 1003599, true},
        {"stale", plain, {}, 1003600, false},
        {"no-cache", plain, {"no-cache"}, 1000000, false},
        {"max-age=0", plain, {"max-age=0"}, 1000000, false},
        {"within max-age", plain, {"max-age=60"}, 1000060, true},
        {"older than max-age", plain, {"max-age=60"}, 1000061, false},
        {"max-age without lifetime left", plain, {"max-age=7200"}, 1003600, false},
        {"stays fresh min-fresh more", plain, {"min-fresh=60"}, 1003539, true},
        {"not for min-fresh more", plain, {"min-fresh=60"}, 1003540, false},
        {"min-fresh=0", plain, {"min-fresh=0"}, 1003599, true},
        {"fresh, with max-stale", plain, {"max-stale"}, 1000000, true},
        {"stale, any staleness", plain, {"max-stale"}, 9000000, true},
        {"stale within max-stale", plain, {"max-stale=60"}, 1003660, true},
        {"stale past max-stale", plain, {"max-stale=60"}, 1003661, false},
        {"max-stale and max-age", plain, {"max-stale", "max-age=4000"}, 1004001, false},
        {"max-stale and no-cache", plain, {"max-stale, no-cache"}, 1003700, false},
        {"must-revalidate: never stale", strict, {"max-stale"}, 1003600, false},
        {"must-revalidate, fresh", strict, {"max-stale"}, 1003599, true},
        {"no record: never stale", unrecorded, {"max-stale"}, 1003600, false},
        {"no lifetime: stale from the start", noLifetime, {}, 1000000, false},
        {"no lifetime, within max-stale", noLifetime, {"max-stale=10"}, 1000010, true},
        {"no lifetime, past max-stale", noLifetime, {"max-stale=10"}, 1000011, false},
        {"stored a year ahead", plain, {"max-stale"}, 1000000 - 365 * 86400, false},
    };
    // Wishes add up, and each one can refuse on its own. With "max-stale" and "max-age=4000" at
    // 1004001 the staleness is accepted, but the age of 4001 is too high. A row dated a year ahead
    // is refused even with an unlimited max-stale.
    for (const Case& c : cases) EXPECT_EQ(c.served, MayServe(c.stored, c.now, Request(c.cacheControl))) << c.what;
}

// The date validator comes before the ETag, and both values are sent back exactly as stored,
// including the weak mark and the space inside the quotes. An empty column yields no line, just
// like an absent one.
TEST(Freshness, ValidatorLinesInOrder) {
    struct Case {
        const char *lastModified, *etag;
        std::vector<std::string> lines;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "W/\"a b\"",
         {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "If-None-Match: W/\"a b\""}},
        {kAbsent, "\"v1\"", {"If-None-Match: \"v1\""}},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "", {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}},
        {"", kAbsent, {}},
        {kAbsent, kAbsent, {}},
    };
    for (const Case& c : cases) {
        CacheEntry entry;
        if (c.lastModified) entry.Add(LastModifiedColumn, c.lastModified);
        if (c.etag) entry.Add(ETagColumn, c.etag);
        // Present in every row to show that a column which is no validator adds no line.
        entry.Add(MaxAgeColumn, "60");
        EXPECT_EQ(c.lines, ValidatorHeaderLines(entry));
    }
}

// Find returns null for a name that was never added, so callers have to check before they
// dereference. A second Add under the same name changes nothing that Find returns, so a column
// cannot be updated by adding it again.
TEST(Freshness, AnEntryKeepsTheFirstTextOfAName) {
    CacheEntry entry;
    EXPECT_TRUE(entry.IsEmpty());
    EXPECT_EQ(nullptr, entry.Find(ETagColumn));
    entry.Add(ETagColumn, "\"first\"");
    entry.Add(ETagColumn, "\"second\"");
    ASSERT_NE(nullptr, entry.Find(ETagColumn));
    EXPECT_EQ("\"first\"", *entry.Find(ETagColumn));
    EXPECT_FALSE(entry.IsEmpty());
}

}  // namespace

// VaryNames returns the named headers in lower case, sorted, without duplicates and joined by
// commas, so the order and spelling of a server's Vary lines do not matter. An empty text means
// that the answer does not vary. No value means that it cannot be matched by request headers here:
// for "*", and also for Cookie and Authorization, even beside harmless names.
TEST(Freshness, VaryNamesAndTheDigestOfTheirValues) {
    using CacheVary::VaryDigest;
    using CacheVary::VaryNames;
    struct Case {
        Http::Base::HeaderLines response;
        std::optional<std::string> names;
    } cases[] = {
        {{"HTTP/1.1 200 OK"}, std::string()},
        {{"HTTP/1.1 200 OK", "Vary: Accept-Language"}, std::string("accept-language")},
        {{"HTTP/1.1 200 OK", "vary: Accept-Encoding, ACCEPT-LANGUAGE,accept-encoding"},
         std::string("accept-encoding,accept-language")},
        {{"HTTP/1.1 200 OK", "Vary: Accept-Language", "Vary: Accept"}, std::string("accept,accept-language")},
        {{"HTTP/1.1 200 OK", "Vary: *"}, std::nullopt},
        {{"HTTP/1.1 200 OK", "Vary: Accept, *"}, std::nullopt},
        {{"HTTP/1.1 200 OK", "Vary: Cookie"}, std::nullopt},
        {{"HTTP/1.1 200 OK", "Vary: accept, Authorization"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.names, VaryNames(c.response)) << c.response.back();

    const std::string names = "accept-encoding,accept-language";
    // X-Other is not among the names, so its value and its place in the list leave the digest
    // unchanged. The comparison below relies on that.
    const std::string de = VaryDigest(names, {"X-Other: 1", "Accept-Language: de"});
    EXPECT_EQ(64u, de.size());
    EXPECT_EQ(de, VaryDigest(names, {"accept-language:  de ", "X-Other: 2"})) << "names in any case, values trimmed";
    EXPECT_NE(de, VaryDigest(names, {"Accept-Language: en"}));
    // A named header that is present in one request and absent in the other changes the digest,
    // even when the remaining values agree.
    EXPECT_NE(de, VaryDigest(names, {"Accept-Language: de", "Accept-Encoding: gzip"}));
    // No line, and a line with an empty value, differ from each other and from any value.
    const std::string none = VaryDigest(names, {});
    EXPECT_EQ(none, VaryDigest(names, {"Accept-Language:"})) << "\"Name:\" removes the line";
    // In libcurl's header lists "Name;" sends the header with an empty value, while "Name:"
    // removes it, so the two must not share a digest.
    EXPECT_NE(none, VaryDigest(names, {"Accept-Language;"}));
    EXPECT_NE(none, de);
    // The first line of a name counts.
    EXPECT_EQ(de, VaryDigest(names, {"Accept-Language: de", "Accept-Language: en"}));
    // With no names to look at the result is an empty text instead of a digest of nothing.
    EXPECT_EQ("", VaryDigest("", {"Accept-Language: de"}));
}
