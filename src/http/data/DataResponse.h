// The response whose body stays in memory, and the synchronous transfers that
// run on the calling thread and return one, whatever the outcome.
#pragma once

#include <cstdint>
#include <memory>

#include "curlstream/BufferWriter.h"
#include "curlstream/CallbackWriter.h"
#include "http/base/HttpResponse.h"

namespace Http {
namespace Data {

class DataResponse : public Base::HttpResponse {
public:
    DataResponse() = default;
    ~DataResponse() override = default;

    bool Prepare() override;
    // Also makes the cache forget what a write's answer made out of date
    // (see ForgetAfterWrite).
    bool Finish() override;
    // The body bytes followed by a NUL (an empty text when nothing arrived);
    // null when the response was never prepared, or when the body went to
    // the host's body function (the length is then the bytes it took).
    const char* GetBody() override;
    std::uint32_t GetBodyLength() override;

private:
    std::unique_ptr<CurlStream::BufferWriter> bodySink;
    // Instead of bodySink, with a body function in the options.
    std::unique_ptr<CurlStream::CallbackWriter> streamSink;
};

// The caller has tested the arguments: url is set; for a POST, data is set
// and length is not 0. The caller's bytes are sent in place, not copied.
DataResponse* SyncGet(const char* url, const char* headerText);
DataResponse* SyncPost(const char* url, const char* headerText, const void* data, std::uint32_t length);
// Any method (checked by the caller; "" is GET, or POST with a body); a body
// when data is not null (length may be 0), borrowed for the call.
// options: the host's for this transfer, or null; with retries among them
// the transfer is tried again as RetryPolicy says, waiting on the calling
// thread, and the last attempt's response is returned.
DataResponse* SyncRequest(const char* method, const char* url, const char* headerText, const void* data,
                          std::uint32_t length,
                          const Base::TransferOptions* options = nullptr);
// A form post (the form checked complete by the caller), with the host's
// retries; the form stays attached to nothing afterwards and may be sent
// again.
DataResponse* SyncPostForm(const char* url, const char* headerText, CurlStream::CurlData& form,
                           const Base::TransferOptions* options);

}  // namespace Data
}  // namespace Http
