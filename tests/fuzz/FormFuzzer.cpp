// Multipart forms from fuzzed names, values and file paths, built through the
// form class and serialized by libcurl. The body must hold exactly the parts
// the form took, in order, each with a single Content-Disposition line whose
// name (and file name) are the given ones under the escaping of the HTML form
// encoding (" CR LF as %22 %0D %0A): nothing a name or value holds may add a
// header line or a part. The corpus is also parsed back by Python's multipart
// parser (check-form-roundtrip.py).
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FormInput.h"

namespace {

std::string FormEscaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '"')
            escaped += "%22";
        else if (c == '\r')
            escaped += "%0D";
        else if (c == '\n')
            escaped += "%0A";
        else
            escaped += c;
    }
    return escaped;
}

std::string FileName(const std::string& path) {
    std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Reads the wire from left to right; any mismatch ends the run.
struct Reader {
    const std::string& wire;
    std::size_t at = 0;

    void Expect(const std::string& text) {
        if (wire.compare(at, text.size(), text) != 0) std::abort();
        at += text.size();
    }
    // The rest of a line without its CR LF; the line must end in CR LF.
    std::string Line() {
        std::size_t end = wire.find("\r\n", at);
        if (end == std::string::npos) std::abort();
        std::string line = wire.substr(at, end - at);
        at = end + 2;
        return line;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<fuzz::FormPart> parts = fuzz::DecodeForm(data, size);
    Http::Base::HttpForm form;
    const std::vector<bool> accepted = fuzz::BuildForm(form, parts);
    std::string wire;
    if (!fuzz::SerializeForm(form, &wire)) std::abort();

    bool none = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only empty names, values and paths are refused.
        if (accepted[i] != (!parts[i].name.empty() && !parts[i].payload.empty())) std::abort();
        none = none && !accepted[i];
    }
    Reader reader{wire};
    if (none) {
        // A form without parts has no boundary and no body.
        reader.Expect("Content-Type: multipart/form-data\r\n\r\n");
        if (reader.at != wire.size()) std::abort();
        return 0;
    }
    reader.Expect("Content-Type: multipart/form-data; boundary=");
    const std::string boundary = "--" + reader.Line();
    if (boundary.size() < 20 || boundary.find_first_of("\r\n\" ;") != std::string::npos) std::abort();
    reader.Expect("\r\n");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fuzz::FormPart& part = parts[i];
        if (!accepted[i]) continue;
        reader.Expect(boundary + "\r\n");
        std::string disposition = "Content-Disposition: form-data; name=\"" + FormEscaped(part.name) + "\"";
        if (part.file) disposition += "; filename=\"" + FormEscaped(FileName(part.payload)) + "\"";
        if (reader.Line() != disposition) std::abort();
        // libcurl names a type for most file names (from the extension).
        if (part.file && wire.compare(reader.at, 14, "Content-Type: ") == 0) reader.Line();
        reader.Expect("\r\n");
        // A value is sent as it is; curl_formget sends no bytes of a file.
        if (!part.file) reader.Expect(part.payload);
        reader.Expect("\r\n");
    }
    reader.Expect(boundary + "--\r\n");
    if (reader.at != wire.size()) std::abort();
    return 0;
}
