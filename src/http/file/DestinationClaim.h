// The destinations that running downloads of this process write. Two
// downloads into one file would leave it holding a mix of both bodies, so
// a download whose destination another running download holds is refused
// before it writes anything (FileResponse::Prepare, error 23).
//
// A claim names the file wherever it is (platform::PlaceOfFile): the
// directory that really holds it and its name there, and the file itself
// when it exists already, so two spellings of one path, a symbolic link to
// it or another name (hard link) of it meet the same claim. Destinations
// that are no regular file (a device, a pipe) are never claimed: /dev/null
// and NUL take any number of downloads at once.
//
// Threads: any; the claims of the process are kept under one lock of their
// own, never held while anything else is done.
#pragma once

#include <cstdint>
#include <string>

namespace Http {
namespace File {

class DestinationClaim {
public:
    enum class Result {
        Claimed,    // the destination is this download's until Release
        Unclaimed,  // no claim needed (no regular file), or none could be made
        Taken,      // another running download writes it
    };

    DestinationClaim() = default;
    ~DestinationClaim() { Release(); }
    DestinationClaim(const DestinationClaim&) = delete;
    DestinationClaim& operator=(const DestinationClaim&) = delete;

    // Claims the file at path (an earlier claim of this object is released
    // first).
    Result Claim(const std::string& path);
    void Release();

private:
    std::uint64_t id = 0;  // 0: nothing held
};

}  // namespace File
}  // namespace Http
