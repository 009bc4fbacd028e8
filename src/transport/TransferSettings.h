// Process-wide transfer settings beside the proxy record: the time limits
// and the CA bundle that transfers trust. Written by their exports, copied
// under one lock and read as a whole by every transfer's preparation, so a
// transfer prepared during a change sees the old or the new settings.
#pragma once

#include <cstdint>
#include <string>

namespace Transport {

struct TransferSettings {
    // Milliseconds. connect: 0 is the library's default (15 s); total and
    // idle: 0 is none. Idle: no byte in either direction for that long.
    std::uint32_t connectMs = 0;
    std::uint32_t totalMs = 0;
    std::uint32_t idleMs = 0;
    // A PEM file to trust instead of the system's store; empty: the default.
    std::string caBundle;
};

void StoreTimeouts(std::uint32_t connectMs, std::uint32_t totalMs, std::uint32_t idleMs);
// False when the path cannot be kept (out of memory).
bool StoreCaBundle(const char* path);
TransferSettings LoadTransferSettings();
void ClearTransferSettings();

}  // namespace Transport
