// Downloads under a limit, the library against raw libcurl in one process,
// rounds alternating, medians reported:
//  1. COUNT downloads into files of their own, all started at once under
//     zopHttpSetDownloadConcurrency(8, 8), against one raw multi handle with
//     CURLMOPT_MAX_TOTAL_CONNECTIONS and CURLMOPT_MAX_HOST_CONNECTIONS at 8,
//     whose 8 easy handles have their options set once and take the next
//     transfer as soon as one ends (the best a single-threaded raw client
//     does; its connections stay open from one transfer to the next). Goal:
//     the raw wall time over the library's >= 0.9. Under Wine, whose every
//     file open and thread start goes through its server, what a library
//     download does beside its transfer (claiming its destination, posting
//     its completion) counts most with small files: scripts/bench runs
//     64 KiB and 4 KiB.
//  2. The memory a waiting download costs: with one download running (a slow
//     answer) under a limit of 1, COUNT more are started and wait; the peak
//     memory grown over their count (goal < 4 KiB each).
// Builds for both platforms; run the Windows one under Wine.
//
//   download_limit_bench FILE-URL SLOW-URL WORK-DIR [COUNT [ROUNDS]]
// ZOP_BENCH_LIMIT=N compares N at a time instead of 8; ZOP_BENCH_NO_MEMORY
// skips part 2.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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
// 8, or ZOP_BENCH_LIMIT.
std::uint32_t kLimit = 8;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Peak and current memory of the process, in bytes: the working set on
// Windows, the resident set on Linux.
struct Memory {
    double peak = 0, now = 0;
};

Memory ProcessMemory() {
    Memory memory;
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    memory.peak = static_cast<double>(counters.PeakWorkingSetSize);
    memory.now = static_cast<double>(counters.WorkingSetSize);
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) memory.peak = std::atof(line.c_str() + 6) * 1024;
        if (line.rfind("VmRSS:", 0) == 0) memory.now = std::atof(line.c_str() + 6) * 1024;
    }
#endif
    return memory;
}

int outstanding = 0, succeeded = 0;

void ZOPHTTP_CALL Done(ResponseHandle response, void*) {
    if (zopIsSuccess(response) == 1) ++succeeded;
    zopFreeHttp(response);
    --outstanding;
}

void Pump() {
#if defined(_WIN32)
    MSG message;
    while (outstanding > 0) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
#else
    ZopMessage message;
    while (outstanding > 0 && zopGetMessage(&message) > 0) {
    }
#endif
}

std::string PathOf(const std::string& work, const char* side, int i) {
    return work + "/" + side + std::to_string(i) + ".bin";
}

double LibraryRound(const std::string& url, const std::string& work, int count) {
    zopHttpSetDownloadConcurrency(kLimit, kLimit);
    succeeded = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (zopAsyncDownload(url.c_str(), nullptr, PathOf(work, "lib", i).c_str(), &Done, nullptr) != 0) ++outstanding;
    Pump();
    const double wall = Since(start);
    if (succeeded != count) std::printf("  library round: %d of %d succeeded\n", succeeded, count);
    return wall;
}

struct RawSlot {
    CURL* easy = nullptr;
    std::FILE* file = nullptr;
};

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

void StartRaw(CURLM* multi, RawSlot& slot, const std::string& url, const std::string& path) {
    slot.file = std::fopen(path.c_str(), "wb");
    curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, slot.file);
    curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
    curl_multi_add_handle(multi, slot.easy);
}

double RawRound(CURLM* multi, std::vector<RawSlot>& slots, const std::string& url, const std::string& work,
                int count) {
    const auto start = Clock::now();
    int next = 0, running = 0, ok = 0;
    for (RawSlot& slot : slots)
        if (next < count) {
            StartRaw(multi, slot, url, PathOf(work, "raw", next++));
            ++running;
        }
    while (running > 0) {
        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        bool ended = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            RawSlot* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
            long code = 0;
            curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
            if (message->data.result == CURLE_OK && code == 200) ++ok;
            curl_multi_remove_handle(multi, slot->easy);
            std::fclose(slot->file);
            slot->file = nullptr;
            --running;
            ended = true;
            // The next transfer starts on this handle at once.
            if (next < count) {
                StartRaw(multi, *slot, url, PathOf(work, "raw", next++));
                ++running;
            }
        }
        if (!ended && running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    const double wall = Since(start);
    if (ok != count) std::printf("  raw round: %d of %d succeeded\n", ok, count);
    return wall;
}

void CompareWallTime(const std::string& url, const std::string& work, int count, int rounds) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kLimit));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kLimit));
    std::vector<RawSlot> slots(kLimit);
    for (RawSlot& slot : slots) {
        slot.easy = curl_easy_init();
        curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
        curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
    }
    std::vector<double> library, raw;
    for (int round = 0; round < rounds; ++round) {
        library.push_back(LibraryRound(url, work, count));
        raw.push_back(RawRound(multi, slots, url, work, count));
    }
    for (RawSlot& slot : slots) curl_easy_cleanup(slot.easy);
    curl_multi_cleanup(multi);
    const double lw = Median(library), rw = Median(raw);
    std::printf("%d downloads into files, %u at a time, median of %d rounds: library %.3f s, raw multi %.3f s, "
                "ratio %.3f (goal >= 0.90)\n",
                count, kLimit, rounds, lw, rw, rw / lw);
}

void WaitingMemory(const std::string& url, const std::string& slowUrl, const std::string& work, int count) {
    zopHttpSetDownloadConcurrency(1, 1);
    // One runs (its answer comes late); every other one waits behind it.
    std::vector<DownloadId> ids;
    const DownloadId running =
        zopAsyncDownload(slowUrl.c_str(), nullptr, (work + "/slow.bin").c_str(), &Done, nullptr);
    if (running != 0) ++outstanding;
    const Memory before = ProcessMemory();
    for (int i = 0; i < count; ++i) {
        const DownloadId id = zopAsyncDownload(url.c_str(), nullptr, PathOf(work, "wait", i).c_str(), &Done, nullptr);
        if (id != 0) ids.push_back(id);
    }
    const Memory after = ProcessMemory();
    std::printf("%d waiting downloads: peak memory +%.0f bytes each (goal < 4096), current +%.0f bytes each\n",
                count, (after.peak - before.peak) / count, (after.now - before.now) / count);
    for (DownloadId id : ids) zopAsyncCancelDownload(id);
    Pump();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: download_limit_bench FILE-URL SLOW-URL WORK-DIR [COUNT [ROUNDS]]\n");
        return 2;
    }
    const int count = argc > 4 ? std::atoi(argv[4]) : 2000;
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
    if (const char* limit = std::getenv("ZOP_BENCH_LIMIT")) kLimit = static_cast<std::uint32_t>(std::atoi(limit));
    curl_global_init(CURL_GLOBAL_ALL);
    zopHttpStartup();
    // The waiting downloads first, while the heap has not yet grown around
    // earlier rounds (which would hide what they cost).
    if (std::getenv("ZOP_BENCH_NO_MEMORY") == nullptr) WaitingMemory(argv[1], argv[2], argv[3], count);
    CompareWallTime(argv[1], argv[3], count, rounds);
    zopHttpShutdown();
    for (int i = 0; i < count; ++i)
        for (const char* side : {"lib", "raw"}) std::remove(PathOf(argv[3], side, i).c_str());
    std::remove((std::string(argv[3]) + "/slow.bin").c_str());
    curl_global_cleanup();
    return 0;
}
