/*
 * Filters and merges header lines by field name, compared in lower case while the lines themselves
 * are copied unchanged. HopByHop gives the names to leave out, and NameOf returns an empty name
 * for what is no header line, which Kept and Updated then drop from the lines received. Updated
 * cuts the stored text with Split, removes the fields the 304 replaces and appends the 304's lines
 * in the same form Kept writes.
 */
#include "cache/StoredLines.h"

#include <algorithm>
#include <string_view>

#include "headers/CLocaleChars.h"
#include "headers/ResponseHeaders.h"

namespace CacheLines {

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = CLower(c);
    return lower;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsCSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsCSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The field name of a header line in lower case; empty for no header line.
std::string NameOf(std::string_view line) {
    if (!Http::Base::IsHeaderLine(line)) return std::string();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::string();
    return Lower(Trim(line.substr(0, colon)));
}

// The names that concern one connection only: the fixed ones and every
// name the answer's Connection lines list.
std::vector<std::string> HopByHop(const Http::Base::HeaderLines& lines) {
    std::vector<std::string> names = {"connection", "keep-alive", "proxy-connection", "te",
                                      "trailer",    "transfer-encoding", "upgrade", "set-cookie"};
    for (std::string_view line : lines) {
        if (NameOf(line) != "connection") continue;
        // The colon is there, since NameOf found a name in this line. A value of "close, X-Foo"
        // adds "close" and "x-foo"; empty list items add nothing.
        std::string_view value = line.substr(line.find(':') + 1);
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            const std::string name = Lower(Trim(value.substr(0, comma)));
            if (!name.empty()) names.push_back(name);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return names;
}

bool Among(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string Kept(const Http::Base::HeaderLines& answerLines) {
    const std::vector<std::string> skipped = HopByHop(answerLines);
    std::string kept;
    for (std::string_view line : answerLines) {
        const std::string name = NameOf(line);
        if (name.empty() || Among(skipped, name)) continue;
        kept.append(line.data(), line.size());
        kept += "\r\n";
    }
    return kept;
}

std::vector<std::string> Split(const std::string& kept) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < kept.size();) {
        // CR and LF each end a line, and the empty piece between them is skipped. In "A: 1\r\nB:
        // 2\r\n" the first cut is at 4, the LF at 5 yields nothing, and the next line starts at 6.
        std::size_t end = kept.find_first_of("\r\n", start);
        if (end == std::string::npos) end = kept.size();
        if (end > start) lines.push_back(kept.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string Updated(const std::string& kept, const Http::Base::HeaderLines& notModifiedLines) {
    std::vector<std::string> skipped = HopByHop(notModifiedLines);
    skipped.push_back("content-length");
    // The names the 304 brings.
    std::vector<std::string> brought;
    for (std::string_view line : notModifiedLines) {
        const std::string name = NameOf(line);
        if (!name.empty() && !Among(skipped, name) && !Among(brought, name)) brought.push_back(name);
    }
    std::string updated;
    for (const std::string& line : Split(kept)) {
        // Every stored line of a brought name goes, however many the 304 has: two stored
        // Cache-Control lines give way to its single one. This needs the full list of names before
        // the first stored line is copied.
        if (Among(brought, NameOf(line))) continue;
        updated += line + "\r\n";
    }
    for (std::string_view line : notModifiedLines) {
        const std::string name = NameOf(line);
        // brought already leaves out the skipped names, so one test is enough here. Replaced
        // fields end up after the untouched ones, in the 304's order.
        if (name.empty() || !Among(brought, name)) continue;
        updated.append(line.data(), line.size());
        updated += "\r\n";
    }
    return updated;
}

}  // namespace CacheLines
