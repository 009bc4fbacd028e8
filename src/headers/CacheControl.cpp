#include "headers/CacheControl.h"

#include <cstring>

#include "headers/CLocaleChars.h"
#include "headers/ResponseHeaders.h"

namespace Http {
namespace Base {

namespace {

bool IsListSpace(char c) { return c == ' ' || c == '\t'; }

// One field value being read, from position to end.
struct Reader {
    std::string_view text;
    std::size_t position = 0;

    bool AtEnd() const { return position >= text.size(); }
    char Peek() const { return AtEnd() ? '\0' : text[position]; }
    void SkipSpace() {
        while (!AtEnd() && IsListSpace(text[position])) ++position;
    }
    std::string_view Token() {
        const std::size_t start = position;
        while (!AtEnd() && IsTokenChar(text[position])) ++position;
        return text.substr(start, position - start);
    }
    // After the opening quote: the string up to its closing quote, which is
    // passed; false (the rest taken) when the value ends first.
    bool QuotedString(std::string* out) {
        while (!AtEnd()) {
            const char c = text[position++];
            if (c == '"') return true;
            if (c == '\\') {
                if (AtEnd()) return false;
                out->push_back(text[position++]);
            } else {
                out->push_back(c);
            }
        }
        return false;
    }
    // Up to the next comma outside a quoted string (or the end).
    void SkipElement() {
        while (!AtEnd() && text[position] != ',') {
            if (text[position++] == '"') {
                std::string ignored;
                QuotedString(&ignored);
            }
        }
    }
};

}  // namespace

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsCDigit(c)) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::optional<std::int64_t> ReadDeltaSeconds(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!IsCDigit(c)) return std::nullopt;
        if (value < kMaximumDeltaSeconds) value = value * 10 + (c - '0');
    }
    return value < kMaximumDeltaSeconds ? value : kMaximumDeltaSeconds;
}

void CacheControl::AddFieldValue(std::string_view value) {
    Reader reader{value};
    for (;;) {
        while (!reader.AtEnd() && (IsListSpace(reader.Peek()) || reader.Peek() == ',')) ++reader.position;
        if (reader.AtEnd()) return;
        const std::string_view name = reader.Token();
        if (name.empty()) {
            reader.SkipElement();
            continue;
        }
        CacheDirective directive;
        directive.name.reserve(name.size());
        for (char c : name) directive.name.push_back(CLower(c));
        if (reader.Peek() == '=') {
            ++reader.position;
            directive.hasArgument = true;
            if (reader.Peek() == '"') {
                ++reader.position;
                if (!reader.QuotedString(&directive.argument)) directive.wellFormed = false;
            } else {
                directive.argument = std::string(reader.Token());
                if (directive.argument.empty()) directive.wellFormed = false;
            }
        }
        reader.SkipSpace();
        if (!reader.AtEnd() && reader.Peek() != ',') {
            directive.wellFormed = false;
            reader.SkipElement();
        }
        directives.push_back(std::move(directive));
    }
}

const CacheDirective* CacheControl::Find(std::string_view name) const {
    for (const CacheDirective& directive : directives)
        if (directive.name == name) return &directive;
    return nullptr;
}

std::optional<std::int64_t> CacheControl::Seconds(std::string_view name) const {
    const CacheDirective* directive = Find(name);
    if (directive == nullptr || !directive->wellFormed || !directive->hasArgument) return std::nullopt;
    return ReadDeltaSeconds(directive->argument);
}

CacheControl ReadCacheControl(const HeaderLines& lines) {
    CacheControl control;
    for (const char* value : FindHeaders(lines, "Cache-Control")) control.AddFieldValue(value);
    return control;
}

}  // namespace Base
}  // namespace Http
