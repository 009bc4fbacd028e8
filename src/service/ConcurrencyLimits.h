// How many asynchronous requests the request service may run at once:
// `total` in all, at most `perHost` of them to one origin (scheme, host and
// port of the request's URL). Process-wide, set by zopHttpSetConcurrency
// from any thread at any time; the worker reads it before it starts each
// request, so a change applies from the next request started, queued ones
// included. The default, 1 and 1, runs requests one after another.
//
// The download service's limits (zopHttpSetDownloadConcurrency) are a second
// pair of the same shape, kept apart: by default none (total 0), every
// download starting at once; the service reads them whenever a download is
// started or one ends, and the export asks it to look again when they change.
//
// Each pair travels in one atomic word, so a reader never sees the total of
// one setting with the per-host limit of another.
#pragma once

#include <cstdint>

namespace Http {
namespace Data {

struct ConcurrencyLimits {
    std::uint32_t total = 1;
    std::uint32_t perHost = 1;

    // True when the limits let more than one request run at once.
    bool Concurrent() const { return total > 1; }
    // True when the per-host limit can hold a request back that the total
    // would let start.
    bool LimitsHosts() const { return perHost < total; }
    // False for the download limits' default: no limit at all.
    bool Limited() const { return total != 0; }
};

// False (nothing changes) for a zero argument. A per-host limit above the
// total is kept as the total.
bool StoreConcurrencyLimits(std::uint32_t total, std::uint32_t perHost);
ConcurrencyLimits LoadConcurrencyLimits();
// Back to 1 and 1 (at shutdown).
void ClearConcurrencyLimits();

// The same for downloads; their default, and what Clear puts back, is no
// limit (total and perHost 0).
bool StoreDownloadLimits(std::uint32_t total, std::uint32_t perHost);
ConcurrencyLimits LoadDownloadLimits();
void ClearDownloadLimits();

}  // namespace Data
}  // namespace Http
