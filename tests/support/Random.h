// Fast, seedable random numbers for the test programs (xorshift64 on a
// scrambled seed): the same seed gives the same run. One generator per
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

class Random {
public:
    explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E5ull) {}
    std::uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Uniform in [0, n).
    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
    // Uniform in [low, high].
    std::uint64_t Between(std::uint64_t low, std::uint64_t high) { return low + Next() % (high - low + 1); }
    bool Chance(unsigned percent) { return Next() % 100 < percent; }

private:
    std::uint64_t state;
};

}  // namespace testsupport
