// Response data collected in memory: the raw header bytes of every transfer,
// the body of in-memory responses, the memory copy of a cached download.
// The bytes may contain NULs and are always followed by one NUL byte.
//
// Running out of memory while the content grows makes Write return a short
// count, so libcurl aborts the transfer with its write error instead of an
// exception unwinding through it. Content longer than the length limit
// (kMaximumBufferLength) is refused the same way: its length could not be
// told (GetLength, and the exports, count in 32 bits), so a larger body must
// fail, never read as a shorter one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "curlstream/CurlData.h"

namespace CurlStream {

// 0: no limit. Otherwise every BufferWriter allocation larger than the limit
// fails as if memory had run out (tests reach the out-of-memory path this way).
void SetBufferAllocationLimitForTesting(std::size_t bytes);
std::size_t BufferAllocationLimit();

// The most content one BufferWriter holds: what the 32-bit length of the
// exports can express. Content that would pass it makes Write fail, so such a
// transfer ends with libcurl's write error instead of a length that wrapped.
constexpr std::uint64_t kMaximumBufferLength = UINT32_MAX;
// 0: kMaximumBufferLength. Otherwise that lower limit (for tests).
void SetBufferLengthLimitForTesting(std::uint64_t bytes);
std::uint64_t BufferLengthLimit();

// The content is one block grown with realloc by half its size at a time,
// or by an eighth when half cannot be had, never by less (a large block
// that cannot grow in place, as on Windows, is copied at every growth), or
// sized at once from the answer's Content-Length when the writer knows the
// transfer's handle. Up to kReserveLimit that is one allocation; beyond
// it the writer reserves address space for the whole announced length and
// commits memory only as the bytes arrive, so a hostile length takes no
// memory before the bytes do, and a large body never moves (on the 32-bit
// build a block grown by copying needs its old and new sizes at once and
// fails long before the address space is full).
class BufferWriter : public virtual CurlData {
public:
    static constexpr std::size_t kReserveLimit = 64 * 1024 * 1024;
    // The smallest block a growing buffer takes.
    static constexpr std::size_t kFirstCapacity = 512;

    BufferWriter() = default;
    ~BufferWriter() override;

    // The first byte, followed by a NUL; valid until the next Write or Clear.
    const char* GetData() const { return data != nullptr ? data : ""; }
    std::uint32_t GetLength() const { return static_cast<std::uint32_t>(length); }
    void Clear() { length = 0; if (data != nullptr) data[0] = '\0'; }
    // Empties the content and gives its memory back.
    void Release();
    // Hands the content's block over (std::malloc'd, the content followed
    // by its NUL; the caller frees it with std::free) and empties the writer;
    // null when there is no block or it is a reserved region.
    char* TakeContent();
    // Makes room for at least bytes in all; false when that cannot be had.
    bool Reserve(std::size_t bytes);
    // At the first Write, ReserveFor what the transfer on this handle announced.
    void ReserveFromContentLength(CURL* handle) { lengthSource = handle; }
    // Sizes the content for a body of announced bytes in all (see above).
    // False, with nothing changed, when the length limit cannot hold them.
    bool ReserveFor(std::uint64_t announced);

    std::int64_t GetSize() override { return static_cast<std::int64_t>(length); }
    std::size_t Write(const char* bytes, std::size_t size, std::size_t count) override;
    // For a writer whose Write is this class's own (not a subclass that
    // overrides it): from the next Attach, libcurl's calls append straight
    // into the content while the piece fits the room already there, with no
    // virtual call and no check a plain append does not need; anything else
    // (growth, the first body byte's reservation, a body bound) takes
    // Write's road as before.
    void UseDirectWrites();

private:
    static std::size_t AppendCallback(char* bytes, std::size_t size, std::size_t count, void* writer);

    bool Grow(std::size_t needed);
    // Grows to at least needed, and by at least 1/divisor of the capacity.
    bool GrowByShare(std::size_t needed, std::size_t divisor);
    bool GrowInRegion(std::size_t needed);
    void ReserveRegion(std::size_t bytes);
    void FreeContent();

    char* data = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;  // bytes of content room, beyond which the NUL goes
    std::size_t regionSize = 0;  // reserved bytes when data is a reserved region, else 0
    CURL* lengthSource = nullptr;
};

}  // namespace CurlStream
