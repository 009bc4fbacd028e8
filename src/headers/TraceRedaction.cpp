#include "headers/TraceRedaction.h"

#include <cstddef>

#include "headers/CLocaleChars.h"
#include "zophttp.h"

namespace Http {
namespace Base {

namespace {

constexpr std::string_view kMark = ZOPHTTP_DEBUG_REDACTED;

// Whether text starts with prefix (given in lower case), ASCII case ignored.
bool StartsWithLower(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (CLower(text[i]) != prefix[i]) return false;
    return true;
}

bool ContainsLower(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (StartsWithLower(text.substr(i), word)) return true;
    return false;
}

// Where the value of a header line named name begins (after the colon), or
// npos when the line has another name. White space may stand between the
// name and the colon, as in a host's own line.
std::size_t ValueStart(std::string_view line, std::string_view name) {
    if (!StartsWithLower(line, name)) return std::string_view::npos;
    std::size_t at = name.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at < line.size() && line[at] == ':' ? at + 1 : std::string_view::npos;
}

// The line (its end, CR LF or LF, included) with its value replaced when it
// carries one of names; appended to out.
template <std::size_t N>
void AppendLine(std::string& out, std::string_view line, const std::string_view (&names)[N]) {
    std::size_t ending = line.size();
    if (ending > 0 && line[ending - 1] == '\n') --ending;
    if (ending > 0 && line[ending - 1] == '\r') --ending;
    for (std::string_view name : names) {
        const std::size_t value = ValueStart(line, name);
        if (value == std::string_view::npos) continue;
        out.append(line.substr(0, value));
        out += ' ';
        out.append(kMark);
        out.append(line.substr(ending));
        return;
    }
    out.append(line);
}

constexpr std::string_view kSentNames[] = {"authorization", "proxy-authorization", "cookie"};
constexpr std::string_view kReceivedNames[] = {"set-cookie"};
constexpr std::string_view kCookieTexts[] = {"added cookie ", "replaced cookie "};

// One line of libcurl's text for a cookie it keeps: 'Added cookie
// NAME="VALUE" for domain D, path P, expire E' (or "Replaced"). The value
// goes; a line of another shape loses everything after the word "cookie"
// but its line end.
void AppendCookieText(std::string& out, std::string_view line, std::size_t prefix) {
    std::size_t ending = line.size();
    if (ending > 0 && line[ending - 1] == '\n') --ending;
    if (ending > 0 && line[ending - 1] == '\r') --ending;
    const std::string_view text = line.substr(0, ending);
    out.append(text.substr(0, prefix));
    const std::size_t open = text.find("=\"", prefix);
    const std::size_t close = text.rfind("\" for domain ");
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open + 2) {
        out.append(text.substr(prefix, open + 2 - prefix));
        out.append(kMark);
        out.append(text.substr(close));
    } else {
        out.append(kMark);
    }
    out.append(line.substr(ending));
}

bool MayHoldUrlPassword(std::string_view piece) {
    return piece.find("://") != std::string_view::npos && piece.find('@') != std::string_view::npos;
}

// The text with the password of every URL in it ("scheme://user:password@")
// replaced. A URL's authority ends at a slash, '?', '#', a quote or white
// space; its credentials end at the last '@' in it.
std::string WithoutUrlPasswords(std::string text) {
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
        const std::size_t start = at + 3;
        std::size_t end = text.find_first_of("/?#'\" \t\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::size_t last = text.rfind('@', end == 0 ? 0 : end - 1);
        const std::size_t colon = text.find(':', start);
        // The next URL may begin inside this one's authority ("a://b://...").
        at = start;
        if (last != std::string::npos && last >= start && colon != std::string::npos && colon < last) {
            text.replace(colon + 1, last - colon - 1, kMark);
            at = colon + 1 + kMark.size() + 1;
        }
    }
    return text;
}

}  // namespace

bool MayHoldCredentials(int kind, std::string_view piece) {
    switch (kind) {
        case ZOPHTTP_DEBUG_HEADER_OUT:
            return ContainsLower(piece, "authorization") || ContainsLower(piece, "cookie") || MayHoldUrlPassword(piece);
        case ZOPHTTP_DEBUG_HEADER_IN:
            return ContainsLower(piece, "set-cookie");
        case ZOPHTTP_DEBUG_TEXT:
            return ContainsLower(piece, "cookie ") || MayHoldUrlPassword(piece);
        default:
            return false;
    }
}

std::string Redacted(int kind, std::string_view piece) {
    if (kind != ZOPHTTP_DEBUG_TEXT && kind != ZOPHTTP_DEBUG_HEADER_OUT && kind != ZOPHTTP_DEBUG_HEADER_IN)
        return std::string(piece);
    std::string out;
    out.reserve(piece.size());
    for (std::size_t start = 0; start < piece.size();) {
        std::size_t end = piece.find('\n', start);
        end = end == std::string_view::npos ? piece.size() : end + 1;
        const std::string_view line = piece.substr(start, end - start);
        start = end;
        if (kind == ZOPHTTP_DEBUG_HEADER_OUT) {
            AppendLine(out, line, kSentNames);
        } else if (kind == ZOPHTTP_DEBUG_HEADER_IN) {
            AppendLine(out, line, kReceivedNames);
        } else {
            std::size_t cookie = 0;
            for (std::string_view prefix : kCookieTexts)
                if (StartsWithLower(line, prefix)) cookie = prefix.size();
            if (cookie != 0)
                AppendCookieText(out, line, cookie);
            else
                out.append(MayHoldUrlPassword(line) ? WithoutUrlPasswords(std::string(line)) : std::string(line));
        }
    }
    return kind == ZOPHTTP_DEBUG_HEADER_OUT && MayHoldUrlPassword(out) ? WithoutUrlPasswords(std::move(out)) : out;
}

}  // namespace Base
}  // namespace Http
