// Scale: 500 asynchronous downloads started at once (a thread each), every
// one delivered exactly once; total CPU, peak memory and, on the 32-bit
// build, the peak of the address space in use (threads reserve their stacks
// there). Builds for both platforms; run the Windows one under Wine.
//
//   download_scale_bench URL WORK-DIR [COUNT]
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
#include <sys/resource.h>
#include <fstream>
#endif

namespace {

// Successful deliveries for each download, indexed by its start number. main sizes it before the
// first start and does not resize it while callbacks may still index it.
std::vector<int> delivered;
int outstanding = 0;

// userData is not a pointer to anything: it carries the download's index, cast to pointer size. A
// failed download lowers outstanding but leaves its entry at 0, so the wait ends and the failure
// still shows.
void ZOPHTTP_CALL Done(ResponseHandle response, void* userData) {
    if (zopIsSuccess(response) == 1) ++delivered[reinterpret_cast<std::uintptr_t>(userData)];
    zopFreeHttp(response);
    --outstanding;
}

double CpuSeconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // A FILETIME is a 64-bit count of 100 ns units in two halves, hence the shift and the division
    // by 1e7: 25,000,000 units are 2.5 s.
    auto seconds = [](FILETIME t) { return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7; };
    return seconds(kernel) + seconds(user);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

double PeakMemoryMib() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize / 1048576.0;
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024.0;
    return -1;
#endif
}

// The address space in use now, in MiB (Windows only).
double AddressSpaceMib() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    // The size must be filled in beforehand, or GlobalMemoryStatusEx fails.
    status.dwLength = sizeof status;
    GlobalMemoryStatusEx(&status);
    // Total minus available counts reserved ranges as well as committed ones, so the unused part
    // of a thread's stack is included.
    return (status.ullTotalVirtual - status.ullAvailVirtual) / 1048576.0;
#else
    return -1;
#endif
}

// Runs the message loop until every accepted download has called Done. On Windows it also samples
// the address space, raising *peakAddressSpace when a larger value is seen.
void Pump(double* peakAddressSpace) {
#if defined(_WIN32)
    MSG message;
    while (outstanding > 0) {
        // Wakes for a message or after 20 ms, so sampling goes on when nothing arrives.
        // MWMO_INPUTAVAILABLE also returns for messages that are already queued; without it they
        // could sit until the timeout.
        MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        double now = AddressSpaceMib();
        if (now > *peakAddressSpace) *peakAddressSpace = now;
    }
#else
    (void)peakAddressSpace;
    ZopMessage message;
    while (outstanding > 0 && zopGetMessage(&message) > 0) {
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: download_scale_bench URL WORK-DIR [COUNT]\n");
        return 2;
    }
    const int count = argc > 3 ? std::atoi(argv[3]) : 500;
    std::string work = argv[2];
    delivered.assign(static_cast<std::size_t>(count), 0);
    zopHttpStartup();
    // Where the address space is not measured this starts at -1 and stays there, which later
    // leaves the figure out of the report.
    double cpu0 = CpuSeconds(), peakAddressSpace = AddressSpaceMib();
    auto start = std::chrono::steady_clock::now();
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        std::string path = work + "/scale" + std::to_string(i) + ".bin";
        if (zopAsyncDownload(argv[1], nullptr, path.c_str(), &Done, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))) != 0)
            ++outstanding;
        else
            ++refused;
        // Sampled after each start too, because the peak may come while threads are still being
        // created, before Pump runs.
        double now = AddressSpaceMib();
        if (now > peakAddressSpace) peakAddressSpace = now;
    }
    Pump(&peakAddressSpace);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int once = 0;
    // Only entries of exactly 1 count. With 500 downloads, one failed and one delivered twice,
    // once is 498 and the exit code is 1; a refused download fails the run in the same way.
    for (int n : delivered) once += n == 1 ? 1 : 0;
    std::printf("%d downloads at once: %d delivered exactly once and successful, %d refused; wall %.2f s, CPU %.2f s, "
                "peak memory %.1f MiB",
                count, once, refused, wall, CpuSeconds() - cpu0, PeakMemoryMib());
    if (peakAddressSpace >= 0) std::printf(", peak address space in use %.0f MiB", peakAddressSpace);
    std::printf("\n");
    zopHttpShutdown();
    // Deleted after the shutdown, since Windows would refuse to remove a file that is still open.
    for (int i = 0; i < count; ++i) std::remove((work + "/scale" + std::to_string(i) + ".bin").c_str());
    return once == count ? 0 : 1;
}
