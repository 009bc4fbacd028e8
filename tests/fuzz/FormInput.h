// How a fuzz input becomes a multipart form, shared by the form fuzzer and
// the program that writes forms for the round-trip check (form-wire), so both
// read every corpus file the same way.
//
// The input is a list of fields separated by NUL bytes (a name, value or path
// is a C string at the form calls, so it never holds one), taken two at a
// time: the first field's first byte chooses the part ('f' a file part, any
// other byte a value part) and the rest of it is the part's name; the second
// field is the value, or the path of the file part. A missing second field is
// empty. At most kMaxParts parts are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "curlstream/HttpForm.h"

namespace fuzz {

constexpr std::size_t kMaxParts = 16;

struct FormPart {
    bool file = false;
    std::string name;
    std::string payload;  // the value, or the path as the input gives it
};

std::vector<FormPart> DecodeForm(const std::uint8_t* data, std::size_t size);

// The path a file part is added with: the input's path below a directory that
// does not exist, so no input reaches a real file (a FIFO would block) and the
// file name on the wire is still what follows the input's last separator. An
// empty path stays empty (the form refuses it).
std::string PartPath(const std::string& payload);

// Adds every part through the form class; whether the form took each one.
std::vector<bool> BuildForm(Http::Base::HttpForm& form, const std::vector<FormPart>& parts);

// The form as libcurl sends it, from curl_formget: a Content-Type header line
// with the boundary, an empty line, then the multipart body. curl_formget has
// no read function for streamed parts, so file parts come with no bytes.
bool SerializeForm(Http::Base::HttpForm& form, std::string* wire);

}  // namespace fuzz
