#include "cache/Freshness.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "headers/CLocaleChars.h"
#include "headers/HttpDate.h"
#include "headers/ResponseHeaders.h"

namespace {

using Http::Base::FindHeader;
using Http::Base::FindHeaders;
using Http::Base::HeaderLines;

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSmallest = std::numeric_limits<std::int64_t>::min();

// A stored number read as atoi reads it, but in 64 bits and saturating.
std::int64_t StoredNumber(const std::string& text) {
    const char* p = text.c_str();
    while (IsCSpace(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::int64_t value = 0;
    for (; IsCDigit(*p); ++p) {
        int digit = *p - '0';
        if (value > (kLargest - digit) / 10) return negative ? kSmallest : kLargest;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool HasText(const std::string* text) { return text != nullptr && !text->empty(); }

// a - b and a + b, saturating.
std::int64_t Minus(std::int64_t a, std::int64_t b) {
    if (b > 0 && a < kSmallest + b) return kSmallest;
    if (b < 0 && a > kLargest + b) return kLargest;
    return a - b;
}
std::int64_t Plus(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > kLargest - b) return kLargest;
    if (b < 0 && a < kSmallest - b) return kSmallest;
    return a + b;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The answer's Date as seconds, when its first Date line is an HTTP date.
std::optional<std::int64_t> DateOf(const HeaderLines& lines, std::int64_t now) {
    const char* date = FindHeader(lines, "Date");
    if (date == nullptr) return std::nullopt;
    return ParseHttpDate(date, now);
}

// Expires as seconds; nothing when it is no date or more than one value.
std::optional<std::int64_t> ExpiresOf(const std::vector<const char*>& values, std::int64_t now) {
    const std::string_view first = Trimmed(values.front());
    for (const char* value : values)
        if (Trimmed(value) != first) return std::nullopt;
    return ParseHttpDate(first, now);
}

// A stored entry's lifetime in seconds, or nothing when it has no MaxAge
// text or no Date text.
struct StoredTimes {
    std::int64_t lifetime = 0, storedAt = 0;
};
std::optional<StoredTimes> TimesOf(const CacheEntry& entry) {
    const std::string* maxAge = entry.Find(MaxAgeColumn);
    const std::string* date = entry.Find(DateColumn);
    if (!HasText(maxAge) || !HasText(date)) return std::nullopt;
    return StoredTimes{StoredNumber(*maxAge), StoredNumber(*date)};
}

// Stored under a clock that was ahead: counted from then, the entry would
// stay fresh for as long again.
bool StoredAhead(std::int64_t storedAt, std::int64_t now) {
    return storedAt > now && storedAt - now > kClockSkewAllowance;
}

}  // namespace

bool IsStorable(const HeaderLines& lines) {
    const char* lastModified = FindHeader(lines, "Last-Modified");
    const char* etag = FindHeader(lines, "ETag");
    const std::vector<const char*> cacheControlLines = FindHeaders(lines, "Cache-Control");
    const bool hasExpires = FindHeader(lines, "Expires") != nullptr;
    if (lastModified == nullptr && etag == nullptr && cacheControlLines.empty() && !hasExpires) return false;
    for (const char* validator : {lastModified, etag})
        if (validator != nullptr && std::strlen(validator) > kMaximumValidatorLength) return false;
    Http::Base::CacheControl cacheControl;
    for (const char* value : cacheControlLines) cacheControl.AddFieldValue(value);
    // "No-Cache" asks for a revalidation as much as "no-cache" does, and
    // no-cache="Set-Cookie" as much as no-cache: the answer is not kept.
    if (cacheControl.Has("no-cache")) return false;
    // A response its server marked no-store must not be kept on disk.
    if (cacheControl.Has("no-store")) return false;
    return true;
}

std::optional<std::string> LifetimeText(const HeaderLines& lines, std::int64_t arrival) {
    if (std::optional<std::int64_t> maxAge = Http::Base::ReadCacheControl(lines).Seconds("max-age"))
        return std::to_string(*maxAge);
    const std::vector<const char*> expiresLines = FindHeaders(lines, "Expires");
    if (expiresLines.empty()) return std::nullopt;
    // An Expires that is no date, or two that disagree, has expired.
    const std::optional<std::int64_t> expires = ExpiresOf(expiresLines, arrival);
    if (!expires) return std::string("0");
    const std::int64_t from = DateOf(lines, arrival).value_or(arrival);
    const std::int64_t lifetime = Minus(*expires, from);
    return std::to_string(lifetime > 0 ? lifetime : 0);
}

std::int64_t InitialAge(const HeaderLines& lines, std::int64_t arrival) {
    std::int64_t age = 0;
    if (const char* value = FindHeader(lines, "Age")) {
        std::string_view text(value);
        text = Trimmed(text.substr(0, text.find(',')));
        age = Http::Base::ReadDeltaSeconds(text).value_or(0);
    }
    if (std::optional<std::int64_t> date = DateOf(lines, arrival)) {
        const std::int64_t apparent = Minus(arrival, *date);
        if (apparent > age) age = apparent;
    }
    return age;
}

std::string StoredAtText(const HeaderLines& lines, std::int64_t arrival) {
    return std::to_string(Minus(arrival, InitialAge(lines, arrival)));
}

bool MustRevalidate(const HeaderLines& lines) { return Http::Base::ReadCacheControl(lines).Has("must-revalidate"); }

bool IsFresh(const CacheEntry& entry, std::int64_t now) {
    const std::optional<StoredTimes> times = TimesOf(entry);
    // Also when the clock has gone back past storedAt.
    if (!times || times->lifetime <= 0) return false;
    if (StoredAhead(times->storedAt, now)) return false;
    return now < Plus(times->storedAt, times->lifetime);
}

std::int64_t CurrentAge(const CacheEntry& entry, std::int64_t now) {
    const std::string* date = entry.Find(DateColumn);
    if (!HasText(date)) return 0;
    const std::int64_t age = Minus(now, StoredNumber(*date));
    return age > 0 ? age : 0;
}

RequestCacheControl ReadRequestCacheControl(const Http::Base::CacheControl& cacheControl, bool pragmaNoCache) {
    RequestCacheControl request;
    request.noCache = pragmaNoCache || cacheControl.Has("no-cache");
    request.noStore = cacheControl.Has("no-store");
    request.onlyIfCached = cacheControl.Has("only-if-cached");
    request.maxAge = cacheControl.Seconds("max-age");
    // What browsers send to have a stored answer confirmed.
    if (request.maxAge == 0) request.noCache = true;
    request.minFresh = cacheControl.Seconds("min-fresh");
    if (const Http::Base::CacheDirective* maxStale = cacheControl.Find("max-stale")) {
        if (!maxStale->hasArgument && maxStale->wellFormed) {
            request.maxStale = true;
        } else if (std::optional<std::int64_t> limit = cacheControl.Seconds("max-stale")) {
            request.maxStale = true;
            request.maxStaleLimit = limit;
        }
    }
    return request;
}

bool MayServe(const CacheEntry& entry, std::int64_t now, const RequestCacheControl& request) {
    if (request.noCache) return false;
    const std::int64_t age = CurrentAge(entry, now);
    if (request.maxAge && age > *request.maxAge) return false;
    if (IsFresh(entry, now)) {
        const std::optional<StoredTimes> times = TimesOf(entry);
        return Plus(now, request.minFresh.value_or(0)) < Plus(times->storedAt, times->lifetime);
    }
    if (!request.maxStale) return false;
    // Only an answer whose record says it allows it is served stale.
    const std::string* mustRevalidate = entry.Find(MustRevalidateRecord);
    if (mustRevalidate == nullptr || *mustRevalidate != "0") return false;
    const std::string* date = entry.Find(DateColumn);
    if (HasText(date) && StoredAhead(StoredNumber(*date), now)) return false;
    if (!request.maxStaleLimit) return true;
    const std::optional<StoredTimes> times = TimesOf(entry);
    const std::int64_t lifetime = times && times->lifetime > 0 ? times->lifetime : 0;
    return Minus(age, lifetime) <= *request.maxStaleLimit;
}

std::vector<std::string> ValidatorHeaderLines(const CacheEntry& entry) {
    std::vector<std::string> lines;
    const std::string* lastModified = entry.Find(LastModifiedColumn);
    const std::string* etag = entry.Find(ETagColumn);
    if (HasText(lastModified)) lines.push_back("If-Modified-Since: " + *lastModified);
    if (HasText(etag)) lines.push_back("If-None-Match: " + *etag);
    return lines;
}
