// The stored header lines of one answer, kept once: the text of every line in
// one buffer, each line followed by a NUL, and a view of each line into that
// buffer. A line's data() is therefore a C string that lives as long as the
// lines are neither changed nor destroyed (moving them keeps it where it is),
// so the pointers lookups return stay valid for a finished response. Reading
// never changes anything: any number of threads may read the same lines.
//
// The members a container has are named as the standard library names them
// (size, begin, operator[]...), so the lines are read like a vector of
// strings.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace Http {
namespace Base {

class HeaderLines {
public:
    using value_type = std::string_view;
    using const_iterator = std::vector<std::string_view>::const_iterator;
    using iterator = const_iterator;

    HeaderLines() = default;
    HeaderLines(std::initializer_list<std::string_view> lines);
    HeaderLines(const HeaderLines& other);
    HeaderLines& operator=(const HeaderLines& other);
    HeaderLines(HeaderLines&& other) noexcept = default;
    HeaderLines& operator=(HeaderLines&& other) noexcept = default;

    std::size_t size() const { return views.size(); }
    bool empty() const { return views.empty(); }
    std::string_view operator[](std::size_t index) const { return views[index]; }
    std::string_view front() const { return views.front(); }
    std::string_view back() const { return views.back(); }
    const_iterator begin() const { return views.begin(); }
    const_iterator end() const { return views.end(); }

    bool operator==(const HeaderLines& other) const { return views == other.views; }
    bool operator!=(const HeaderLines& other) const { return !(*this == other); }

    // Replaces the lines with these, copied into one new buffer; the views
    // may point anywhere, into these lines' own buffer too. The vector itself
    // is kept as the lines' list, so a parser that gathered its views in it
    // hands them over without another allocation.
    void Assign(std::vector<std::string_view>&& lines);
    // Releases text with std::free.
    struct FreeText {
        void operator()(char* text) const;
    };
    using OwnedText = std::unique_ptr<char, FreeText>;
    // Takes lines whose views already point into block (a std::malloc'd
    // text, each line followed by a NUL there) and block itself: no copy.
    void Adopt(std::vector<std::string_view>&& lines, OwnedText block) noexcept;

private:
    OwnedText text;
    std::vector<std::string_view> views;
};

}  // namespace Base
}  // namespace Http
