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

}  // namespace

void InjectFault(FaultPoint point, int skip, int count) {
    int index = static_cast<int>(point);
    std::lock_guard<std::mutex> guard(stateLock);
    state[index] = PointState{skip, count};
    armed[index].store(count > 0, std::memory_order_relaxed);
}

void ClearFaults() {
    std::lock_guard<std::mutex> guard(stateLock);
    for (int i = 0; i < kPoints; ++i) {
        state[i] = PointState{};
        armed[i].store(false, std::memory_order_relaxed);
    }
}

bool FaultFires(FaultPoint point) {
    int index = static_cast<int>(point);
    if (!armed[index].load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(stateLock);
    PointState& s = state[index];
    if (s.skip > 0) {
        --s.skip;
        return false;
    }
    if (s.count <= 0) return false;
    if (--s.count == 0) armed[index].store(false, std::memory_order_relaxed);
    return true;
}

}  // namespace platform
