// Memory of serving a large fresh cached answer: the peak resident memory
// (working set) of the process while zopSyncDownload copies a stored body of
// hundreds of MiB into a file, above the idle process (after zopHttpStartup
// and zopHttpSetCachePath, before the download). Goal: <= 16 MiB above idle.
// Builds for both platforms; run the Windows one under Wine.
//
//   cache_serve_memory_bench store URL CACHE-DIR OUT-FILE
//   cache_serve_memory_bench serve URL CACHE-DIR OUT-FILE
// "store" downloads URL once through the cache in CACHE-DIR (its answer must
// be storable and fresh: a max-age); "serve", in a process of its own so that
// the store's memory does not count, downloads it again and measures. A serve
// that does not get 304 was not answered from the cache (a full transfer).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "zophttp.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <fstream>
#endif

namespace {

struct Memory {
    double residentMib = -1;  // now
    double peakMib = -1;      // the largest so far
};

// On Windows the working set and its peak (under Wine these are the VmRSS and
// VmHWM of the Wine process running the program); elsewhere VmRSS and VmHWM.
Memory ProcessMemory() {
    Memory memory;
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        memory.residentMib = counters.WorkingSetSize / 1048576.0;
        memory.peakMib = counters.PeakWorkingSetSize / 1048576.0;
    }
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) memory.residentMib = std::atol(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) memory.peakMib = std::atol(line.c_str() + 6) / 1024.0;
    }
#endif
    return memory;
}

struct Result {
    int status = 0;  // 0: the download did not complete
    int error = 0;
    double seconds = 0;
    double mib = 0;  // of the file written
};

Result Download(const char* url, const char* path) {
    Result result;
    auto start = std::chrono::steady_clock::now();
    ResponseHandle response = zopSyncDownload(url, nullptr, path);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = zopIsSuccess(response) == 1 ? zopGetHttpCode(response) : 0;
    result.error = zopGetHttpError(response);
    zopFreeHttp(response);
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    result.mib = error ? 0 : size / 1048576.0;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[1], "store") != 0 && std::strcmp(argv[1], "serve") != 0)) {
        std::fprintf(stderr, "usage: cache_serve_memory_bench store|serve URL CACHE-DIR OUT-FILE\n");
        return 2;
    }
    const bool store = std::strcmp(argv[1], "store") == 0;
    const char *url = argv[2], *cache = argv[3], *out = argv[4];
    std::error_code ignored;
    std::filesystem::create_directories(cache, ignored);
    zopHttpStartup();
    zopHttpSetCachePath(cache);
    Memory idle = ProcessMemory();
    Result result = Download(url, out);
    Memory after = ProcessMemory();
    zopHttpShutdown();

    if (store) {
        std::printf("stored a %.0f MiB answer: status %d (goal: 200), %.1f s\n", result.mib, result.status,
                    result.seconds);
        return result.status == 200 ? 0 : 1;
    }
    std::printf("fresh cached %.0f MiB answer: status %d (%s), %.1f s, peak RSS %.1f MiB above idle "
                "(idle %.1f MiB, peak %.1f MiB; goal <= 16 MiB)\n",
                result.mib, result.status,
                result.status == 304  ? "served from the cache"
                : result.status == 0 ? "failed"
                                      : "not served from the cache: a full transfer",
                result.seconds, after.peakMib - idle.residentMib, idle.residentMib, after.peakMib);
    if (result.status == 0) std::printf("    error %d\n", result.error);
    return result.status != 0 ? 0 : 1;
}
