// Allocation that reports failure as null instead of throwing, with the
// allocation fault point of the platform layer in front, so tests can make
// any one of the library's own allocations fail.
#pragma once

#include <new>
#include <utility>

#include "platform/Faults.h"

template <typename T, typename... Args>
T* NewObject(Args&&... args) {
    if (platform::FaultFires(platform::FaultPoint::Allocation)) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}
