// Cache-Control field values read into directives, for the cache's rules over
// answers and over the host's own request lines.
//
// A field value is a comma-separated list of directives, each a token (its
// name, compared in any letter case) with an optional argument after "=",
// written as a token or as a quoted string ("...", a backslash taking the
// next character as it is). Empty list elements (",,") are allowed and
// white space (space, tab) may surround each element, never the "=". Every
// Cache-Control line of a message counts, in order, as if they were one list.
//
// An element that does not follow that form (text after its argument, white
// space around "=", an empty argument, a quoted string without its closing
// quote) still gives a directive when it starts with a token, marked not
// well formed: a rule that forbids something (no-store, no-cache,
// must-revalidate) honours it anyway, one that grants something (a
// lifetime) does not. An element that does not start with a token gives
// none. The text after an element's problem is skipped up to the next comma
// outside a quoted string.
//
// Nothing here keeps state or throws but std::bad_alloc; any thread may parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headers/HeaderLines.h"

namespace Http {
namespace Base {

// The largest number of seconds a delta-seconds value stands for: larger
// values, however many digits they have, read as this (2^31).
constexpr std::int64_t kMaximumDeltaSeconds = 2147483648LL;

struct CacheDirective {
    // The name in lower case (ASCII letters folded).
    std::string name;
    // The argument as written after "=", a quoted string without its quotes
    // and backslashes; empty without one.
    std::string argument;
    bool hasArgument = false;
    // token [ "=" ( token / quoted-string ) ], nothing else.
    bool wellFormed = true;
};

// The directives of Cache-Control lines, in the order written.
class CacheControl {
public:
    CacheControl() = default;
    // The directives of one field value, added after those already read.
    void AddFieldValue(std::string_view value);

    const std::vector<CacheDirective>& Directives() const { return directives; }
    // The first directive of that name (given in lower case), or null.
    const CacheDirective* Find(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name) != nullptr; }
    // The first directive of that name as delta-seconds: nothing when there
    // is none, or when that first one is not well formed or its argument is
    // not a decimal number (digits only). Of a repeated directive only the
    // first counts.
    std::optional<std::int64_t> Seconds(std::string_view name) const;

private:
    std::vector<CacheDirective> directives;
};

// Every Cache-Control line of an answer's header lines (any letter case),
// in order.
CacheControl ReadCacheControl(const HeaderLines& lines);

// A delta-seconds value: one or more decimal digits and nothing else, read
// in full and saturating at kMaximumDeltaSeconds. Nothing for any other text.
std::optional<std::int64_t> ReadDeltaSeconds(std::string_view text);

// The characters of a token: letters, digits and !#$%&'*+-.^_`|~.
bool IsTokenChar(char c);

}  // namespace Base
}  // namespace Http
