// A request body read from memory: either the caller's bytes, borrowed for
// the length of a synchronous call, or a private copy for an asynchronous one.
#pragma once

#include <cstdint>

#include "curlstream/CurlData.h"

namespace CurlStream {

class BufferReader : public virtual CurlData {
public:
    BufferReader() = default;
    ~BufferReader() override { Reset(); }

    // Replaces the range to send. With copy, the reader takes a private copy
    // of the bytes (which may then go away); without, the bytes must stay
    // valid and unchanged until the reader is destroyed or given another range.
    // False only when the copy cannot be allocated; the reader is then empty.
    bool SetBuffer(const void* bytes, std::uint32_t length, bool copy);
    // Frees an owned copy and empties the reader.
    void Reset();

    std::int64_t GetSize() override { return size; }
    std::size_t Read(char* buffer, std::size_t size, std::size_t count) override;
    // Any position inside the range (or at its end) can be read from again.
    int Seek(std::int64_t offset, int origin) override;

private:
    const char* buffer = nullptr;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
    bool ownsBuffer = false;
};

}  // namespace CurlStream
