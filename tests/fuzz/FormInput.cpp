/*
 * Turns fuzz bytes into form parts, adds them to a form and serializes the result. The parts from
 * DecodeForm go to BuildForm, and the filled form goes to SerializeForm, where curl_formget hands
 * the text to Append piece by piece. Nothing is kept between calls, so the same bytes give the
 * same parts to each caller.
 */
#include "fuzz/FormInput.h"

// curl_formget belongs to the same deprecated form interface as curl_formadd.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace fuzz {

namespace {

const char kMissingDirectory[] = "zop-fuzz-no-such-directory/";

// curl_formget stops with an error unless the callback returns the full length.
std::size_t Append(void* wire, const char* bytes, std::size_t length) {
    static_cast<std::string*>(wire)->append(bytes, length);
    return length;
}

}  // namespace

std::vector<FormPart> DecodeForm(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = 0; i < size; ++i) {
        // A NUL ends a field even when it is empty, which keeps names and payloads paired: "fa",
        // NUL, "b" is a file part named "a" with payload "b".
        if (data[i] == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field += static_cast<char>(data[i]);
        }
    }
    if (!field.empty()) fields.push_back(field);

    std::vector<FormPart> parts;
    for (std::size_t i = 0; i < fields.size() && parts.size() < kMaxParts; i += 2) {
        FormPart part;
        part.file = !fields[i].empty() && fields[i][0] == 'f';
        // substr(1) throws on an empty string, hence the test.
        part.name = fields[i].empty() ? "" : fields[i].substr(1);
        if (i + 1 < fields.size()) part.payload = fields[i + 1];
        parts.push_back(part);
    }
    return parts;
}

std::string PartPath(const std::string& payload) {
    return payload.empty() ? payload : kMissingDirectory + payload;
}

std::vector<bool> BuildForm(Http::Base::HttpForm& form, const std::vector<FormPart>& parts) {
    std::vector<bool> accepted;
    // A refused part gets its entry too, so accepted[i] belongs to parts[i].
    for (const FormPart& part : parts) {
        if (part.file)
            accepted.push_back(form.AddFile(part.name.c_str(), PartPath(part.payload).c_str()));
        else
            accepted.push_back(form.AddValue(part.name.c_str(), part.payload.c_str()));
    }
    return accepted;
}

bool SerializeForm(Http::Base::HttpForm& form, std::string* wire) {
    // Append only adds, so text from an earlier call must go first.
    wire->clear();
    return curl_formget(form.PartsForTesting(), wire, &Append) == 0;
}

}  // namespace fuzz
