/*
 * Expands URLs holding sets such as {a,b} and ranges such as [1-3], and pairs every resulting URL
 * with its output and upload. UrlGlob::Parse cuts a URL into a row of patterns and notes in globs
 * which of them are not fixed text; Next then steps the row like a counter and joins the current
 * values. Substitute reads those same current values, so it must follow the Next call whose URL it
 * belongs to. Targets::Next drives this across the command line's URLs: expanding says that glob
 * is partway through the current argument, and a code other than ExitOk ends the sequence for
 * good.
 */
#include "Glob.h"

#include <cstdio>

#include "Transfer.h"

namespace cli {

namespace {

// As curl: at most this many patterns (fixed text included) in one URL.
const std::size_t kMostPatterns = 100;

// Plain comparisons keep these tests independent of the locale and valid for negative char values,
// which the <cctype> functions do not accept.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An IPv6 address in brackets at position ("[::1]", "[fe80::1%25eth0]"):
// hexadecimal digits, colons (two at least) and dots, then an optional
// zone. Its length with the brackets, or 0 when it is none.
std::size_t Ipv6Literal(const std::string& url, std::size_t position) {
    // The first loop ends at '%' or at the bracket, and the second starts one further on, so it
    // checks a zone if there is one and otherwise does nothing. For "[::1]" the bracket is 4 past
    // position and the result is 5. A range such as "[1-3]" fails at its '-', which an address
    // cannot hold before the zone.
    std::size_t close = url.find(']', position);
    if (close == std::string::npos) return 0;
    std::size_t colons = 0, i = position + 1;
    for (; i < close && url[i] != '%'; ++i) {
        char c = url[i];
        if (c == ':')
            ++colons;
        else if (!IsHexDigit(c) && c != '.')
            return 0;
    }
    if (colons < 2) return 0;
    for (++i; i < close; ++i) {
        char c = url[i];
        if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '%') return 0;
    }
    return close - position + 1;
}

// Digits at position as a number (at most 18 of them, so no overflow);
// false when there are none or too many. position moves past them.
bool ReadNumber(const std::string& text, std::size_t& position, std::uint64_t& number) {
    std::size_t start = position;
    number = 0;
    while (position < text.size() && IsDigit(text[position])) {
        // Eighteen digits stay below 10^18, well inside 64 bits. On a nineteenth the function
        // stops with position on that digit, which the error column is then taken from.
        if (position - start == 18) return false;
        number = number * 10 + static_cast<std::uint64_t>(text[position] - '0');
        ++position;
    }
    return position > start;
}

}  // namespace

std::string UrlGlob::Pattern::Value() const {
    switch (kind) {
        case Fixed: return elements[0];
        case Set: return elements[index];
        case Letters: return std::string(1, static_cast<char>(at));
        case Numbers: {
            std::string digits = std::to_string(at);
            // width is the digit count of a first value written with a leading zero: with width 3
            // the value 7 becomes "007". A width of 0 never pads, and longer numbers are not cut.
            if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
            return digits;
        }
    }
    return std::string();
}

// Moves to the next value and returns true when the pattern has wrapped to its first one, which
// tells Next to step the pattern on its left as well. Fixed text has a single value, so it passes
// the carry straight on.
bool UrlGlob::Pattern::Advance() {
    if (kind == Fixed) return true;
    if (kind == Set) {
        if (++index < elements.size()) return false;
        index = 0;
        return true;
    }
    // Written as a subtraction because at never exceeds last, while at + step could overflow. For
    // [1-10:4] the values are 1, 5 and 9; at 9 only 1 is left, less than the step, so it wraps to
    // 1.
    if (last - at >= step) {
        at += step;
        return false;
    }
    at = first;
    return true;
}

bool UrlGlob::Multiply(std::uint64_t values) {
    // Tested by division before multiplying, so count never wraps round and keeps its old value
    // when the product would not fit in 64 bits.
    if (values != 0 && count > UINT64_MAX / values) return false;
    count *= values;
    return true;
}

// {a,b,c}: position is at the '{'; afterwards past the '}'.
bool UrlGlob::AddSet(const std::string& url, std::size_t& position, std::string& error, std::size_t& column) {
    // open remembers the brace, for the column of an unmatched one and for spotting "{}". Columns
    // count from 1, hence the + 1 on string positions.
    const std::size_t open = position++;
    Pattern set;
    set.kind = Pattern::Set;
    std::string element;
    for (;;) {
        if (position >= url.size()) {
            error = "unmatched brace";
            column = open + 1;
            return false;
        }
        char c = url[position];
        if (c == '{' || c == '[') {
            error = "nested brace";
            column = position + 1;
            return false;
        }
        if (c == ']') {
            error = "unexpected close bracket";
            column = position + 1;
            return false;
        }
        // Only "{}" is refused. Next to a comma an empty element is allowed: "{,a}" gives an empty
        // string and then "a".
        if (c == '}' && position == open + 1) {
            error = "empty string within braces";
            column = position + 1;
            return false;
        }
        if (c == ',' || c == '}') {
            set.elements.push_back(element);
            element.clear();
            ++position;
            if (c == '}') break;
            continue;
        }
        // A backslash keeps the character after it, whatever it is.
        if (c == '\\' && position + 1 < url.size()) c = url[++position];
        // The separators were tested before the backslash was resolved, so an escaped one arrives
        // here as text: "{a\,b}" is a single element, "a,b".
        element += c;
        ++position;
    }
    if (!Multiply(set.elements.size())) {
        error = "range overflow";
        // Column 0 means that there is no place to point at; Targets::Next then prints the message
        // without a caret.
        column = 0;
        return false;
    }
    // The index is taken before the push, so it is that of the pattern about to be added.
    globs.push_back(patterns.size());
    patterns.push_back(set);
    return true;
}

// [a-z], [0-9], [001-100], each with an optional :STEP: position is at the
// '['; afterwards past the ']'.
bool UrlGlob::AddRange(const std::string& url, std::size_t& position, std::string& error, std::size_t& column) {
    // The work is done on a copy of position, which the caller sees moved only when the whole
    // range is accepted.
    std::size_t at = position + 1;
    Pattern range;
    bool formed = false;
    if (at < url.size() && IsLetter(url[at])) {
        range.kind = Pattern::Letters;
        // a-z] or a-z:STEP]
        if (at + 3 < url.size() && url[at + 1] == '-') {
            // The length test above guarantees a character at at + 3, where the range must either
            // close or go on with its step.
            range.first = static_cast<unsigned char>(url[at]);
            range.last = static_cast<unsigned char>(url[at + 2]);
            std::size_t end = at + 3;
            formed = true;
            if (url[end] == ':') {
                ++end;
                formed = ReadNumber(url, end, range.step);
            }
            formed = formed && end < url.size() && url[end] == ']';
            at = end + 1;
        }
        // The ends must ascend and the step must fit between them, so [c-a] and [a-c:5] are
        // refused; equal ends accept a step of 1 only. The last test limits the span to 25, which
        // turns down [A-z] with its 57.
        formed = formed && range.step != 0 &&
                 (range.first == range.last ? range.step == 1
                                            : range.first < range.last && range.step <= range.last - range.first &&
                                                  range.last - range.first <= static_cast<std::uint64_t>('z' - 'a'));
    } else if (at < url.size() && IsDigit(url[at])) {
        range.kind = Pattern::Numbers;
        std::size_t start = at;
        formed = ReadNumber(url, at, range.first);
        // Leading zeros: every value has as many digits as the first.
        if (url[start] == '0') range.width = at - start;
        formed = formed && at < url.size() && url[at] == '-';
        if (formed) {
            // Blanks are accepted after the dash but nowhere else in the range.
            ++at;
            while (at < url.size() && (url[at] == ' ' || url[at] == '\t')) ++at;
            formed = ReadNumber(url, at, range.last);
        }
        if (formed && at < url.size() && url[at] == ':') {
            ++at;
            formed = ReadNumber(url, at, range.step);
        }
        formed = formed && at < url.size() && url[at] == ']';
        ++at;
        formed = formed && range.step != 0 &&
                 (range.first == range.last ? range.step == 1
                                            : range.first < range.last && range.step <= range.last - range.first);
    } else {
        error = "bad range specification";
        column = at + 1;
        return false;
    }
    if (!formed) {
        error = "bad range";
        // at may have moved past the end of the URL: for the 4 characters "[1-5" it reaches 5, and
        // the limit makes the column 5, just after the last character.
        column = (at < url.size() ? at : url.size()) + 1;
        return false;
    }
    // The number of values, with the division rounding down: [1-10:4] gives 9 / 4 + 1 = 3. Numbers
    // have at most 18 digits, so the + 1 cannot overflow.
    if (!Multiply((range.last - range.first) / range.step + 1)) {
        error = "range overflow";
        // at is already one past the ']', so without a + 1 it is the bracket's own column counted
        // from 1.
        column = at;
        return false;
    }
    range.at = range.first;
    position = at;
    globs.push_back(patterns.size());
    patterns.push_back(range);
    return true;
}

// Starts afresh on every call, so one object can serve URL after URL. On failure error and column
// are set and the patterns read so far remain, so Next must not be called then.
bool UrlGlob::Parse(const std::string& url, std::string& error, std::size_t& column) {
    patterns.clear();
    globs.clear();
    count = 1;
    started = false;
    std::size_t position = 0;
    while (position < url.size()) {
        std::string fixed;
        while (position < url.size() && url[position] != '{') {
            char c = url[position];
            if (c == '[') {
                std::size_t skip = Ipv6Literal(url, position);
                // An empty pair "[]" is also kept as plain text, since it can be no range.
                if (skip == 0 && position + 1 < url.size() && url[position + 1] == ']') skip = 2;
                if (skip == 0) break;
                fixed += url.substr(position, skip);
                position += skip;
                continue;
            }
            if (c == '}' || c == ']') {
                error = "unmatched close brace/bracket";
                column = position + 1;
                return false;
            }
            // Only the four pattern characters can be kept with a backslash.
            if (c == '\\' && position + 1 < url.size() &&
                (url[position + 1] == '{' || url[position + 1] == '[' || url[position + 1] == '}' ||
                 url[position + 1] == ']'))
                c = url[++position];
            fixed += c;
            ++position;
        }
        // Text gathered before a '{' or '[' is stored first, with position left on that character;
        // the next round finds no text and parses the pattern. When fixed is empty the inner loop
        // must have stopped on such a character, so url[position] is valid below.
        if (!fixed.empty()) {
            Pattern text;
            text.elements.push_back(fixed);
            patterns.push_back(text);
        } else if (url[position] == '{') {
            if (!AddSet(url, position, error, column)) return false;
        } else if (!AddRange(url, position, error, column)) {
            return false;
        }
        if (patterns.size() >= kMostPatterns) {
            error = "too many globs";
            column = position + 1;
            return false;
        }
    }
    if (patterns.empty()) patterns.push_back(Pattern{Pattern::Fixed, {std::string()}});
    return true;
}

// The first call gives the starting values without stepping: "{a,b}[1-2]" yields a1, a2, b1, b2.
bool UrlGlob::Next(std::string& url) {
    if (!started) {
        started = true;
    } else {
        // An odometer: the rightmost pattern counts fastest.
        bool carry = true;
        for (std::size_t i = patterns.size(); carry && i > 0; --i) carry = patterns[i - 1].Advance();
        // A carry out of the leftmost pattern means that every combination has been given. The
        // patterns are then back at their first values, so Parse must run before Next is called
        // again.
        if (carry) return false;
    }
    url.clear();
    for (const Pattern& pattern : patterns) url += pattern.Value();
    return true;
}

// #N stands for the Nth set or range, fixed text not counted. With "b" as the first one's value,
// "out_#1.txt" becomes "out_b.txt". The digits are read as one number, so "#12" means the twelfth
// and not the first followed by a 2. A number that is 0 or too high stays in the name as written.
std::string UrlGlob::Substitute(const std::string& name) const {
    std::string result;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '#' && i + 1 < name.size() && IsDigit(name[i + 1])) {
            std::size_t end = i + 1;
            std::uint64_t number = 0;
            if (ReadNumber(name, end, number) && number >= 1 && number <= globs.size()) {
                result += patterns[globs[number - 1]].Value();
                // end is just past the digits and the loop adds one itself, so i goes to the last
                // digit. Inserted values are not searched for '#' again.
                i = end - 1;
                continue;
            }
        }
        result += name[i];
    }
    return result;
}

// Gives one transfer per call. False means either that the URLs are used up or that an error has
// set code, so the caller has to look at code to tell them apart.
bool Targets::Next(Target& target) {
    for (;;) {
        if (code != ExitOk || argument >= options.urls.size()) return false;
        const std::string& url = options.urls[argument];
        if (!expanding) {
            std::string error;
            std::size_t column = 0;
            if (options.globOff) {
                // The URL as it is: one transfer.
                glob.Parse("", error, column);
            } else if (!glob.Parse(url, error, column)) {
                if (!options.silent || options.showError) {
                    std::string shown = WithoutPassword(url);
                    // The column points into the URL as given: shown only
                    // when nothing of it is left out.
                    if (column != 0 && shown == url)
                        std::fprintf(stderr, "zophttp: (3) %s in URL position %lu:\nzophttp: %s\nzophttp: %*s^\n",
                                     error.c_str(), static_cast<unsigned long>(column), url.c_str(),
                                     static_cast<int>(column - 1), "");
                    else
                        std::fprintf(stderr, "zophttp: (3) %s in URL %s\n", error.c_str(), shown.c_str());
                }
                code = ExitUrlMalformed;
                return false;
            }
            expanding = true;
        }
        std::string expanded;
        if (!glob.Next(expanded)) {
            // This argument has no more URLs: clearing expanding makes the next round parse the
            // following one.
            expanding = false;
            ++argument;
            continue;
        }
        target.url = options.globOff ? url : expanded;
        // Outputs and uploads belong to URLs by their place on the command line, and a URL without
        // one goes to standard output or uploads nothing. All URLs expanded from one argument
        // share its entry, so distinct file names need a #N in the output.
        target.output = argument < options.outputs.size() ? options.outputs[argument] : Output{Output::Stdout, std::string()};
        target.upload = argument < options.uploads.size() ? options.uploads[argument] : std::string();
        if (target.output.kind == Output::File && !options.globOff) {
            target.output.path = glob.Substitute(target.output.path);
            // Substitution can leave nothing: with output "#1" and the set "{,a}" the first name
            // is empty.
            if (target.output.path.empty()) {
                if (!options.silent || options.showError)
                    std::fprintf(stderr, "zophttp: (23) -o: the name made for %s is empty\n",
                                 WithoutPassword(target.url).c_str());
                code = ExitWriteError;
                return false;
            }
        }
        return true;
    }
}

}  // namespace cli
