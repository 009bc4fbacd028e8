// A record of the completions delivered to tests that run on the start-up
// thread (the gtest main thread): a completion function notes what the host
// can read of each response under the name of the request's tag, frees the
// response, then runs the tag's own step, if it has one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zophttp.h"

namespace testsupport {

// What one completion function saw.
struct Delivery {
    std::string tag;       // the name of the request's tag
    std::uint32_t thread;  // the thread the function ran on
    int status;
    int success;
    std::string body;  // empty when the response has none
};

// Every delivery recorded, in the order they came; a test clears it before
// it starts requests. Used on the start-up thread only.
std::vector<Delivery>& Deliveries();

// Records the response under tag, then frees it. A null response (no memory
// for it) reads as a failure, as it does through every accessor.
void RecordDelivery(const std::string& tag, ResponseHandle response);

// The tags of the deliveries, in order.
std::vector<std::string> DeliveredTags();

// A completion function whose user data is a Tag: a test's struct with a
// name and `void (*then)(Tag*)`, which, when set, runs inside the completion
// function after the delivery is recorded.
template <typename Tag>
void ZOPHTTP_CALL RecordCompletion(ResponseHandle response, void* userData) {
    auto* tag = static_cast<Tag*>(userData);
    RecordDelivery(tag->name, response);
    if (tag->then != nullptr) tag->then(tag);
}

}  // namespace testsupport
