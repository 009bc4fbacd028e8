// Numbered allocations for the allocation-failure torture: every allocation
// made while the count is armed gets the next number of its source, and the
// one with the chosen number fails.
//
// Sources:
//   FaultPoint  the library's own allocation fault point (platform/Faults.h:
//               NewObject, its text copies, its raw buffers), through the
//               fault hook;
//   CxxNew      operator new and new[], replaced in this program: a failure
//               throws std::bad_alloc (or gives null for the nothrow forms);
//   Curl        libcurl's malloc, calloc, realloc and strdup, given to
//               curl_global_init_mem before anything else initialises libcurl;
//   Sqlite      SQLite's malloc and realloc, wrapped around its default
//               allocator with sqlite3_config before SQLite initialises.
// Frees are never counted. A failed allocation leaves nothing allocated.
//
// Threads: Arm and Disarm on the torture's main thread; the counting runs on
// whatever thread allocates (the library's workers and download threads
// included), with atomics only.
#pragma once

#include <cstdint>

namespace torture {

enum class Source : int { FaultPoint, CxxNew, Curl, Sqlite, Count };
constexpr int kSourceCount = static_cast<int>(Source::Count);
const char* SourceName(Source source);

// Sets up the four sources. Call first in main, before anything touches
// libcurl or SQLite; Uninstall gives back libcurl's global reference.
void InstallCountingAllocators();
void UninstallCountingAllocators();

// With AddressSanitizer: print the stack of every allocation made to fail.
void TraceFailures(bool on);

// Starts numbering from 1 in every source; the allocation numbered failAt of
// `failing` fails (failAt 0: none does, the run only counts).
void Arm(Source failing, std::int64_t failAt);

struct Tally {
    std::int64_t counted[kSourceCount] = {};
    bool fired = false;  // the chosen allocation was reached and failed
};
// Stops counting and tells what the armed stretch saw.
Tally Disarm();

}  // namespace torture
