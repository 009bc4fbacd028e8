// The caching policy of downloads, as small rules over response header values
// (each a text or null when the response lacks the header) and stored texts.
// The database applies the storing rules when it stores a response; a
// download applies the freshness and validator rules before its transfer.
//
// Times are seconds since 1970 by this computer's clock. Stored times and
// lifetimes are decimal texts of 64-bit numbers; texts written as 32-bit
// numbers by earlier versions read back unchanged.
//
// The rules keep no state; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheEntry.h"

// The longest validator (Last-Modified or ETag value) a response may carry to
// be stored: every later request would send it back, and servers refuse
// request heads much longer.
constexpr std::size_t kMaximumValidatorLength = 8 * 1024;
// A row stored more than this far in the future of the current time was
// written under a clock that was ahead, and is never fresh.
constexpr std::int64_t kClockSkewAllowance = 24 * 60 * 60;

// Whether a response is kept: it carries a validator (Last-Modified, ETag) or
// caching information (Cache-Control, Expires), no validator longer than
// kMaximumValidatorLength, and its Cache-Control holds neither "no-cache" nor
// "no-store" (any letter case, anywhere in the value). Other directives are
// not looked at.
bool IsStorable(const char* lastModified, const char* etag, const char* cacheControl, const char* expires);

// The text after the first "max-age=" (exact letter case) of Cache-Control, to
// the end of the value; nothing when there is none. "public, max-age=3600,
// must-revalidate" gives "3600, must-revalidate": only the number at the
// start of a lifetime text counts.
std::optional<std::string> MaxAgeText(const char* cacheControl);

// The lifetime text of a response: MaxAgeText when there is one (even
// "max-age=0"), otherwise Expires minus Date in seconds when both are HTTP
// dates that convert to times and the difference is positive; otherwise
// nothing.
std::optional<std::string> LifetimeText(const char* cacheControl, const char* date, const char* expires);

// The current time as a decimal text: the moment a row is written.
std::string StoredAtText();

// Fresh exactly when the entry has non-empty MaxAge and Date texts, its
// lifetime is positive, storedAt is not more than kClockSkewAllowance ahead
// of now, and now < storedAt + lifetime. Both texts are read as
// atoi reads (leading white space, an optional sign, digits up to the first
// other character, 0 without digits), in 64 bits, saturating.
bool IsFresh(const CacheEntry& entry, std::int64_t now);

// The conditional request lines for a stored entry, in this order:
// "If-Modified-Since: " and the LastModified text, "If-None-Match: " and the
// ETag text, each only when its text is present and not empty.
std::vector<std::string> ValidatorHeaderLines(const CacheEntry& entry);

// The entry's current age in seconds at now: the time since it was
// stored (its Date text), never below 0.
std::int64_t CurrentAge(const CacheEntry& entry, std::int64_t now);
