// Message pumping for tests that run on the start-up thread (the gtest main
// thread): completions are delivered while these retrieve messages.
#pragma once

#include <chrono>

#include "platform/Platform.h"

namespace testsupport {

// Retrieves messages until the predicate holds or the limit passes (the
// limit only guards against a hang). True when the predicate held.
template <typename Predicate>
bool PumpUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    platform::Message message;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::WaitThreadMessage(20);
        while (platform::PeekThreadMessage(&message, true)) {
        }
    }
    return true;
}

// Retrieves whatever arrives during the given time.
inline void PumpFor(std::chrono::milliseconds duration) {
    PumpUntil([] { return false; }, duration);
}

}  // namespace testsupport
