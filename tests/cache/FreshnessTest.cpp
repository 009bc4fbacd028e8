/*
 * Tables of cases drive the functions that decide whether a response is stored, how long it lives,
 * whether a stored entry is still fresh and which request lines revalidate it. The storing side
 * turns header texts into column texts, and the reading side parses those texts back out of a
 * CacheEntry, so odd but accepted texts must survive both. Times are passed in as numbers except
 * where the stored-at text is made, so the freshness results don't depend on the clock. The last
 * test covers the normalised Vary names and the digest that ties them to a request's header lines.
 */
#include "cache/Freshness.h"
#include "cache/Vary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace {

// A null pointer means the header or column is missing, which the tables keep apart from an empty
// text.
const char* const kAbsent = nullptr;

// One of the four headers has to be present, and its mere presence is enough: Expires "0" and a
// lone must-revalidate both count. A no-cache or no-store then overrules everything else. It is
// matched as plain text and not as a directive, which is why "x-no-store-ext=1" is refused too.
TEST(Freshness, WhatIsStored) {
    struct Case {
        const char *lastModified, *etag, *cacheControl, *expires;
        bool storable;
    } cases[] = {
        {kAbsent, kAbsent, kAbsent, kAbsent, false},  // only a Date, or nothing
        {"Sun, 06 Nov 1994 08:49:37 GMT", kAbsent, kAbsent, kAbsent, true},
        {kAbsent, "\"v1\"", kAbsent, kAbsent, true},
        {kAbsent, kAbsent, "max-age=60", kAbsent, true},
        {kAbsent, kAbsent, kAbsent, "0", true},
        {kAbsent, kAbsent, "private, max-age=60", kAbsent, true},
        {kAbsent, kAbsent, "must-revalidate", kAbsent, true},
        // no-cache in any letter case, anywhere in the value.
        {kAbsent, "\"v1\"", "no-cache", kAbsent, false},
        {kAbsent, "\"v1\"", "private=\"x\", no-cache=\"Set-Cookie\"", kAbsent, false},
        {kAbsent, "\"v1\"", "No-Cache, max-age=600", kAbsent, false},
        // no-store in any letter case, anywhere in the value.
        {kAbsent, "\"v1\"", "no-store", kAbsent, false},
        {kAbsent, "\"v1\"", "max-age=60, NO-STORE", kAbsent, false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", kAbsent, "public, No-Store", kAbsent, false},
        {kAbsent, "\"v1\"", "x-no-store-ext=1", kAbsent, false},
    };
    for (const Case& c : cases) {
        // The four arguments have the same type, so a swapped pair would still compile; keep them
        // in the order of the table's fields.
        EXPECT_EQ(c.storable, IsStorable(c.lastModified, c.etag, c.cacheControl, c.expires))
            << (c.cacheControl ? c.cacheControl : "(no Cache-Control)");
    }
    // Validators up to 8 KiB; a longer one would be sent back with every
    // later request.
    const std::string longest(kMaximumValidatorLength, 'e'), longer(kMaximumValidatorLength + 1, 'e');
    // The limit itself is accepted and one character more is refused. An overlong validator makes
    // the whole response unstorable, even beside a short ETag and a usable max-age.
    EXPECT_TRUE(IsStorable(kAbsent, longest.c_str(), "max-age=60", kAbsent));
    EXPECT_FALSE(IsStorable(kAbsent, longer.c_str(), "max-age=60", kAbsent));
    EXPECT_FALSE(IsStorable(longer.c_str(), "\"v1\"", "max-age=60", kAbsent));
}

// The max-age text runs from behind the equals sign to the end of the header, so "3600,
// must-revalidate" is kept whole and the later number parsing has to stop at the comma. Without
// max-age the lifetime is Expires minus Date in seconds: 09:49:37 less 08:49:37 gives 3600, and
// one day and one second gives 86401. From 15 January to 15 July 2024 is 182 days, with no hour
// lost to summer time.
TEST(Freshness, LifetimesFromMaxAgeThenFromExpiresMinusDate) {
    // No value means that there is no lifetime, while "max-age=" yields an empty text; the
    // optional keeps these two results apart.
    const std::optional<std::string> none;
    const char date[] = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char *cacheControl, *date, *expires;
        std::optional<std::string> maxAge, lifetime;
    } cases[] = {
        {"max-age=3600", kAbsent, kAbsent, "3600", "3600"},
        {"public, max-age=3600, must-revalidate", kAbsent, kAbsent, "3600, must-revalidate",
         "3600, must-revalidate"},
        {"private, max-age=60", kAbsent, kAbsent, "60", "60"},
        // max-age wins over Expires even at 0; s-maxage and other letter case are not max-age.
        {"max-age=0", date, "Sun, 06 Nov 1994 09:49:37 GMT", "0", "0"},
        {"s-maxage=60", kAbsent, kAbsent, none, none},
        {"Max-Age=60", kAbsent, kAbsent, none, none},
        {"max-age=", kAbsent, kAbsent, "", ""},
        {kAbsent, date, "Sun, 06 Nov 1994 09:49:37 GMT", none, "3600"},
        {"public", date, "Mon, 07 Nov 1994 08:49:38 GMT", none, "86401"},
        // From winter into summer the difference stays exact.
        {kAbsent, "Mon, 15 Jan 2024 12:00:00 GMT", "Mon, 15 Jul 2024 12:00:00 GMT", none,
         std::to_string(182LL * 86400)},
        // Expires at or before Date, or unparsable, or without a Date: no lifetime.
        {kAbsent, date, date, none, none},
        {kAbsent, date, "Sun, 06 Nov 1994 08:49:36 GMT", none, none},
        {kAbsent, date, "0", none, none},
        {kAbsent, kAbsent, "Sun, 06 Nov 1994 09:49:37 GMT", none, none},
        {kAbsent, "yesterday", "Sun, 06 Nov 1994 09:49:37 GMT", none, none},
        // Outside the time conversion's range (1970 to 3000): no lifetime.
        {kAbsent, date, "Fri, 31 Dec 9999 23:59:59 GMT", none, none},
        {kAbsent, "Sun, 06 Nov 94 08:49:37 GMT", "Sun, 06 Nov 94 09:49:37 GMT", none, none},
        // Differences beyond 32 bits are written whole.
        {kAbsent, "Thu, 01 Jan 1970 12:00:00 GMT", "Fri, 01 Jan 2900 12:00:00 GMT", none,
         std::to_string(339676LL * 86400)},
    };
    for (const Case& c : cases) {
        // A std::string can't be built from a null pointer, so missing headers are shown as a
        // dash.
        std::string label = std::string(c.cacheControl ? c.cacheControl : "-") + " / " + (c.date ? c.date : "-") +
                            " / " + (c.expires ? c.expires : "-");
        // MaxAgeText sees Cache-Control alone; LifetimeText must agree with it whenever it finds
        // something, and only otherwise turns to the two dates.
        EXPECT_EQ(c.maxAge, MaxAgeText(c.cacheControl)) << label;
        EXPECT_EQ(c.lifetime, LifetimeText(c.cacheControl, c.date, c.expires)) << label;
    }
}

TEST(Freshness, StoredAtIsTheCurrentTimeInDecimal) {
    // The clock is read on both sides of the call, so the text can be checked without knowing the
    // exact time. Equality is allowed because the readings may coincide.
    std::int64_t before = platform::CurrentTime();
    std::string text = StoredAtText();
    std::int64_t after = platform::CurrentTime();
    ASSERT_FALSE(text.empty());
    // Digits only, so a sign or a blank fails here. The emptiness check has to come first, since
    // std::stoll throws on a text without a number.
    EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789")) << text;
    std::int64_t storedAt = std::stoll(text);
    EXPECT_LE(before, storedAt);
    EXPECT_GE(after, storedAt);
}

// A null argument leaves the column out of the entry, while an empty string is added as a text, so
// both kinds of incomplete row can be built.
CacheEntry Entry(const char* maxAge, const char* date) {
    CacheEntry entry;
    if (maxAge) entry.Add(MaxAgeColumn, maxAge);
    if (date) entry.Add(DateColumn, date);
    return entry;
}

// An entry is fresh while now is below stored-at plus lifetime: 1000000 + 3600 is 1003600, so
// 1003599 is fresh and 1003600 is not. The lifetime must also be above zero, or the "0" row at
// 999990 would pass, being earlier than 1000000. A stored-at time more than 86400 ahead of now is
// refused, hence 1086400 passes at 1000000 and 1086401 doesn't.
TEST(Freshness, FreshUntilJustBeforeStoredAtPlusLifetime) {
    // The rows without a stored-at time use now = 0 on purpose: read as zero, the missing time
    // would give 0 < 3600 and look fresh, so it has to be refused as missing.
    struct Case {
        const char *maxAge, *date;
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
    for (const Case& c : cases) {
        EXPECT_EQ(c.fresh, IsFresh(Entry(c.maxAge, c.date), c.now))
            << (c.maxAge ? c.maxAge : "-") << " from " << (c.date ? c.date : "-") << " at " << c.now;
    }
}

// The vectors are compared whole, so the date line must come before the ETag line. The stored
// texts go out unchanged, with quotes, weak prefix and inner blanks, and an empty text gives no
// line at all.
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
        // An unrelated column keeps the entry from being empty and must not add a line of its own.
        entry.Add(MaxAgeColumn, "60");
        EXPECT_EQ(c.lines, ValidatorHeaderLines(entry));
    }
}

// A second Add under the same name is ignored and doesn't overwrite. Find returns null for an
// unknown name, so callers have to check before they dereference.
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

// Names are lowercased, sorted, freed of duplicates and gathered over several Vary lines, so equal
// sets give equal text. A star, Cookie or Authorization anywhere in the list gives no value, which
// differs from the empty text of a response without Vary.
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
    // The digest takes only the lines named in the list, so the X-Other line and its position have
    // no effect.
    const std::string de = VaryDigest(names, {"X-Other: 1", "Accept-Language: de"});
    EXPECT_EQ(64u, de.size());
    EXPECT_EQ(de, VaryDigest(names, {"accept-language:  de ", "X-Other: 2"})) << "names in any case, values trimmed";
    EXPECT_NE(de, VaryDigest(names, {"Accept-Language: en"}));
    EXPECT_NE(de, VaryDigest(names, {"Accept-Language: de", "Accept-Encoding: gzip"}));
    // No line, and a line with an empty value, differ from each other and from any value.
    const std::string none = VaryDigest(names, {});
    // As in libcurl's header lists, a name with a colon and nothing behind it removes the header,
    // so it counts as no line. A name with a semicolon sends the header empty, which is a value of
    // its own.
    EXPECT_EQ(none, VaryDigest(names, {"Accept-Language:"})) << "\"Name:\" removes the line";
    EXPECT_NE(none, VaryDigest(names, {"Accept-Language;"}));
    EXPECT_NE(none, de);
    // The first line of a name counts.
    EXPECT_EQ(de, VaryDigest(names, {"Accept-Language: de", "Accept-Language: en"}));
    // With no names the digest is empty, whatever the request sends.
    EXPECT_EQ("", VaryDigest("", {"Accept-Language: de"}));
}
