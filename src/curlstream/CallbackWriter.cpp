#include "curlstream/CallbackWriter.h"

#include <cstdint>

namespace CurlStream {

std::size_t CallbackWriter::Write(const char* bytes, std::size_t size, std::size_t count) {
    const std::size_t length = size * count;
    std::size_t done = 0;
    // libcurl's pieces are small (its receive buffer); a longer one goes in
    // pieces the 32-bit length can carry.
    while (done < length) {
        std::size_t piece = length - done;
        if (piece > UINT32_MAX) piece = UINT32_MAX;
        const std::uint32_t taken = function(userData, bytes + done, static_cast<std::uint32_t>(piece));
        if (taken != piece) return 0;
        delivered = UINT32_MAX - delivered < taken ? UINT32_MAX : delivered + taken;
        done += piece;
    }
    return length;
}

}  // namespace CurlStream
