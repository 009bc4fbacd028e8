#include "headers/HeaderLines.h"

#include <cstdlib>
#include <cstring>
#include <new>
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
    for (std::string_view line : lines) total += line.size() + 1;
    // The new buffer is filled before the old one goes: a view may point into it.
    OwnedText filled(total != 0 ? static_cast<char*>(std::malloc(total)) : nullptr);
    if (total != 0 && !filled) throw std::bad_alloc();
    char* at = filled.get();
    for (std::string_view& line : lines) {
        if (!line.empty()) std::memcpy(at, line.data(), line.size());
        at[line.size()] = '\0';
        line = std::string_view(at, line.size());
        at += line.size() + 1;
    }
    text = std::move(filled);
    views = std::move(lines);
}

void HeaderLines::FreeText::operator()(char* block) const { std::free(block); }

void HeaderLines::Adopt(std::vector<std::string_view>&& lines, OwnedText block) noexcept {
    text = std::move(block);
    views = std::move(lines);
}

}  // namespace Base
}  // namespace Http
