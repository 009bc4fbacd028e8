/*
 * Keeps a skip and fail counter for each fault point under one mutex, with an atomic flag per
 * point that lets a check return before taking it. Every change to the counters' settings or the
 * hook recomputes the flags under that mutex. An installed hook raises all flags and decides in
 * place of the counters, which stay as they were.
 */
#include "platform/Faults.h"

#include <atomic>
#include <mutex>

namespace platform {

namespace {

struct PointState {
    int skip = 0;
    int count = 0;
};

constexpr int kPoints = static_cast<int>(FaultPoint::Count);
std::atomic<bool> armed[kPoints];
std::mutex stateLock;
PointState state[kPoints];
std::atomic<FaultHook> hook{nullptr};

// With stateLock held.
void UpdateArmed() {
    bool hooked = hook.load(std::memory_order_relaxed) != nullptr;
    for (int i = 0; i < kPoints; ++i) armed[i].store(hooked || state[i].count > 0, std::memory_order_relaxed);
}

}  // namespace

void InjectFault(FaultPoint point, int skip, int count) {
    int index = static_cast<int>(point);
    std::lock_guard<std::mutex> guard(stateLock);
    state[index] = PointState{skip, count};
    UpdateArmed();
}

void ClearFaults() {
    std::lock_guard<std::mutex> guard(stateLock);
    for (int i = 0; i < kPoints; ++i) state[i] = PointState{};
    hook.store(nullptr, std::memory_order_relaxed);
    UpdateArmed();
}

void SetFaultHook(FaultHook newHook) {
    std::lock_guard<std::mutex> guard(stateLock);
    hook.store(newHook, std::memory_order_release);
    UpdateArmed();
}

bool FaultFires(FaultPoint point) {
    int index = static_cast<int>(point);
    if (!armed[index].load(std::memory_order_relaxed)) return false;
    // Called without stateLock, so a hook may itself call InjectFault or ClearFaults without
    // deadlock.
    if (FaultHook current = hook.load(std::memory_order_acquire)) return current(point);
    std::lock_guard<std::mutex> guard(stateLock);
    PointState& s = state[index];
    // With skip 2 and count 1, two checks pass, the third fails and lowers the flag.
    if (s.skip > 0) {
        --s.skip;
        return false;
    }
    // Another thread may have used the last failure since the flag was read.
    if (s.count <= 0) return false;
    --s.count;
    UpdateArmed();
    return true;
}

}  // namespace platform
