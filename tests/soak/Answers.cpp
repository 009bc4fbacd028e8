/*
 * Builds the answers a request or download should give and compares what arrived with them. An
 * Expected is made before the call and records how to judge the answer; afterwards CheckBody picks
 * the comparison by its kind and returns an empty string or a description of the first problem
 * found. Bodies of resources are never stored on this side: ResourceBody computes the same bytes
 * again from name and version, for setting the server as well as for checking. For resources that
 * change, two atomic counters in the shared table bound which versions are acceptable, so they
 * must be read in the right order around a download.
 */
#include "Answers.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace soak {

// Draws one number for each 8 bytes, then one for each leftover byte: 20 bytes take two whole
// words and four more draws. Whole words are copied in the machine's own byte order.
std::string Random::Bytes(std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = Next();
        std::memcpy(&bytes[i], &word, 8);
    }
    for (; i < length; ++i) bytes[i] = static_cast<char>(Next());
    return bytes;
}

bool IsPattern(const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(data[i]) != i % 251) return false;
    return true;
}

std::vector<Resource>& Resources() {
    // Initialised once, even when threads race to the first call, and never deleted, so references
    // into the table stay valid until the process ends.
    static std::vector<Resource>* table = [] {
        struct Entry {
            const char* name;
            std::size_t size;
            bool changes;
        };
        // Sizes from one byte to past the 4 MiB the cache keeps in memory
        // while a download runs (beyond that its copy goes to a file).
        const Entry entries[] = {
            {"soak-fresh-0", 1, false},          {"soak-fresh-1", 700, false},
            {"soak-fresh-2", 40000, false},      {"soak-fresh-3", 1 << 20, false},
            {"soak-fresh-4", (5 << 20) + 123, false},
            {"soak-changing-0", 40, true},       {"soak-changing-1", 3000, true},
            {"soak-changing-2", 200000, true},   {"soak-changing-3", (4 << 20) + 1000, true},
        };
        // Made at its full size and filled in place, because the atomics in Resource make it
        // neither copyable nor movable.
        auto* made = new std::vector<Resource>(sizeof entries / sizeof entries[0]);
        for (std::size_t i = 0; i < made->size(); ++i) {
            (*made)[i].name = entries[i].name;
            (*made)[i].size = entries[i].size;
            (*made)[i].changes = entries[i].changes;
        }
        return made;
    }();
    return *table;
}

// The result depends on name and version alone, so a checker can rebuild what was sent. For
// soak-changing-0 at version 7 the first line takes 19 bytes and 21 random bytes bring it to 40.
std::string ResourceBody(const Resource& resource, std::uint32_t version) {
    std::string body = resource.name + " v" + std::to_string(version) + "\n";
    std::uint64_t seed = version + 1;
    // Multiplying by an odd number loses nothing modulo 2^64, so two versions of one name never
    // share a seed.
    for (char c : resource.name) seed = seed * 131 + static_cast<unsigned char>(c);
    Random random(seed);
    if (body.size() < resource.size) body += random.Bytes(resource.size - body.size());
    // Cuts the first line when it alone exceeds the size: the one-byte resource is just "s".
    body.resize(resource.size);
    return body;
}

// The last line has no line break, so a caller adding another header must put one in front of it.
std::string ResourceHeaders(const Resource& resource, std::uint32_t version) {
    std::string etag = "\"" + resource.name + "-v" + std::to_string(version) + "\"";
    return std::string("X-Set-ETag: ") + etag + "\r\nX-Set-Cache-Control: " +
           (resource.changes ? "max-age=0" : "max-age=3600");
}

Expected Expected::OfPattern(std::size_t length) {
    Expected e;
    e.kind = Pattern;
    e.length = length;
    return e;
}

Expected Expected::OfBytes(std::string bytes, int status) {
    Expected e;
    e.kind = Exact;
    e.bytes = std::move(bytes);
    e.status = status;
    return e;
}

Expected Expected::OfEcho(std::string requestLineStart, std::string marker) {
    Expected e;
    e.kind = Echo;
    e.bytes = std::move(requestLineStart);
    e.marker = std::move(marker);
    return e;
}

Expected Expected::OfForm(const std::string& value, const std::string& fileName, const std::string& fileBytes) {
    Expected e;
    e.kind = Pieces;
    // Each piece stops at the dashes that open a boundary, since the boundary's text is not known
    // beforehand.
    e.pieces.push_back("Content-Disposition: form-data; name=\"text\"\r\n\r\n" + value + "\r\n--");
    // The soak's file parts are .bin files: application/octet-stream.
    e.pieces.push_back("Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + fileBytes + "\r\n--");
    e.pieces.push_back("--\r\n");
    return e;
}

Expected Expected::OfResource(int index) {
    Expected e;
    const Resource& resource = Resources()[index];
    e.fromCache = true;
    if (resource.changes) {
        e.kind = Versioned;
        e.resource = index;
        // Must be read before the download starts. Read later, it could already count a change
        // that ended after the server had answered with the older version, and a right answer
        // would be rejected.
        e.lowest = resource.ended.load();
    } else {
        e.kind = Exact;
        e.bytes = ResourceBody(resource, 0);
    }
    return e;
}

namespace {

std::string Describe(const char* data, std::size_t length) {
    std::string text = std::to_string(length) + " bytes";
    if (length > 0) {
        text += ", starting \"";
        for (std::size_t i = 0; i < length && i < 40; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            if (c >= 32 && c < 127 && c != '"' && c != '\\') {
                text += static_cast<char>(c);
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                text += escaped;
            }
        }
        text += "\"";
    }
    return text;
}

// When one side is a prefix of the other, the difference is reported at the shorter length: 7
// matching bytes of 10 give byte 7.
std::string FirstDifference(const std::string& want, const char* data, std::size_t length) {
    std::size_t i = 0;
    while (i < length && i < want.size() && want[i] == data[i]) ++i;
    return "expected " + std::to_string(want.size()) + " bytes, got " + Describe(data, length) +
           "; first difference at byte " + std::to_string(i);
}

std::string CheckVersioned(const Expected& expected, const char* data, std::size_t length) {
    const Resource& resource = Resources()[expected.resource];
    // Read after the download ended: every version it may have met.
    const std::uint32_t highest = resource.begun.load();
    const std::string prefix = resource.name + " v";
    std::uint32_t version = 0;
    std::size_t i = prefix.size();
    if (length < prefix.size() || std::memcmp(data, prefix.data(), prefix.size()) != 0)
        return "not a body of " + resource.name + ": " + Describe(data, length);
    // Without digits the version stays 0; the full comparison below still rejects such a body.
    for (; i < length && data[i] >= '0' && data[i] <= '9'; ++i) version = version * 10 + (data[i] - '0');
    // With lowest 3 and highest 5, versions 3, 4 and 5 pass.
    if (version < expected.lowest || version > highest)
        return "version " + std::to_string(version) + " of " + resource.name + ", but only versions " +
               std::to_string(expected.lowest) + " to " + std::to_string(highest) +
               " were on the server during the download";
    // The parsed number only selects what to compare with, so a body mixing two versions fails
    // here.
    const std::string want = ResourceBody(resource, version);
    if (length != want.size() || std::memcmp(data, want.data(), length) != 0)
        return "version " + std::to_string(version) + " of " + resource.name + " corrupted: " +
               FirstDifference(want, data, length);
    return std::string();
}

}  // namespace

std::string CheckBody(const Expected& expected, const char* data, std::size_t length) {
    if (data == nullptr && length > 0) return "no body";
    switch (expected.kind) {
    case Expected::Pattern:
        if (length != expected.length) return "expected " + std::to_string(expected.length) + " pattern bytes, got " + Describe(data, length);
        if (!IsPattern(data, length)) {
            // Needs no bound: IsPattern has just failed, so a mismatch exists before the end.
            std::size_t i = 0;
            while (static_cast<unsigned char>(data[i]) == i % 251) ++i;
            return "pattern broken at byte " + std::to_string(i) + " of " + std::to_string(length);
        }
        return std::string();
    case Expected::Exact:
        if (length != expected.bytes.size() || (length > 0 && std::memcmp(data, expected.bytes.data(), length) != 0))
            return FirstDifference(expected.bytes, data, length);
        return std::string();
    case Expected::Echo: {
        std::string text(data != nullptr ? data : "", length);
        if (text.compare(0, expected.bytes.size(), expected.bytes) != 0)
            return "echo does not start with \"" + expected.bytes + "\": " + Describe(data, length);
        // The line breaks on both sides demand a whole line, so "X-Soak: 1" is not found inside
        // "X-Soak: 12".
        if (text.find("\r\n" + expected.marker + "\r\n") == std::string::npos)
            return "echo lacks the line \"" + expected.marker + "\": " + Describe(data, length);
        if (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0)
            return "echo does not end with an empty line: " + Describe(data, length);
        return std::string();
    }
    case Expected::Versioned:
        return CheckVersioned(expected, data, length);
    case Expected::Pieces: {
        std::string text(data != nullptr ? data : "", length);
        std::size_t at = 0;
        for (std::size_t i = 0; i < expected.pieces.size(); ++i) {
            at = text.find(expected.pieces[i], at);
            if (at == std::string::npos)
                return "part " + std::to_string(i + 1) + " of the form is missing or wrong: " + Describe(data, length);
            // Searching on from behind the match enforces the order and keeps pieces from
            // overlapping.
            at += expected.pieces[i].size();
        }
        if (at != length) return "the form goes on after its closing boundary: " + Describe(data, length);
        return std::string();
    }
    }
    return "unknown expectation";
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    // Closes the file on every return; the deleter is not called when opening failed.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    // A failed open leaves the caller's string untouched, while a failed read leaves the part read
    // so far.
    content->clear();
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content->append(buffer, n);
    // fread gives 0 both at the end and on an error; only ferror tells them apart.
    return std::ferror(file.get()) == 0;
}

}  // namespace soak
