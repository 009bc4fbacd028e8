/*
 * Keeps one settings record behind a lock that every store, load and clear takes, so the three
 * time limits change together.
 */
#include "transport/TransferSettings.h"

#include "platform/Immortal.h"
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

}  // namespace

void StoreTimeouts(std::uint32_t connectMs, std::uint32_t totalMs, std::uint32_t idleMs) {
    CriticalSectionGuard guard(TheRecord().lock);
    TheRecord().settings.connectMs = connectMs;
    TheRecord().settings.totalMs = totalMs;
    TheRecord().settings.idleMs = idleMs;
}

bool StoreCaBundle(const char* path) {
    try {
        // Allocated before the lock is taken, so running out of memory leaves the old path in
        // place. After the swap `copy` holds the old path, freed once the guard, declared later,
        // has released the lock. Null is stored as empty.
        std::string copy = path != nullptr ? path : "";
        CriticalSectionGuard guard(TheRecord().lock);
        TheRecord().settings.caBundle.swap(copy);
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
}

}  // namespace Transport
