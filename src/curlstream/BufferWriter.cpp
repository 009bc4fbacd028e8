#include "curlstream/BufferWriter.h"

#include <atomic>
#include <new>

namespace CurlStream {

namespace {
std::atomic<std::size_t> allocationLimit{0};
}

void SetBufferAllocationLimitForTesting(std::size_t bytes) { allocationLimit = bytes; }
std::size_t BufferAllocationLimit() { return allocationLimit.load(std::memory_order_relaxed); }

std::size_t BufferWriter::Write(const char* data, std::size_t size, std::size_t count) {
    std::size_t bytes = size * count;
    try {
        content.append(data, bytes);
    } catch (const std::exception&) {
        // Out of memory (or past what a string can hold): refuse the bytes.
        return 0;
    }
    return bytes;
}

}  // namespace CurlStream
