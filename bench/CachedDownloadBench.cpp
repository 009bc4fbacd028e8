// A large download with the response cache on, each round into an empty
// cache (so every round transfers and stores the whole body): the
// library's time against a command that writes the same file once (the
// curl tool), in alternating rounds, and the peak memory above the idle
// process. Builds for both platforms; under Wine leave the command out.
// Run it under `strace -c -f` to count the write calls.
//
//   cached_download_bench URL WORK-DIR [ROUNDS] [COMMAND]
//
// COMMAND is run through the shell with the destination path and the URL
// appended, e.g. "curl -s -o".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "zophttp.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <fstream>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The resident set now (peak false) or its peak, in MiB.
double MemoryMib(bool peak) {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return (peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize) / 1048576.0;
#else
    const std::string field = peak ? "VmHWM:" : "VmRSS:";
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size()) / 1024.0;
    return -1;
#endif
}

// The size of the largest file in directory: the stored body, if any.
std::uintmax_t LargestFile(const std::filesystem::path& directory) {
    std::uintmax_t largest = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        if (entry.is_regular_file(error)) largest = std::max(largest, entry.file_size(error));
    return largest;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cached_download_bench URL WORK-DIR [ROUNDS] [COMMAND]\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::filesystem::path work = argv[2];
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string command = argc > 4 ? argv[4] : "";
    const std::filesystem::path cache = work / "cache", destination = work / "cached-download.bin";
    std::filesystem::create_directories(work);
    const double idle = MemoryMib(false);

    std::vector<double> library, tool;
    std::uintmax_t size = 0, stored = 0;
    bool allStored = true;
    for (int round = 0; round < rounds; ++round) {
        std::error_code ignored;
        std::filesystem::remove_all(cache, ignored);
        zopHttpSetCachePath(cache.u8string().c_str());
        auto start = Clock::now();
        ResponseHandle response = zopSyncDownload(url.c_str(), nullptr, destination.u8string().c_str());
        library.push_back(Since(start));
        const bool ok = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 200;
        zopFreeHttp(response);
        zopHttpShutdown();  // closes the cache
        size = std::filesystem::file_size(destination, ignored);
        stored = LargestFile(cache);
        if (!ok || stored != size) allStored = false;
        if (!command.empty()) {
            const std::string line = command + " \"" + destination.u8string() + "\" \"" + url + "\"";
            start = Clock::now();
            if (std::system(line.c_str()) != 0) std::printf("(the command failed)\n");
            tool.push_back(Since(start));
        }
    }
    const double peakAbove = MemoryMib(true) - idle;
    const double mib = size / 1048576.0;
    std::printf("%.0f MiB download, cache on: median %.3f s (%.0f MB/s) over %d round(s), stored whole: %s, "
                "peak memory %.1f MiB above idle (goal <= 64 MiB)\n",
                mib, Median(library), size / Median(library) / 1e6, rounds, allStored ? "yes" : "NO", peakAbove);
    if (!tool.empty())
        std::printf("the command writing the same file: median %.3f s (%.0f MB/s); ratio %.3f (goal >= 0.9)\n",
                    Median(tool), size / Median(tool) / 1e6, Median(tool) / Median(library));
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
    std::filesystem::remove(destination, ignored);
    return allStored ? 0 : 1;
}
