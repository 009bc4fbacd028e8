// Process-wide transfer settings beside the proxy record: the time limits
// and the CA bundle that transfers trust. Written by their exports, copied
// under one lock and read as a whole by every transfer's preparation, so a
// transfer prepared during a change sees the old or the new settings.
//
// The settings generation: a number that every store of these settings or
// of the proxy record (ProxySettings.h) moves on, after the new values are
// in place. A SettingsCache (one per pooled easy handle, so in effect one
// per thread that runs transfers) holds a copy of both records and the
// generation it was copied at; ReadSettings compares that with one atomic
// load and takes the records' locks only when the generation moved.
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

// Both process-wide records as one preparation reads them.
struct SettingsCache {
    std::uint64_t generation = 0;  // 0: never filled
    TransferSettings transfer;
    std::string proxy;        // ProxySettings::proxy, "" for none
    std::string credentials;  // ProxySettings::proxyUserPassword
    std::int32_t proxyType = 0;
    // Not a setting: the CA bundle the handle this copy belongs to trusts
    // now ("" for the library's default trust), which HttpResponse keeps on
    // the handle from one transfer to the next while it stays the same.
    std::string caBundleOnHandle;
};

// Fills cache from the records when the settings moved since it was filled
// (or it never was); false, with cache left as it was, when a copy could not
// be made (out of memory). No exception leaves it.
bool ReadSettings(SettingsCache& cache);
// Moves the generation on; every store calls it after writing.
void SettingsChanged();

void StoreTimeouts(std::uint32_t connectMs, std::uint32_t totalMs, std::uint32_t idleMs);
// False when the path cannot be kept (out of memory).
bool StoreCaBundle(const char* path);
TransferSettings LoadTransferSettings();
void ClearTransferSettings();

}  // namespace Transport
