// A counting semaphore with fixed limits: initial count 0, maximum count 5,
// and a wait limit of 1000 ms, so a worker that waits on it wakes at least
// once a second to look at its stop flag. Any thread may use it.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

class Semaphore {
public:
    static constexpr std::int32_t kInitialCount = 0;
    static constexpr std::int32_t kMaximumCount = 5;
    static constexpr std::uint32_t kWaitLimitMs = 1000;

    Semaphore() = default;
    ~Semaphore() { Close(); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool Create();
    // 0 when a count was taken, 258 after the limit, 0xFFFFFFFF on failure.
    std::uint32_t Wait();
    // False at the maximum count (the count stays at the maximum).
    bool Release();
    bool Close();

private:
    bool created = false;
    platform::SemaphoreHandle handle = nullptr;
};
