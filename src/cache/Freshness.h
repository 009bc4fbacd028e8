// The caching policy of downloads, as small rules over an answer's header
// lines, a request's own Cache-Control, and stored texts. The database
// applies the storing rules when it stores a response; a download applies
// the freshness, request and validator rules before its transfer.
//
// Times are seconds since 1970 by this computer's clock. Stored times and
// lifetimes are decimal texts of 64-bit numbers; texts written as 32-bit
// numbers by earlier versions read back unchanged.
//
// Ages. An answer may already be old when it arrives: a cache on its way
// says so in Age, and a Date behind the arrival time shows it too. Its age
// on arrival (its initial age) is the larger of the two. The Date column of
// a stored answer is written as the arrival time less that initial age,
// the moment the answer was as new as it gets, so that the old rule (fresh
// while now < Date + MaxAge) reads every row right, whoever wrote it: a row
// of an earlier version or another program, written at arrival, simply
// counts as arrived new. The current age of an entry is now - Date.
//
// The rules keep no state; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheEntry.h"
#include "headers/CacheControl.h"
#include "headers/HeaderLines.h"

// The longest validator (Last-Modified or ETag value) a response may carry to
// be stored: every later request would send it back, and servers refuse
// request heads much longer.
constexpr std::size_t kMaximumValidatorLength = 8 * 1024;
// A row stored more than this far in the future of the current time was
// written under a clock that was ahead, and is never fresh.
constexpr std::int64_t kClockSkewAllowance = 24 * 60 * 60;

// Whether a response is kept: it carries a validator (Last-Modified, ETag) or
// caching information (Cache-Control, Expires), no validator longer than
// kMaximumValidatorLength, and no Cache-Control line of it holds a no-cache
// or no-store directive (in any letter case, with an argument or without,
// well formed or not; see headers/CacheControl.h). A directive's name
// inside another's quoted argument is no directive.
bool IsStorable(const Http::Base::HeaderLines& lines);

// The lifetime text of a response that arrived at `arrival`:
//   - its max-age in seconds when the first max-age directive of its
//     Cache-Control lines is well formed with a decimal argument (at most
//     2^31; "max-age=0" gives "0"); a max-age that is not is ignored;
//   - otherwise, with Expires lines: "0" (already expired) unless they
//     hold one value (lines repeating the same text count as one) that is
//     an HTTP date (headers/HttpDate.h); with such a date, Expires minus
//     Date when the Date line (the first) is an HTTP date, else Expires
//     minus the arrival time, "0" when that is not positive;
//   - otherwise nothing.
std::optional<std::string> LifetimeText(const Http::Base::HeaderLines& lines, std::int64_t arrival);

// The age of a response when it arrived at `arrival`: the larger of its Age
// (the first value of the first Age line: digits only, at most 2^31; any
// other text counts as no Age) and arrival minus its Date (when that is an
// HTTP date and the difference positive); 0 without either.
std::int64_t InitialAge(const Http::Base::HeaderLines& lines, std::int64_t arrival);

// The Date text of a row storing a response that arrived at `arrival`:
// arrival - InitialAge, in decimal.
std::string StoredAtText(const Http::Base::HeaderLines& lines, std::int64_t arrival);

// Whether a stale copy of the response must never be served without the
// server's confirmation: it says must-revalidate (any form).
bool MustRevalidate(const Http::Base::HeaderLines& lines);

// Fresh exactly when the entry has non-empty MaxAge and Date texts, its
// lifetime is positive, storedAt is not more than kClockSkewAllowance ahead
// of now, and now < storedAt + lifetime. Both texts are read as
// atoi reads (leading white space, an optional sign, digits up to the first
// other character, 0 without digits), in 64 bits, saturating.
bool IsFresh(const CacheEntry& entry, std::int64_t now);

// The entry's current age in seconds at now: now minus its Date text (read
// as IsFresh reads it; the time the answer was as new as it gets, see
// above), never below 0; 0 without a Date text.
std::int64_t CurrentAge(const CacheEntry& entry, std::int64_t now);

// What a request's own lines ask of the cache, from its Cache-Control lines
// (the directives as headers/CacheControl.h reads them) and Pragma lines.
struct RequestCacheControl {
    // no-cache (any form), Pragma: no-cache, or max-age=0: a stored answer
    // is revalidated, never served as it is.
    bool noCache = false;
    // no-store (any form): the cache neither answers nor stores.
    bool noStore = false;
    // only-if-cached (any form): never a request; a stored answer that may
    // be served is, otherwise the download ends without one.
    bool onlyIfCached = false;
    // max-age=N (the first max-age, well formed, decimal): an entry older
    // than N seconds is revalidated.
    std::optional<std::int64_t> maxAge;
    // min-fresh=N: an entry that will not stay fresh N more seconds is
    // revalidated.
    std::optional<std::int64_t> minFresh;
    // max-stale (the first one without an argument, or with a decimal one):
    // a stale entry may be served, when maxStaleLimit is given no more than
    // that many seconds past its lifetime. A max-stale with any other
    // argument counts as none.
    bool maxStale = false;
    std::optional<std::int64_t> maxStaleLimit;
};

// The request's directives from its Cache-Control lines' directives and
// whether a Pragma line holds a no-cache directive.
RequestCacheControl ReadRequestCacheControl(const Http::Base::CacheControl& cacheControl, bool pragmaNoCache);

// Whether a stored entry may answer a request with those directives without
// asking the server, at now:
//   - never with noCache, nor when the entry is older than maxAge;
//   - a fresh entry (IsFresh) that stays fresh minFresh more seconds
//     (now + minFresh < Date + MaxAge) may;
//   - a stale one may only with maxStale, within maxStaleLimit seconds past
//     its lifetime (a missing or non-positive lifetime counts as 0), when
//     its record says it did not carry must-revalidate (entries without the
//     record are never served stale), and not when it was stored under a
//     clock that was ahead (see IsFresh).
bool MayServe(const CacheEntry& entry, std::int64_t now, const RequestCacheControl& request);

// The conditional request lines for a stored entry, in this order:
// "If-Modified-Since: " and the LastModified text, "If-None-Match: " and the
// ETag text, each only when its text is present and not empty.
std::vector<std::string> ValidatorHeaderLines(const CacheEntry& entry);

