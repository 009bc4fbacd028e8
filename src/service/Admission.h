// Which waiting unit of work may start now under a pair of concurrency
// limits: the rule the request service applies to its queue and the download
// service to its waiting downloads, written once.
//
// A unit runs from the moment it is admitted (Started) until it is counted
// out (Ended). A waiting unit may start while fewer than `total` units run
// and fewer than `perHost` of them go to its origin (scheme, host and port,
// OriginOf). Waiting units are offered oldest first, and the rule picks the
// oldest one that may start:
//
//   Order::Strict            only the oldest is looked at: held back by its
//                            origin, it holds back every younger one too, so
//                            units start in the order they came (requests,
//                            which are also delivered in that order);
//   Order::PassHeldOrigins   one held back by its origin's limit only lets a
//                            younger one to another origin pass; none passes
//                            an older one that the limits would let start.
//
// A total of 0 is no limit at all (every unit starts at once). The origin
// counted for a unit is the text it was started with: a unit started while
// no per-host limit applied may be counted under the empty origin, and is
// then counted in the total only.
//
// Not locked: its owner keeps it under a lock of its own (the download
// service) or on one thread (the request worker). Started may need memory
// (a new origin); Ended never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/ConcurrencyLimits.h"

namespace Http {
namespace Base {

class Admission {
public:
    enum class Order { Strict, PassHeldOrigins };

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    explicit Admission(Order order) : order(order) {}

    // The position in [first, last) (the waiting units, oldest first) of
    // the one to start now, or kNone. originOf(unit) gives a unit's origin;
    // it is asked only for units looked at, and only while the per-host
    // limit can hold one back.
    template <typename Iterator, typename OriginOf>
    std::size_t Next(const Data::ConcurrencyLimits& limits, Iterator first, Iterator last, OriginOf originOf) const {
        std::size_t position = 0;
        for (Iterator unit = first; unit != last; ++unit, ++position) {
            if (TotalReached(limits)) return kNone;
            if (!limits.LimitsHosts() || RunningTo(originOf(*unit)) < limits.perHost) return position;
            if (order == Order::Strict) return kNone;
        }
        return kNone;
    }

    // Whether a unit to `origin` may start now, all else aside.
    bool MayStart(const Data::ConcurrencyLimits& limits, const std::string& origin) const {
        return !TotalReached(limits) && (!limits.LimitsHosts() || RunningTo(origin) < limits.perHost);
    }
    bool TotalReached(const Data::ConcurrencyLimits& limits) const {
        return limits.total != 0 && running >= limits.total;
    }

    // Counts a unit to `origin` in; false (nothing counted) without memory.
    bool Started(const std::string& origin);
    // Counts one unit to `origin` out (one Started with the same text).
    void Ended(const std::string& origin);

    std::size_t Running() const { return running; }
    std::uint32_t RunningTo(const std::string& origin) const;

    // "scheme://host:port" of the URL (the default port written out, the
    // scheme and host in lower case); a URL libcurl cannot read
    // stands for itself. Empty only without memory.
    static std::string OriginOf(const std::string& url);

private:
    Order order;
    std::size_t running = 0;
    // The origins with units running, and how many each; few at a time.
    std::vector<std::pair<std::string, std::uint32_t>> origins;
};

}  // namespace Base
}  // namespace Http
