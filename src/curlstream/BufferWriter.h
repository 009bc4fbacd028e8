// Response data collected in memory: the raw header bytes of every transfer,
// the body of in-memory responses, the memory copy of a cached download.
// The bytes may contain NULs and are always followed by one NUL byte.
//
// Running out of memory while the content grows makes Write return a short
// count, so libcurl aborts the transfer with its write error instead of an
// exception unwinding through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "curlstream/CurlData.h"

namespace CurlStream {

// The allocator of BufferWriter content. Tests can make it fail every
// allocation above a size, to reach the out-of-memory path for real.
template <typename T>
struct BufferAllocator {
    using value_type = T;
    BufferAllocator() = default;
    template <typename U>
    BufferAllocator(const BufferAllocator<U>&) {}
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t) { ::operator delete(p); }
    template <typename U>
    bool operator==(const BufferAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const BufferAllocator<U>&) const { return false; }
};

// 0: no limit. Otherwise every BufferWriter allocation larger than the limit
// fails as if memory had run out.
void SetBufferAllocationLimitForTesting(std::size_t bytes);
std::size_t BufferAllocationLimit();

template <typename T>
T* BufferAllocator<T>::allocate(std::size_t n) {
    std::size_t limit = BufferAllocationLimit();
    if (limit != 0 && n * sizeof(T) > limit) throw std::bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T)));
}

class BufferWriter : public virtual CurlData {
public:
    using Content = std::basic_string<char, std::char_traits<char>, BufferAllocator<char>>;

    BufferWriter() = default;

    // The first byte, followed by a NUL; valid until the next Write or Clear.
    const char* GetData() const { return content.c_str(); }
    std::uint32_t GetLength() const { return static_cast<std::uint32_t>(content.size()); }
    void Clear() { content.clear(); }
    // Empties the content and gives its memory back.
    void Release() { Content().swap(content); }

    std::int64_t GetSize() override { return static_cast<std::int64_t>(content.size()); }
    std::size_t Write(const char* data, std::size_t size, std::size_t count) override;

private:
    Content content;
};

}  // namespace CurlStream
