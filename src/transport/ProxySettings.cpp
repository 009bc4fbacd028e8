/*
 * Keeps one process-wide record that is copied in and out whole under its lock. Both writers also
 * move the settings generation on, which makes ReadSettings copy the record again.
 */
#include "transport/ProxySettings.h"

#include <cstring>

#include "platform/Immortal.h"
#include "system/thread/CriticalSection.h"
#include "transport/TransferSettings.h"

namespace Transport {

namespace {

struct Record {
    CriticalSection lock;
    ProxySettings settings GUARDED_BY(lock){};
};

// Never destroyed: transfers may still prepare while the process exits.
Record& TheRecord() {
    static Immortal<Record> record;
    return record.Get();
}

}  // namespace

void StoreProxySettings(const ProxySettings& settings) {
    CriticalSectionGuard guard(TheRecord().lock);
    std::memcpy(&TheRecord().settings, &settings, sizeof settings);
    // Moved before the lock was taken, the generation could let ReadSettings keep the old record
    // under the new number.
    SettingsChanged();
}

ProxySettings LoadProxySettings() {
    CriticalSectionGuard guard(TheRecord().lock);
    return TheRecord().settings;
}

void ClearProxySettings() {
    CriticalSectionGuard guard(TheRecord().lock);
    std::memset(&TheRecord().settings, 0, sizeof(ProxySettings));
    SettingsChanged();
}

}  // namespace Transport
