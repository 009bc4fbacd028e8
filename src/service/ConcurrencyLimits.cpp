/*
 * Keeps one pair of limits for requests and one for downloads, each packed into a 64-bit atomic.
 * Both setters go through Store, which checks and clamps before packing; both loaders go through
 * Unpack. The clear functions write their default directly.
 */
#include "service/ConcurrencyLimits.h"

#include <atomic>

namespace Http {
namespace Data {

namespace {

constexpr std::uint64_t Pack(std::uint32_t total, std::uint32_t perHost) {
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. Pack(4, 2) gives
    // 0x0000000400000002.
    return (static_cast<std::uint64_t>(total) << 32) | perHost;
}

constexpr std::uint64_t kDefault = Pack(1, 1);

// A plain atomic of static storage: constant-initialised, so no order of
// initialisation or destruction touches it.
std::atomic<std::uint64_t> limits{kDefault};
std::atomic<std::uint64_t> downloadLimits{0};

ConcurrencyLimits Unpack(std::uint64_t packed) {
    ConcurrencyLimits loaded;
    loaded.total = static_cast<std::uint32_t>(packed >> 32);
    loaded.perHost = static_cast<std::uint32_t>(packed);
    return loaded;
}

bool Store(std::atomic<std::uint64_t>& into, std::uint32_t total, std::uint32_t perHost) {
    if (total == 0 || perHost == 0) return false;
    // A call with 4 and 9 stores 4 and 4.
    if (perHost > total) perHost = total;
    into.store(Pack(total, perHost));
    return true;
}

}  // namespace

bool StoreConcurrencyLimits(std::uint32_t total, std::uint32_t perHost) { return Store(limits, total, perHost); }

ConcurrencyLimits LoadConcurrencyLimits() { return Unpack(limits.load()); }

void ClearConcurrencyLimits() { limits.store(kDefault); }

bool StoreDownloadLimits(std::uint32_t total, std::uint32_t perHost) {
    return Store(downloadLimits, total, perHost);
}

ConcurrencyLimits LoadDownloadLimits() { return Unpack(downloadLimits.load()); }

// Bypasses Store, which refuses a zero total.
void ClearDownloadLimits() { downloadLimits.store(0); }

}  // namespace Data
}  // namespace Http
