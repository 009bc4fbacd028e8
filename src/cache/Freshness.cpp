#include "cache/Freshness.h"

#include <cstring>
#include <ctime>
#include <limits>

#include "headers/CLocaleChars.h"
#include "headers/HttpDate.h"
#include "platform/Platform.h"

namespace {

const char kMaxAge[] = "max-age=";

// An HTTP date as seconds, or -1 when it does not parse or lies outside the
// range of the time conversion (1970 to 3000).
std::int64_t HttpDateSeconds(const char* text) {
    std::tm time{};
    if (ParseTime(text, HttpDateFormat, &time) == nullptr) return -1;
    return platform::MakeTime(time);
}

// A stored number read as atoi reads it, but in 64 bits and saturating.
std::int64_t StoredNumber(const std::string& text) {
    const char* p = text.c_str();
    while (IsCSpace(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; IsCDigit(*p); ++p) {
        int digit = *p - '0';
        if (value > (limit - digit) / 10) return negative ? std::numeric_limits<std::int64_t>::min() : limit;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool HasText(const std::string* text) { return text != nullptr && !text->empty(); }

}  // namespace

bool IsStorable(const char* lastModified, const char* etag, const char* cacheControl, const char* expires) {
    if (lastModified == nullptr && etag == nullptr && cacheControl == nullptr && expires == nullptr) return false;
    for (const char* validator : {lastModified, etag})
        if (validator != nullptr && std::strlen(validator) > kMaximumValidatorLength) return false;
    if (cacheControl != nullptr) {
        // "No-Cache" asks for a revalidation as much as "no-cache" does.
        if (ContainsIgnoringCase(cacheControl, "no-cache")) return false;
        // A response its server marked no-store must not be kept on disk.
        if (ContainsIgnoringCase(cacheControl, "no-store")) return false;
    }
    return true;
}

std::optional<std::string> MaxAgeText(const char* cacheControl) {
    if (cacheControl == nullptr) return std::nullopt;
    const char* found = std::strstr(cacheControl, kMaxAge);
    if (found == nullptr) return std::nullopt;
    return std::string(found + std::strlen(kMaxAge));
}

std::optional<std::string> LifetimeText(const char* cacheControl, const char* date, const char* expires) {
    std::optional<std::string> maxAge = MaxAgeText(cacheControl);
    if (maxAge) return maxAge;
    if (date == nullptr || expires == nullptr) return std::nullopt;
    std::int64_t dateTime = HttpDateSeconds(date);
    std::int64_t expiresTime = HttpDateSeconds(expires);
    if (dateTime == -1 || expiresTime == -1) return std::nullopt;
    std::int64_t lifetime = expiresTime - dateTime;
    if (lifetime <= 0) return std::nullopt;
    return std::to_string(lifetime);
}

std::string StoredAtText() { return std::to_string(platform::CurrentTime()); }

bool IsFresh(const CacheEntry& entry, std::int64_t now) {
    const std::string* maxAge = entry.Find(MaxAgeColumn);
    const std::string* date = entry.Find(DateColumn);
    if (!HasText(maxAge) || !HasText(date)) return false;
    std::int64_t lifetime = StoredNumber(*maxAge);
    std::int64_t storedAt = StoredNumber(*date);
    // Also when the clock has gone back past storedAt.
    if (lifetime <= 0) return false;
    // Stored under a clock that was ahead: counted from then, the entry would
    // stay fresh for as long again.
    if (storedAt > now && storedAt - now > kClockSkewAllowance) return false;
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t freshUntil = storedAt > limit - lifetime ? limit : storedAt + lifetime;
    return now < freshUntil;
}

std::int64_t CurrentAge(const CacheEntry& entry, std::int64_t now) {
    const std::string* date = entry.Find(DateColumn);
    if (date == nullptr || date->empty()) return 0;
    const std::int64_t age = now - static_cast<std::int64_t>(std::atoi(date->c_str()));
    return age > 0 ? age : 0;
}

std::vector<std::string> ValidatorHeaderLines(const CacheEntry& entry) {
    std::vector<std::string> lines;
    const std::string* lastModified = entry.Find(LastModifiedColumn);
    const std::string* etag = entry.Find(ETagColumn);
    if (HasText(lastModified)) lines.push_back("If-Modified-Since: " + *lastModified);
    if (HasText(etag)) lines.push_back("If-None-Match: " + *etag);
    return lines;
}
