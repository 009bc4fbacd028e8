#include "curlstream/BufferWriter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/Faults.h"

namespace CurlStream {

namespace {
std::atomic<std::size_t> allocationLimit{0};
}

void SetBufferAllocationLimitForTesting(std::size_t bytes) { allocationLimit = bytes; }
std::size_t BufferAllocationLimit() { return allocationLimit.load(std::memory_order_relaxed); }

BufferWriter::~BufferWriter() { std::free(data); }

void BufferWriter::Release() {
    std::free(data);
    data = nullptr;
    length = 0;
    capacity = 0;
}

bool BufferWriter::Grow(std::size_t needed) {
    if (needed <= capacity) return true;
    if (needed == static_cast<std::size_t>(-1)) return false;
    std::size_t limit = BufferAllocationLimit();
    if (limit != 0 && needed + 1 > limit) return false;
    if (platform::FaultFires(platform::FaultPoint::Allocation)) return false;
    auto* grown = static_cast<char*>(std::realloc(data, needed + 1));
    if (grown == nullptr) return false;
    data = grown;
    capacity = needed;
    return true;
}

bool BufferWriter::Reserve(std::size_t bytes) {
    if (!Grow(bytes)) return false;
    data[length] = '\0';
    return true;
}

std::size_t BufferWriter::Write(const char* bytes, std::size_t size, std::size_t count) {
    std::size_t added = size * count;
    if (lengthSource != nullptr) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(lengthSource, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            std::size_t wanted = static_cast<std::uint64_t>(announced) < kReserveLimit
                                     ? static_cast<std::size_t>(announced)
                                     : kReserveLimit;
            Reserve(wanted);  // only a hint: without it the content grows as it comes
        }
        lengthSource = nullptr;
    }
    if (added == 0) return 0;
    if (added > static_cast<std::size_t>(-1) - 1 - length) return 0;
    std::size_t needed = length + added;
    if (needed > capacity) {
        std::size_t step = capacity / 2;
        std::size_t preferred = capacity + (step > static_cast<std::size_t>(-1) - 1 - capacity ? 0 : step);
        // Half as much again; failing that, exactly what is needed.
        if (!(preferred > needed && Grow(preferred)) && !Grow(needed)) return 0;
    }
    std::memcpy(data + length, bytes, added);
    length = needed;
    data[length] = '\0';
    return added;
}

}  // namespace CurlStream
