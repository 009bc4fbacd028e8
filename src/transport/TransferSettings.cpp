#include "transport/TransferSettings.h"

#include <atomic>
#include <cstring>

#include "platform/Immortal.h"
#include "transport/ProxySettings.h"
#include "system/thread/CriticalSection.h"

namespace Transport {

namespace {

struct Record {
    CriticalSection lock;
    TransferSettings settings GUARDED_BY(lock);
};

// Never destroyed: transfers may still prepare while the process exits.
Record& TheRecord() {
    static Immortal<Record> record;
    return record.Get();
}

// Starts at 1, so a cache never filled (0) always reads.
std::atomic<std::uint64_t> generation{1};

// A field of the proxy record ends at its first NUL, or one byte before its
// end when it holds none.
std::string FieldText(const char* field, std::size_t fieldSize) {
    std::size_t length = 0;
    while (length < fieldSize - 1 && field[length] != '\0') ++length;
    return std::string(field, length);
}

}  // namespace

void SettingsChanged() { generation.fetch_add(1, std::memory_order_acq_rel); }

bool ReadSettings(SettingsCache& cache) {
    // A store moves the generation after its values are in: a copy taken
    // after this load holds them (or newer ones, read again next time).
    const std::uint64_t now = generation.load(std::memory_order_acquire);
    if (cache.generation == now) return true;
    try {
        SettingsCache fresh;
        fresh.transfer = LoadTransferSettings();
        const ProxySettings proxy = LoadProxySettings();
        fresh.proxy = FieldText(proxy.proxy, sizeof proxy.proxy);
        fresh.credentials = FieldText(proxy.proxyUserPassword, sizeof proxy.proxyUserPassword);
        fresh.proxyType = proxy.proxyType;
        fresh.generation = now;
        // What the handle holds is not read from the records.
        fresh.caBundleOnHandle.swap(cache.caBundleOnHandle);
        cache = std::move(fresh);
        return true;
    } catch (...) {
        return false;
    }
}

void StoreTimeouts(std::uint32_t connectMs, std::uint32_t totalMs, std::uint32_t idleMs) {
    CriticalSectionGuard guard(TheRecord().lock);
    TheRecord().settings.connectMs = connectMs;
    TheRecord().settings.totalMs = totalMs;
    TheRecord().settings.idleMs = idleMs;
    SettingsChanged();
}

bool StoreCaBundle(const char* path) {
    try {
        std::string copy = path != nullptr ? path : "";
        CriticalSectionGuard guard(TheRecord().lock);
        TheRecord().settings.caBundle.swap(copy);
        SettingsChanged();
        return true;
    } catch (...) {
        return false;
    }
}

TransferSettings LoadTransferSettings() {
    CriticalSectionGuard guard(TheRecord().lock);
    return TheRecord().settings;
}

void ClearTransferSettings() {
    CriticalSectionGuard guard(TheRecord().lock);
    TheRecord().settings = TransferSettings();
    SettingsChanged();
}

}  // namespace Transport
