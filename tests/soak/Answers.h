// What the soak expects back from the test server, and the checks that
// compare an answer with it byte for byte.
//
// Every route the soak uses answers deterministically:
//   /bytes/<n>            n bytes, byte i = i % 251 (also /drip/<n>/<ms>)
//   /mirror/...           the request's own body
//   /echo/...             the request's own bytes (checked for its request
//                         line and the soak's marker header)
//   /mirror/... (a form)  the multipart body: its parts, byte for byte, in
//                         order (the boundary is libcurl's choice)
//   /slow/<ms>/...        "slow";  /redirect/<n>: "done";  /nul: "a\0b\0c";
//   /status/404           "404 Not Found\n"
//   /resource/<name>      a body the soak set itself with /_set/<name>
//
// Resources: "fresh" ones never change and may be kept for an hour, so after
// the first download the cache answers them; "revalidated" ones may not be
// kept without asking (max-age=0, an ETag) and change now and then: each
// version has its own body (its first line names the version) and ETag. A
// download of one is right when it holds a version the server had at some
// moment of the download: at least the last version whose change had ended
// when the download began, at most the last whose change had begun when it
// ended.
//
// Threads: the resource table is set up before any other thread starts;
// afterwards only the version counters change (atomics), so every function
// here may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Random.h"

namespace soak {

// The test programs' random numbers, and random bytes.
class Random : public testsupport::Random {
public:
    using testsupport::Random::Random;
    std::string Bytes(std::size_t length);
};

// The /bytes/<n> pattern.
bool IsPattern(const char* data, std::size_t length);

struct Resource {
    std::string name;
    std::size_t size;
    bool changes;  // revalidated (changes) or fresh (never changes)
    // Versions whose change has begun, and whose change has ended.
    std::atomic<std::uint32_t> begun{0};
    std::atomic<std::uint32_t> ended{0};
};

// The resources, made once by SetUpResources.
std::vector<Resource>& Resources();
std::string ResourceBody(const Resource& resource, std::uint32_t version);
std::string ResourceHeaders(const Resource& resource, std::uint32_t version);

// What an answer must be.
struct Expected {
    enum Kind { Pattern, Exact, Echo, Versioned, Pieces } kind = Exact;
    std::size_t length = 0;    // Pattern
    std::string bytes;         // Exact: the body; Echo: the request line's start
    std::string marker;        // Echo: a header line the request carried
    std::vector<std::string> pieces;  // Pieces: what the body holds, in this order
    int resource = -1;         // Versioned: index into Resources()
    std::uint32_t lowest = 0;  // Versioned: the version that was live at the start
    int status = 200;
    bool fromCache = false;    // a download that the cache may answer (304)
    std::string header, headerValue;  // a header line the answer must carry

    static Expected OfPattern(std::size_t length);
    static Expected OfBytes(std::string bytes, int status = 200);
    static Expected OfEcho(std::string requestLineStart, std::string marker);
    // The mirrored body of a form of one text part and one file part.
    static Expected OfForm(const std::string& value, const std::string& fileName, const std::string& fileBytes);
    // A resource's download; for one that changes, taken when it begins.
    static Expected OfResource(int index);
};

// "" when the body is right, else what is wrong with it. A Versioned body is
// checked against the versions its resource had up to now.
std::string CheckBody(const Expected& expected, const char* data, std::size_t length);

// The whole content of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content);

}  // namespace soak
