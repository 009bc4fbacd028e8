// Queueing an asynchronous request whose body the library copies, shared by
// the exports that take a caller's bytes.
#pragma once

#include <cstdint>

#include "http/base/TransferOptions.h"
#include "zophttp.h"

namespace Api {

// Queues the request on the request service with its own copy of the bytes
// (none when data is null), so the caller may free them at once. method
// null: GET, or POST with a body. 0 when refused: no request service, or no
// memory (nothing is kept then).
RequestId QueueRequest(const char* method, const char* url, const char* headers, const void* data,
                       std::uint32_t length, CompletionCallback callback, void* userData,
                       const Http::Base::TransferOptions* options = nullptr);

}  // namespace Api
