// The Cache-Control directive parser, on fuzzed field values: the input is
// one or more values separated by LF, each added in turn (as the lines of one
// message are); the same values are also read from header lines.
//
// Checked: every directive has a non-empty name of token characters in
// lower case; there are no more directives than list elements (commas
// outside quoted strings, plus one, per value); the well-formed directives
// written back in canonical form (token arguments bare, others quoted with
// backslashes before '"' and '\') read back as the same directives, all well
// formed; a directive that is not well formed keeps its name; Seconds agrees
// with a plain reading of its rule (the first directive of the name, well
// formed, an argument of digits only, at most 2^31); ReadCacheControl over
// "Cache-Control:" lines gives the directives of the values it finds.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headers/CacheControl.h"
#include "headers/HeaderLines.h"
#include "headers/ResponseHeaders.h"

namespace {

using Http::Base::CacheControl;
using Http::Base::CacheDirective;

bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!Http::Base::IsTokenChar(c)) return false;
    return true;
}

bool SameDirectives(const std::vector<CacheDirective>& a, const std::vector<CacheDirective>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].argument != b[i].argument || a[i].hasArgument != b[i].hasArgument ||
            a[i].wellFormed != b[i].wellFormed)
            return false;
    return true;
}

// Commas outside quoted strings, plus one: the most elements a value has.
std::size_t Elements(std::string_view value) {
    std::size_t count = 1;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (quoted && value[i] == '\\') {
            ++i;
        } else if (value[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && value[i] == ',') {
            ++count;
        }
    }
    return count;
}

std::string Canonical(const std::vector<CacheDirective>& directives) {
    std::string text;
    for (const CacheDirective& directive : directives) {
        if (!directive.wellFormed) continue;
        if (!text.empty()) text += ", ";
        text += directive.name;
        if (!directive.hasArgument) continue;
        if (IsToken(directive.argument)) {
            text += "=" + directive.argument;
            continue;
        }
        text += "=\"";
        for (char c : directive.argument) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text;
}

void CheckSeconds(const CacheControl& control, const std::string& name) {
    std::optional<std::int64_t> expected;
    for (const CacheDirective& directive : control.Directives()) {
        if (directive.name != name) continue;
        if (directive.wellFormed && directive.hasArgument && !directive.argument.empty() &&
            directive.argument.find_first_not_of("0123456789") == std::string::npos) {
            std::int64_t value = 0;
            for (char c : directive.argument) {
                value = value * 10 + (c - '0');
                if (value > Http::Base::kMaximumDeltaSeconds) value = Http::Base::kMaximumDeltaSeconds;
            }
            expected = value;
        }
        break;
    }
    if (control.Seconds(name) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> values;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\n', start);
        values.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }

    CacheControl control;
    std::size_t most = 0;
    for (const std::string& value : values) {
        control.AddFieldValue(value);
        most += Elements(value);
    }
    const std::vector<CacheDirective>& directives = control.Directives();
    if (directives.size() > most) std::abort();
    std::size_t wellFormed = 0;
    for (const CacheDirective& directive : directives) {
        if (!IsToken(directive.name)) std::abort();
        for (char c : directive.name)
            if (c >= 'A' && c <= 'Z') std::abort();
        if (!directive.hasArgument && !directive.argument.empty()) std::abort();
        if (directive.wellFormed) ++wellFormed;
    }

    // The well-formed directives, written back, read back the same.
    CacheControl again;
    again.AddFieldValue(Canonical(directives));
    std::vector<CacheDirective> kept;
    for (const CacheDirective& directive : directives)
        if (directive.wellFormed) kept.push_back(directive);
    if (!SameDirectives(again.Directives(), kept) || again.Directives().size() != wellFormed) std::abort();

    for (const char* name : {"max-age", "min-fresh", "max-stale", "s-maxage"}) CheckSeconds(control, name);
    if (!directives.empty() && control.Find(directives.front().name) != &directives.front()) std::abort();

    // As header lines: every value without a NUL or CR (a line ends there).
    std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
    CacheControl fromValues;
    for (const std::string& value : values) {
        if (value.find_first_of(std::string("\r\0", 2)) != std::string::npos) continue;
        lines.push_back("Cache-Control: " + value);
        // The lookup skips the white space after the colon.
        std::size_t first = value.find_first_not_of(" \t");
        fromValues.AddFieldValue(first == std::string::npos ? std::string() : value.substr(first));
    }
    std::vector<std::string_view> views(lines.begin(), lines.end());
    Http::Base::HeaderLines headerLines;
    headerLines.Assign(std::move(views));
    if (!SameDirectives(Http::Base::ReadCacheControl(headerLines).Directives(), fromValues.Directives()))
        std::abort();
    return 0;
}
