// The split of a host's header text into the lines handed to libcurl
// (HttpResponse::AddRequestHeaders). The input is the text, up to its first
// NUL as the exports read it.
//
// Checked: every line is non-empty and holds no CR, LF or NUL (so no text
// can start a header or a request of its own), the lines are the text's
// pieces between runs of CR and LF, in order and unchanged, and the lines
// come after those already in the list.
#include <cstdlib>
#include <string>
#include <vector>

#include "http/base/HttpResponse.h"

namespace {

// Reaches the request header list, which only a response's own code sees.
class Probe : public Http::Base::HttpResponse {
public:
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const curl_slist* line = GetRequestHeaderList(); line != nullptr; line = line->next)
            lines.push_back(line->data);
        return lines;
    }
    void Empty() { ReplaceRequestHeaderList(nullptr); }
};

std::vector<std::string> Pieces(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One response for the whole run: each input starts from an empty list.
    static Probe* response = new Probe;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string text = input.substr(0, input.find('\0'));

    response->Empty();
    response->AddRequestHeaders("X-First: 1");
    response->AddRequestHeaders(input.c_str());
    std::vector<std::string> expected = Pieces(text);
    expected.insert(expected.begin(), "X-First: 1");
    const std::vector<std::string> lines = response->Lines();
    if (lines != expected) std::abort();
    for (const std::string& line : lines)
        if (line.empty() || line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();

    response->AddRequestHeaders(nullptr);
    if (response->Lines() != lines) std::abort();
    return 0;
}
