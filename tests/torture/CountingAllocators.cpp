/*
 * The replaced allocators here ask Fails before they touch the real heap, so the chosen call gives
 * null or throws with nothing allocated, and the others pass through to the C library or SQLite's
 * default methods. Arm resets the shared atomics and opens the count, Fails numbers the calls of
 * each source on whichever thread allocates, and Disarm closes the count and copies the outcome
 * into a Tally. InstallCountingAllocators must run before SQLite and libcurl initialise; the
 * global operator new and delete are replaced by being linked in and need no installing.
 */
#include "CountingAllocators.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Faults.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOP_TORTURE_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZOP_TORTURE_STACKS 1
#endif
#if defined(ZOP_TORTURE_STACKS)
#include <sanitizer/common_interface_defs.h>
#endif

namespace torture {
namespace {

// Zero-initialised before any constructor runs, so operator new may count
// (or rather, not count) during static initialisation already.
std::atomic<bool> armed{false};
std::atomic<int> failingSource{0};
std::atomic<std::int64_t> failAt{0};
// Indexed by the value of Source, so the enumerators before Count must stay contiguous from 0.
std::atomic<std::int64_t> counters[kSourceCount];
std::atomic<bool> fired{false};
std::atomic<bool> traceFailures{false};

void PrintStack() {
#if defined(ZOP_TORTURE_STACKS)
    std::fprintf(stderr, "torture: this allocation fails:\n");
    __sanitizer_print_stack_trace();
#endif
}

bool Fails(Source source) {
    // The acquire pairs with Arm's release: a thread that sees the count open also sees the zeroed
    // counters and the chosen target.
    if (!armed.load(std::memory_order_acquire)) return false;
    const int index = static_cast<int>(source);
    // fetch_add returns the old value, so numbers start at 1 and a target of 0 never matches. Each
    // number goes to one caller even when threads race, so one arming fails at most one
    // allocation. With Arm(Source::Curl, 3) the third libcurl call reads 2, becomes number 3 and
    // fails; the fourth succeeds but is still counted.
    const std::int64_t number = counters[index].fetch_add(1, std::memory_order_relaxed) + 1;
    if (index != failingSource.load(std::memory_order_relaxed) || number != failAt.load(std::memory_order_relaxed))
        return false;
    fired.store(true, std::memory_order_relaxed);
    if (traceFailures.load(std::memory_order_relaxed)) PrintStack();
    return true;
}

bool FaultHook(platform::FaultPoint point) {
    // The order matters: the short circuit keeps other kinds of fault point from using up a
    // number.
    return point == platform::FaultPoint::Allocation && Fails(Source::FaultPoint);
}

void* CurlMalloc(std::size_t size) { return Fails(Source::Curl) ? nullptr : std::malloc(size); }
void CurlFree(void* block) { std::free(block); }
// A refused realloc leaves the old block untouched and still owned by the caller, as the C
// function does on failure.
void* CurlRealloc(void* block, std::size_t size) { return Fails(Source::Curl) ? nullptr : std::realloc(block, size); }
char* CurlStrdup(const char* text) {
    if (Fails(Source::Curl)) return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    // Takes memory from std::malloc, not CurlMalloc, so one strdup counts as one allocation.
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}
void* CurlCalloc(std::size_t count, std::size_t size) {
    return Fails(Source::Curl) ? nullptr : std::calloc(count, size);
}

// Filled by InstallCountingAllocators before the wrappers are registered; they call through it, so
// it must stay unchanged afterwards.
sqlite3_mem_methods sqliteDefault;
void* SqliteMalloc(int size) { return Fails(Source::Sqlite) ? nullptr : sqliteDefault.xMalloc(size); }
void* SqliteRealloc(void* block, int size) {
    return Fails(Source::Sqlite) ? nullptr : sqliteDefault.xRealloc(block, size);
}

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "torture: %s\n", what);
    std::abort();
}

void* CountedNew(std::size_t size) {
    if (Fails(Source::CxxNew)) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhaustion; asking for one byte gives a
    // zero-sized new a real, distinct block.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* CountedNewNothrow(std::size_t size) noexcept {
    if (Fails(Source::CxxNew)) return nullptr;
    return std::malloc(size != 0 ? size : 1);
}

}  // namespace

const char* SourceName(Source source) {
    switch (source) {
        case Source::FaultPoint: return "fault point";
        case Source::CxxNew: return "operator new";
        case Source::Curl: return "libcurl";
        case Source::Sqlite: return "SQLite";
        default: return "?";
    }
}

void InstallCountingAllocators() {
    // SQLite takes its allocator only before it initialises.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqliteDefault) != SQLITE_OK) Die("SQLite's allocator unknown");
    // Starting from a copy keeps SQLite's own free, size and rounding methods, which must match
    // the blocks its default malloc hands out.
    sqlite3_mem_methods counting = sqliteDefault;
    counting.xMalloc = &SqliteMalloc;
    counting.xRealloc = &SqliteRealloc;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) != SQLITE_OK) Die("SQLite refused the allocator");
    // The first global initialisation sets libcurl's memory functions; the
    // library's own curl_global_init later only adds a reference, so its
    // shutdown never takes them away.
    if (curl_global_init_mem(CURL_GLOBAL_ALL, &CurlMalloc, &CurlFree, &CurlRealloc, &CurlStrdup, &CurlCalloc) !=
        CURLE_OK)
        Die("curl_global_init_mem failed");
    platform::SetFaultHook(&FaultHook);
}

void UninstallCountingAllocators() {
    // Only the fault hook and one libcurl reference are undone; SQLite's wrappers and the replaced
    // operators stay in place.
    platform::SetFaultHook(nullptr);
    curl_global_cleanup();
}

void TraceFailures(bool on) { traceFailures = on; }

void Arm(Source failing, std::int64_t number) {
    // Call this while disarmed: the counters and the target are set before armed opens, so no
    // allocation is numbered against a half-changed setup.
    for (auto& counter : counters) counter.store(0, std::memory_order_relaxed);
    failingSource.store(static_cast<int>(failing), std::memory_order_relaxed);
    failAt.store(number, std::memory_order_relaxed);
    fired.store(false, std::memory_order_relaxed);
    armed.store(true, std::memory_order_release);
}

Tally Disarm() {
    // Closed before the counters are read, so allocations that find it closed leave the tally
    // alone. Tally holds plain values, and filling it allocates nothing.
    armed.store(false, std::memory_order_seq_cst);
    Tally tally;
    for (int i = 0; i < kSourceCount; ++i) tally.counted[i] = counters[i].load(std::memory_order_relaxed);
    tally.fired = fired.load(std::memory_order_relaxed);
    return tally;
}

}  // namespace torture

// The replaced global allocation functions of this program. The aligned forms
// keep the standard library's own pair (the library makes no over-aligned
// objects).
void* operator new(std::size_t size) { return torture::CountedNew(size); }
void* operator new[](std::size_t size) { return torture::CountedNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return torture::CountedNewNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return torture::CountedNewNothrow(size); }
// Blocks from the operators above come from std::malloc, so every delete form here must end in
// std::free; the sized forms have no use for the size.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
