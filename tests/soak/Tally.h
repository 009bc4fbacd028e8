// The soak's counters and its record of wrong answers. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace soak {

template <int N>
struct Counts {
    std::atomic<std::uint64_t> n[N] = {};
    void Add(int kind) { n[kind].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t Get(int kind) const { return n[kind].load(std::memory_order_relaxed); }
    std::uint64_t Total() const {
        std::uint64_t total = 0;
        for (int i = 0; i < N; ++i) total += Get(i);
        return total;
    }
    // "name 12, name 3, ..."
    std::string List(const char* const* names) const {
        std::string text;
        for (int i = 0; i < N; ++i) {
            if (i > 0) text += ", ";
            text += std::string(names[i]) + " " + std::to_string(Get(i));
        }
        return text;
    }
};

// Counts a wrong answer and prints the first ones (with the seconds since
// the start) on standard error.
void Wrong(const std::string& what);
std::uint64_t WrongCount();

}  // namespace soak
