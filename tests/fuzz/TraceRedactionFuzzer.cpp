// What a host's trace shows of credentials (headers/TraceRedaction). The
// input is a kind byte (taken modulo 5: ZOPHTTP_DEBUG_TEXT to _DATA_OUT),
// then the piece, NULs included.
//
// Checked: a piece MayHoldCredentials passes over is one Redacted leaves
// unchanged; redaction is idempotent and keeps every line end; in a
// request's header block no Authorization, Proxy-Authorization or Cookie
// line and in a received line no Set-Cookie line keeps a value but the
// mark; and no URL in a text or a request's block keeps a password but the
// mark.
#include <cstdlib>
#include <string>
#include <string_view>

#include "headers/TraceRedaction.h"
#include "zophttp.h"

namespace {

constexpr std::string_view kMark = ZOPHTTP_DEBUG_REDACTED;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithLower(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != prefix[i]) return false;
    return true;
}

// A header line of that name keeps nothing but the mark as its value.
void CheckLine(std::string_view line, std::string_view name) {
    if (!StartsWithLower(line, name)) return;
    std::size_t at = name.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != ':') return;
    std::string_view value = line.substr(at + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    if (value != std::string(" ") + std::string(kMark)) std::abort();
}

// Every URL's password, where one stands, is the mark.
void CheckUrls(const std::string& text) {
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
        const std::size_t start = at + 3;
        std::size_t end = text.find_first_of("/?#'\" \t\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::size_t last = text.rfind('@', end == 0 ? 0 : end - 1);
        const std::size_t colon = text.find(':', start);
        if (last == std::string::npos || last < start || colon == std::string::npos || colon > last) continue;
        if (std::string_view(text).substr(colon + 1, last - colon - 1) != kMark) std::abort();
    }
}

std::size_t LineEnds(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += c == '\n' ? 1 : 0;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 5;
    const std::string_view piece(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string shown = Http::Base::Redacted(kind, piece);
    if (!Http::Base::MayHoldCredentials(kind, piece) && shown != piece) std::abort();
    if (Http::Base::Redacted(kind, shown) != shown) std::abort();
    if (LineEnds(shown) != LineEnds(piece)) std::abort();
    if (kind == ZOPHTTP_DEBUG_DATA_IN || kind == ZOPHTTP_DEBUG_DATA_OUT) {
        if (shown != piece) std::abort();
        return 0;
    }
    for (std::size_t start = 0; start < shown.size();) {
        std::size_t end = shown.find('\n', start);
        end = end == std::string::npos ? shown.size() : end + 1;
        const std::string_view line = std::string_view(shown).substr(start, end - start);
        if (kind == ZOPHTTP_DEBUG_HEADER_OUT)
            for (std::string_view name : {"authorization", "proxy-authorization", "cookie"}) CheckLine(line, name);
        if (kind == ZOPHTTP_DEBUG_HEADER_IN) CheckLine(line, "set-cookie");
        start = end;
    }
    if (kind == ZOPHTTP_DEBUG_TEXT) {
        // Line by line: a cookie's line keeps its value out whatever it holds.
        for (std::size_t start = 0; start < shown.size();) {
            std::size_t end = shown.find('\n', start);
            end = end == std::string::npos ? shown.size() : end + 1;
            const std::string line = shown.substr(start, end - start);
            if (!StartsWithLower(line, "added cookie ") && !StartsWithLower(line, "replaced cookie "))
                CheckUrls(line);
            start = end;
        }
    }
    if (kind == ZOPHTTP_DEBUG_HEADER_OUT) CheckUrls(shown);
    return 0;
}
