#include "curlstream/HeaderRelay.h"

#include <cstdint>

namespace CurlStream {

std::size_t HeaderRelay::Write(const char* bytes, std::size_t size, std::size_t count) {
    const std::size_t length = size * count;
    // libcurl hands over one line at a time, at most CURL_MAX_HTTP_HEADER
    // (100 KiB) long: the 32-bit length always carries it whole.
    if (length > UINT32_MAX) return 0;
    if (length > 0 && function(userData, bytes, static_cast<std::uint32_t>(length)) != length) return 0;
    return BufferWriter::Write(bytes, size, count);
}

}  // namespace CurlStream
