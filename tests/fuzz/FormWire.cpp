// form-wire FILE-OR-DIRECTORY...: for every corpus input, the form the form
// fuzzer builds from it, as libcurl serializes it, with the parts given to
// the form, one JSON object a line (texts in hexadecimal, being any bytes):
//   {"input": PATH, "wire": HEX, "parts": [{"file": BOOL, "name": HEX,
//    "payload": HEX, "accepted": BOOL}, ...]}
// check-form-roundtrip.py parses the wire back and compares.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FormInput.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A path as a JSON string (corpus file names are hexadecimal digests).
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool Write(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<fuzz::FormPart> parts =
        fuzz::DecodeForm(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    Http::Base::HttpForm form;
    std::vector<bool> accepted = fuzz::BuildForm(form, parts);
    std::string wire;
    if (!fuzz::SerializeForm(form, &wire)) return false;
    std::string line = "{\"input\": " + Quoted(path.string()) + ", \"wire\": \"" + Hex(wire) + "\", \"parts\": [";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::string("{\"file\": ") + (parts[i].file ? "true" : "false") + ", \"name\": \"" +
                Hex(parts[i].name) + "\", \"payload\": \"" + Hex(parts[i].payload) +
                "\", \"accepted\": " + (accepted[i] ? "true" : "false") + "}";
    }
    line += "]}\n";
    std::fputs(line.c_str(), stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        fs::path given(argv[i]);
        std::vector<fs::path> files;
        if (fs::is_directory(given)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(given))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.push_back(given);
        }
        for (const fs::path& file : files) {
            if (!Write(file)) {
                std::fprintf(stderr, "form-wire: cannot read or serialize %s\n", file.string().c_str());
                ok = false;
            }
        }
    }
    return ok ? 0 : 1;
}
