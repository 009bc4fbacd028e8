// A body sink that hands every piece to the host's body function
// (ZOPOPT_BODY_FUNCTION) as it arrives, keeping nothing but the count of
// bytes the function took.
//
// A function that takes fewer bytes than it was given ends the transfer:
// Write then returns 0, which libcurl reports as its write error (23).
// Whatever the function returns, libcurl sees either the whole piece or 0,
// never one of its special values (CURL_WRITEFUNC_PAUSE).
//
// One transfer at a time, on the thread that performs it (the host's own,
// inside a synchronous call).
#pragma once

#include <cstddef>
#include <cstdint>

#include "curlstream/CurlData.h"
#include "zophttp.h"

namespace CurlStream {

class CallbackWriter : public virtual CurlData {
public:
    CallbackWriter(ZopBodyCallback function, void* userData) : function(function), userData(userData) {}

    // The bytes the function took, at most UINT32_MAX (it saturates).
    std::uint32_t GetDelivered() const { return delivered; }
    std::int64_t GetSize() override { return static_cast<std::int64_t>(delivered); }
    std::size_t Write(const char* bytes, std::size_t size, std::size_t count) override;

private:
    ZopBodyCallback function;
    void* userData;
    std::uint32_t delivered = 0;
};

}  // namespace CurlStream
