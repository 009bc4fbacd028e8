/*
 * Feeds a request body to libcurl from one range of memory: Read copies onward from position, and
 * Seek moves position so that bytes can be sent again. Both keep position at or below size, so the
 * subtraction in Read cannot wrap, and a Read at the end returns 0.
 */
#include "curlstream/BufferReader.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace CurlStream {

bool BufferReader::SetBuffer(const void* bytes, std::uint32_t length, bool copy) {
    // Frees an earlier owned copy first, so bytes must not point into it.
    Reset();
    size = length;
    ownsBuffer = copy;
    if (!copy) {
        buffer = static_cast<const char*>(bytes);
        return true;
    }
    char* own = new (std::nothrow) char[length > 0 ? length : 1];
    if (own == nullptr) {
        Reset();
        return false;
    }
    if (length > 0) std::memcpy(own, bytes, length);
    buffer = own;
    return true;
}

void BufferReader::Reset() {
    if (ownsBuffer) delete[] buffer;
    buffer = nullptr;
    size = 0;
    position = 0;
    ownsBuffer = false;
}

int BufferReader::Seek(std::int64_t offset, int origin) {
    // With size 100, SEEK_END and offset -10 give 90; an unknown origin gives -1 and is refused.
    std::int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? position : origin == SEEK_END ? size : -1;
    if (base < 0) return CURL_SEEKFUNC_FAIL;
    std::int64_t target = base + offset;
    if (target < 0 || target > size) return CURL_SEEKFUNC_FAIL;
    position = static_cast<std::uint32_t>(target);
    return CURL_SEEKFUNC_OK;
}

std::size_t BufferReader::Read(char* destination, std::size_t elementSize, std::size_t count) {
    std::uint32_t wanted = static_cast<std::uint32_t>(elementSize * count);
    std::uint32_t n = size - position;
    if (n > wanted) n = wanted;
    if (n > 0) std::memcpy(destination, buffer + position, n);
    position += n;
    return n;
}

}  // namespace CurlStream
