// URL globbing as curl's tool does it: a URL argument with {a,b,c} sets and
// [1-9], [001-100], [a-z] ranges (an optional :STEP before the ']') stands
// for every URL its patterns make, the rightmost pattern counting fastest;
// "#N" in the argument's -o name is replaced by the N-th pattern's current
// value. A backslash before {, }, [ or ] keeps that character; "[]" and an
// IPv6 address in brackets ("[::1]") are no pattern. -g turns it all off.
//
// The expansions are made one at a time, so a pattern of many URLs costs no
// memory beyond the one at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"

namespace cli {

class UrlGlob {
public:
    // Reads the patterns of url. False for a malformed one, with curl's
    // words for it ("bad range", "unmatched brace", ...) in error and its
    // column (1-based; 0 when none applies) in column.
    bool Parse(const std::string& url, std::string& error, std::size_t& column);
    // The number of URLs (at least 1).
    std::uint64_t Count() const { return count; }
    // The next URL: the first one at the first call. False after the last.
    bool Next(std::string& url);
    // name with each "#N" replaced by the N-th pattern's value in the URL
    // Next gave last; a #N without an N-th pattern stays as it is.
    std::string Substitute(const std::string& name) const;

private:
    struct Pattern {
        enum Kind { Fixed, Set, Letters, Numbers } kind = Fixed;
        std::vector<std::string> elements;  // Fixed: one; Set: its elements
        std::uint64_t first = 0, last = 0, step = 1, at = 0;  // Letters and Numbers
        std::size_t width = 0;  // Numbers: digits with leading zeros ("001")
        std::size_t index = 0;  // Set: the element at hand
        std::string Value() const;
        bool Advance();  // true when it wrapped around to its first value
    };
    bool AddSet(const std::string& url, std::size_t& position, std::string& error, std::size_t& column);
    bool AddRange(const std::string& url, std::size_t& position, std::string& error, std::size_t& column);
    bool Multiply(std::uint64_t values);

    std::vector<Pattern> patterns;
    std::vector<std::size_t> globs;  // the patterns that #1, #2, ... name
    std::uint64_t count = 1;
    bool started = false;
};

// One transfer of the command line: its URL (a pattern's expansion), where
// its answer goes (#N filled in) and the file it uploads.
struct Target {
    std::string url;
    Output output;
    std::string upload;
};

// The command line's transfers in order: each URL argument's expansions in
// turn, with the argument's -o/-O and -T. A malformed pattern ends them
// with curl's exit code 3, an -o name that the #N leave empty with 23 (the
// message printed, unless -s), as curl stops at either.
class Targets {
public:
    explicit Targets(const Options& options) : options(options) {}
    bool Next(Target& target);
    // ExitOk, or the exit code of what ended the transfers early.
    int Code() const { return code; }

private:
    const Options& options;
    std::size_t argument = 0;  // the next URL argument
    bool expanding = false;    // glob holds the current argument's patterns
    UrlGlob glob;
    int code = 0;
};

}  // namespace cli
