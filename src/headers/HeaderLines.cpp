/*
 * Packs header lines into one buffer and points the views at it. Both copying operations go
 * through Assign, since copied views alone would still point into the other object's buffer.
 */
#include "headers/HeaderLines.h"

#include <cstring>
#include <utility>

namespace Http {
namespace Base {

HeaderLines::HeaderLines(std::initializer_list<std::string_view> lines) { Assign(std::vector<std::string_view>(lines)); }

HeaderLines::HeaderLines(const HeaderLines& other) { Assign(std::vector<std::string_view>(other.views)); }

HeaderLines& HeaderLines::operator=(const HeaderLines& other) {
    if (this != &other) Assign(std::vector<std::string_view>(other.views));
    return *this;
}

void HeaderLines::Assign(std::vector<std::string_view>&& lines) {
    std::size_t total = 0;
    // One extra byte per line for its NUL: "ab" and an empty line take 4 bytes.
    for (std::string_view line : lines) total += line.size() + 1;
    // The new buffer is filled before the old one goes: a view may point into it.
    std::unique_ptr<char[]> filled(total != 0 ? new char[total] : nullptr);
    char* at = filled.get();
    for (std::string_view& line : lines) {
        // An empty view may hold a null pointer, which memcpy must not be given.
        if (!line.empty()) std::memcpy(at, line.data(), line.size());
        at[line.size()] = '\0';
        line = std::string_view(at, line.size());
        at += line.size() + 1;
    }
    text = std::move(filled);
    views = std::move(lines);
}

}  // namespace Base
}  // namespace Http
