#include "curlstream/BufferWriter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/Faults.h"
#include "platform/Platform.h"

namespace CurlStream {

namespace {
std::atomic<std::size_t> allocationLimit{0};
std::atomic<std::uint64_t> lengthLimit{0};

// Memory is committed in steps of a quarter of what the content holds, at
// least this much, so a large body costs few commits.
constexpr std::size_t kCommitStep = 1024 * 1024;
}  // namespace

void SetBufferAllocationLimitForTesting(std::size_t bytes) { allocationLimit = bytes; }
std::size_t BufferAllocationLimit() { return allocationLimit.load(std::memory_order_relaxed); }

void SetBufferLengthLimitForTesting(std::uint64_t bytes) { lengthLimit = bytes; }
std::uint64_t BufferLengthLimit() {
    std::uint64_t limit = lengthLimit.load(std::memory_order_relaxed);
    return limit != 0 && limit < kMaximumBufferLength ? limit : kMaximumBufferLength;
}

BufferWriter::~BufferWriter() { FreeContent(); }

void BufferWriter::FreeContent() {
    if (regionSize != 0)
        platform::ReleaseAddressSpace(data, regionSize);
    else
        std::free(data);
    data = nullptr;
    capacity = 0;
    regionSize = 0;
}

void BufferWriter::Release() {
    FreeContent();
    length = 0;
}

char* BufferWriter::TakeContent() {
    if (data == nullptr || regionSize != 0) return nullptr;
    char* block = data;
    data = nullptr;
    capacity = 0;
    length = 0;
    return block;
}

bool BufferWriter::Grow(std::size_t needed) {
    if (needed <= capacity) return true;
    if (needed == static_cast<std::size_t>(-1) || static_cast<std::uint64_t>(needed) > BufferLengthLimit()) return false;
    std::size_t limit = BufferAllocationLimit();
    if (limit != 0 && needed + 1 > limit) return false;
    if (platform::FaultFires(platform::FaultPoint::Allocation)) return false;
    if (regionSize != 0) return GrowInRegion(needed);
    auto* grown = static_cast<char*>(std::realloc(data, needed + 1));
    if (grown == nullptr) return false;
    data = grown;
    capacity = needed;
    return true;
}

bool BufferWriter::GrowByShare(std::size_t needed, std::size_t divisor) {
    const std::size_t most = static_cast<std::size_t>(-1) - 1;
    const std::size_t step = capacity / divisor;
    std::size_t preferred = step > most - capacity ? most : capacity + step;
    // A first block big enough for a usual header block, so the lines of
    // one answer cost one allocation, not one each.
    if (preferred < kFirstCapacity) preferred = kFirstCapacity;
    // No more room than the length limit lets the content use.
    if (static_cast<std::uint64_t>(preferred) > BufferLengthLimit())
        preferred = static_cast<std::size_t>(BufferLengthLimit());
    if (preferred < needed) preferred = needed;
    return Grow(preferred);
}

bool BufferWriter::GrowInRegion(std::size_t needed) {
    if (needed + 1 <= regionSize) {
        // Commit a step ahead, so a large body costs few commits; failing
        // that, exactly what is needed.
        std::size_t step = capacity / 4 > kCommitStep ? capacity / 4 : kCommitStep;
        std::size_t ahead = regionSize - (capacity + 1) > step ? capacity + 1 + step : regionSize;
        if (ahead < needed + 1) ahead = needed + 1;
        if (platform::CommitAddressSpace(data, ahead)) {
            capacity = ahead - 1;
            return true;
        }
        if (ahead == needed + 1 || !platform::CommitAddressSpace(data, needed + 1)) return false;
        capacity = needed;
        return true;
    }
    // More than was announced: the content moves to an ordinary block.
    auto* moved = static_cast<char*>(std::malloc(needed + 1));
    if (moved == nullptr) return false;
    std::memcpy(moved, data, length);
    platform::ReleaseAddressSpace(data, regionSize);
    regionSize = 0;
    data = moved;
    capacity = needed;
    return true;
}

void BufferWriter::ReserveRegion(std::size_t bytes) {
    if (data != nullptr || bytes == static_cast<std::size_t>(-1)) return;
    std::size_t limit = BufferAllocationLimit();
    if (limit != 0 && bytes + 1 > limit) return;
    void* region = platform::ReserveAddressSpace(bytes + 1);
    if (region == nullptr) return;
    const std::size_t first = kCommitStep < bytes + 1 ? kCommitStep : bytes + 1;
    if (!platform::CommitAddressSpace(region, first)) {
        platform::ReleaseAddressSpace(region, bytes + 1);
        return;
    }
    data = static_cast<char*>(region);
    regionSize = bytes + 1;
    capacity = first - 1;
    data[length] = '\0';
}

bool BufferWriter::ReserveFor(std::uint64_t announced) {
    if (announced > BufferLengthLimit() - length) return false;
    // Only a hint: without it the content grows as it comes.
    if (announced <= kReserveLimit)
        Reserve(static_cast<std::size_t>(announced));
    else
        ReserveRegion(static_cast<std::size_t>(announced));
    return true;
}

bool BufferWriter::Reserve(std::size_t bytes) {
    if (!Grow(bytes)) return false;
    data[length] = '\0';
    return true;
}

void BufferWriter::UseDirectWrites() {
    writeFunction = &BufferWriter::AppendCallback;
    writeData = this;
}

// libcurl calls this on the transfer's thread; nothing in it throws.
std::size_t BufferWriter::AppendCallback(char* bytes, std::size_t size, std::size_t count, void* writer) {
    auto* self = static_cast<BufferWriter*>(writer);
    const std::size_t added = size * count;
    if (self->lengthSource == nullptr && !self->HasBodyBound() && added != 0 && added <= self->capacity - self->length &&
        self->length + added <= BufferLengthLimit()) {
        std::memcpy(self->data + self->length, bytes, added);
        self->length += added;
        self->data[self->length] = '\0';
        return added;
    }
    return CurlData::WriteCallback(bytes, size, count, static_cast<CurlData*>(self));
}

std::size_t BufferWriter::Write(const char* bytes, std::size_t size, std::size_t count) {
    std::size_t added = size * count;
    if (lengthSource != nullptr) {
        curl_off_t announced = -1;
        CURL* handle = lengthSource;
        lengthSource = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && !ReserveFor(static_cast<std::uint64_t>(announced)))
            return 0;  // a body that cannot be held fails now rather than after its bytes
    }
    if (added == 0) return 0;
    if (added > BufferLengthLimit() - length) return 0;
    if (added > static_cast<std::size_t>(-1) - 1 - length) return 0;
    std::size_t needed = length + added;
    if (needed > capacity) {
        // Half as much again; failing that, an eighth. Never by the piece
        // alone: a block that cannot grow in place is copied whole at every
        // growth (mingw's realloc always copies a large block), so growing
        // by what each piece needs would copy the whole body for every
        // piece of libcurl's (16 KiB), and a decoded body (sized from its
        // encoded length, so it grows) would take minutes once the 32-bit
        // address space has no room for the larger step. Growing by a share
        // copies the body a few times in all, and fails at once when even
        // the smaller step cannot be had. A reserved region commits its own
        // steps ahead.
        bool grown = regionSize != 0 ? Grow(needed) : GrowByShare(needed, 2) || GrowByShare(needed, 8);
        if (!grown) return 0;
    }
    std::memcpy(data + length, bytes, added);
    length = needed;
    data[length] = '\0';
    return added;
}

}  // namespace CurlStream
