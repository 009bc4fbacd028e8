#include "Inputs.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Files.h"

namespace cli {

namespace {

void Warn(const Options& options, const std::string& text) {
    if (!options.silent) std::fprintf(stderr, "zophttp: warning: %s\n", text.c_str());
}

}  // namespace

void ReadInputs(Options& options) {
    std::vector<std::string> lines;
    for (const std::string& header : options.headers) {
        if (header.empty() || header[0] != '@') {
            lines.push_back(header);
            continue;
        }
        const std::string path = header.substr(1);
        std::string contents;
        if (!ReadFile(path, contents)) {
            Warn(options, "cannot read " + (path == "-" ? std::string("standard input") : path) + " (-H " + header +
                              "): no header lines from it");
            continue;
        }
        std::size_t start = 0;
        while (start < contents.size()) {
            std::size_t end = contents.find_first_of("\r\n", start);
            if (end == std::string::npos) end = contents.size();
            if (end > start) lines.push_back(contents.substr(start, end - start));
            start = end + 1;
        }
    }
    options.headers.swap(lines);

    std::string& range = options.range;
    if (range.empty()) return;
    if (range.find('-') == std::string::npos && range.find_first_not_of("0123456789") == std::string::npos) {
        Warn(options, "a range names its end after '-': -r " + range + " is sent as " + range + "-");
        range += '-';
    } else if (range.find_first_not_of("0123456789-,") != std::string::npos) {
        Warn(options, "-r " + range + ": a range holds only digits, '-' and ','; the server's answer is uncertain");
    }
}

}  // namespace cli
