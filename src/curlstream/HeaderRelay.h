// The header sink of a transfer whose host asked for every answer's head as
// it arrives (ZOPOPT_HEADER_FUNCTION): each line libcurl hands over goes to
// the host's function first, then into the collected header text as any
// transfer keeps it (the response's status and header lines come from that
// text, as without the function).
//
// A function that takes anything but the whole line ends the transfer:
// Write then returns 0, which libcurl reports as its write error (23).
//
// One transfer at a time, on the thread that performs it (the host's own,
// inside a synchronous call).
#pragma once

#include <cstddef>

#include "curlstream/BufferWriter.h"
#include "zophttp.h"

namespace CurlStream {

class HeaderRelay : public BufferWriter {
public:
    HeaderRelay(ZopHeaderCallback function, void* userData) : function(function), userData(userData) {}

    std::size_t Write(const char* bytes, std::size_t size, std::size_t count) override;

private:
    ZopHeaderCallback function;
    void* userData;
};

}  // namespace CurlStream
