// A large download into a file, through the library and through the best
// raw libcurl way of doing it, in one process and in alternating rounds (in
// an order drawn per pair, bench::AlternateRounds); and a fresh cached
// answer against copying its stored body the way cp does. The medians count.
//  1. Cache off: zopSyncDownload against one raw easy handle with its
//     options set once (a large receive buffer, ZOP_BENCH_RAW_BUFFER bytes,
//     default 512 KiB) writing each piece into the file with a plain write.
//  2. Cache on, each library round into an empty cache (so every round
//     transfers and stores the whole body), against the same raw handle.
//  3. With FRESH-URL (the same body, from a server that gives it a max-age):
//     once stored, zopSyncDownload of the fresh answer (no network traffic)
//     against copying the cache's body file into another file in process:
//     a clone (FICLONE), else copy_file_range, else sendfile, else
//     read/write, as cp does; CopyFileW under Windows.
// Also the peak memory above the idle process. Builds for both platforms;
// ZOP_BENCH_ONE_SIDE=library runs only the library's rounds with the cache
// on (under `strace -c -f`, to count its write calls).
//
//   cached_download_bench URL WORK-DIR [ROUNDS] [FRESH-URL]
//
// Prints the rows "256 MiB download, cache off", "256 MiB download, cache
// on" and "fresh cached answer" of the throughput table (bench::PrintRow),
// whatever the body's size (the peer field gives it).
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "BenchSupport.h"
#include "zophttp.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

using namespace bench;
namespace fs = std::filesystem;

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

// The body file the cache wrote: the largest file in its directory that is
// not the database (or its journal).
fs::path BodyFile(const fs::path& cache) {
    fs::path found;
    std::uintmax_t largest = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cache, error)) {
        if (!entry.is_regular_file(error) || entry.path().filename().string().rfind("httpCache.db", 0) == 0) continue;
        if (entry.file_size(error) > largest) {
            largest = entry.file_size(error);
            found = entry.path();
        }
    }
    return found;
}

std::uintmax_t FileSize(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The raw side's destination: an open file and what was written into it.
struct Sink {
#if defined(_WIN32)
    HANDLE file = INVALID_HANDLE_VALUE;
#else
    int file = -1;
#endif
    std::uintmax_t written = 0;
};

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* userData) {
    Sink* sink = static_cast<Sink*>(userData);
    const std::size_t total = size * count;
    std::size_t done = 0;
    while (done < total) {
#if defined(_WIN32)
        DWORD moved = 0;
        if (!WriteFile(sink->file, data + done, static_cast<DWORD>(total - done), &moved, nullptr) || moved == 0)
            return 0;
#else
        const ssize_t moved = ::write(sink->file, data + done, total - done);
        if (moved <= 0) return 0;
#endif
        done += static_cast<std::size_t>(moved);
    }
    sink->written += total;
    return total;
}

bool OpenSink(Sink* sink, const fs::path& path) {
    sink->written = 0;
#if defined(_WIN32)
    sink->file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    return sink->file != INVALID_HANDLE_VALUE;
#else
    sink->file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return sink->file >= 0;
#endif
}

bool CloseSink(Sink* sink) {
#if defined(_WIN32)
    const bool ok = CloseHandle(sink->file) != 0;
    sink->file = INVALID_HANDLE_VALUE;
#else
    const bool ok = ::close(sink->file) == 0;
    sink->file = -1;
#endif
    return ok;
}

// One raw easy handle, its options set once, for every raw round.
struct RawDownload {
    CURL* handle = curl_easy_init();
    Sink sink;

    RawDownload(const std::string& url, long bufferSize) {
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, bufferSize);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteToFile);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    }
    ~RawDownload() { curl_easy_cleanup(handle); }
    RawDownload(const RawDownload&) = delete;
    RawDownload& operator=(const RawDownload&) = delete;

    // The bytes written, 0 on any failure.
    std::uintmax_t Into(const fs::path& path) {
        if (!OpenSink(&sink, path)) return 0;
        long code = 0;
        const bool ok = curl_easy_perform(handle) == CURLE_OK &&
                        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
        const bool closed = CloseSink(&sink);
        return ok && closed ? sink.written : 0;
    }
};

// Copies the file `from` over `to` as cp does on this system.
bool CopyLikeCp(const fs::path& from, const fs::path& to) {
#if defined(_WIN32)
    return CopyFileW(from.wstring().c_str(), to.wstring().c_str(), FALSE) != 0;
#else
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    if (ok && ::ioctl(out, FICLONE, in) != 0) {
        // copy_file_range while it moves bytes; where it refuses from the
        // start (another file system, say), sendfile; then read/write.
        bool kernel = true, first = true;
        for (;;) {
            const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (moved > 0) {
                first = false;
                continue;
            }
            if (moved == 0) break;
            if (!first) ok = false;
            kernel = false;
            break;
        }
        if (ok && !kernel) {
            for (;;) {
                const ssize_t moved = ::sendfile(out, in, nullptr, 1 << 30);
                if (moved > 0) continue;
                if (moved < 0) {
                    static std::vector<char> buffer(128 * 1024);
                    ssize_t got = 0;
                    while ((got = ::read(in, buffer.data(), buffer.size())) > 0)
                        if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) ok = false;
                    if (got < 0) ok = false;
                }
                break;
            }
        }
    }
    if (out >= 0 && ::close(out) != 0) ok = false;
    ::close(in);
    return ok;
#endif
}

// A download through the library: its status, or 0 when it did not succeed.
int LibraryDownload(const std::string& url, const fs::path& destination) {
    ResponseHandle response = zopSyncDownload(url.c_str(), nullptr, destination.u8string().c_str());
    const int status = zopIsSuccess(response) == 1 ? zopGetHttpCode(response) : 0;
    zopFreeHttp(response);
    return status;
}

std::string Size(std::uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", bytes / 1048576.0);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cached_download_bench URL WORK-DIR [ROUNDS] [FRESH-URL]\n");
        return 2;
    }
    const std::string url = argv[1];
    const fs::path work = argv[2];
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string freshUrl = argc > 4 ? argv[4] : "";
    const char* bufferSetting = std::getenv("ZOP_BENCH_RAW_BUFFER");
    const long rawBuffer = bufferSetting != nullptr ? std::atol(bufferSetting) : 512 * 1024;
    const fs::path cache = work / "cache", destination = work / "cached-download.bin",
                   rawDestination = work / "raw-download.bin", copied = work / "fresh-copy.bin";
    fs::create_directories(work);
    curl_global_init(CURL_GLOBAL_ALL);
    const double idle = MemoryMib(false);
    bool failed = false;

    // ZOP_BENCH_ONE_SIDE=library: the library's rounds with the cache on
    // alone (to count its system calls with strace).
    const char* oneSide = std::getenv("ZOP_BENCH_ONE_SIDE");
    if (oneSide != nullptr && std::string(oneSide) == "library") {
        std::vector<double> alone;
        for (int round = 0; round < rounds; ++round) {
            std::error_code ignored;
            fs::remove_all(cache, ignored);
            zopHttpSetCachePath(cache.u8string().c_str());
            const auto start = Clock::now();
            if (LibraryDownload(url, destination) != 200) failed = true;
            alone.push_back(Since(start));
            zopHttpShutdown();
            if (FileSize(BodyFile(cache)) != FileSize(destination)) failed = true;
        }
        std::printf("%s download, cache on, the library alone: median %.3f s over %d round(s)\n",
                    Size(FileSize(destination)).c_str(), Median(alone), rounds);
        std::error_code ignored;
        fs::remove_all(cache, ignored);
        fs::remove(destination, ignored);
        curl_global_cleanup();
        return failed ? 1 : 0;
    }

    // The raw handle goes before curl_global_cleanup (Schannel's state
    // with it).
    auto raw = std::make_unique<RawDownload>(url, rawBuffer);
    const std::uintmax_t size = raw->Into(rawDestination);
    if (size == 0) {
        std::fprintf(stderr, "the raw download of %s failed\n", url.c_str());
        return 1;
    }
    auto rawRound = [&] {
        const auto start = Clock::now();
        if (raw->Into(rawDestination) != size) failed = true;
        return Since(start);
    };
    const std::string rawPeer = "one raw easy handle, options set once, " + std::to_string(rawBuffer / 1024) +
                                " KiB buffer, write() into the file (" + Size(size) + ")";

    // 1. No cache is open: a plain GET into the file.
    std::vector<double> off, rawOff;
    AlternateRounds(
        rounds,
        [&] {
            const auto start = Clock::now();
            if (LibraryDownload(url, destination) != 200 || FileSize(destination) != size) failed = true;
            return Since(start);
        },
        rawRound, &off, &rawOff);

    // 2. Each library round opens an empty cache, stores the whole body and
    // closes the cache afterwards (not timed).
    std::vector<double> on, rawOn;
    bool allStored = true;
    AlternateRounds(
        rounds,
        [&] {
            std::error_code ignored;
            fs::remove_all(cache, ignored);
            zopHttpSetCachePath(cache.u8string().c_str());
            const auto start = Clock::now();
            const int status = LibraryDownload(url, destination);
            const double seconds = Since(start);
            zopHttpShutdown();
            if (status != 200 || FileSize(destination) != size) failed = true;
            if (FileSize(BodyFile(cache)) != size) allStored = false;
            return seconds;
        },
        rawRound, &on, &rawOn);
    const double peakAbove = MemoryMib(true) - idle;

    const double offM = Median(off), rawOffM = Median(rawOff), onM = Median(on), rawOnM = Median(rawOn);
    std::printf("%s download, median of %d alternating rounds each:\n", Size(size).c_str(), rounds);
    std::printf("  cache off: library %.3f s (%.0f MB/s), raw %.3f s (%.0f MB/s), ratio %.3f (goal >= 0.97)\n", offM,
                size / offM / 1e6, rawOffM, size / rawOffM / 1e6, rawOffM / offM);
    std::printf("  cache on:  library %.3f s (%.0f MB/s), raw %.3f s (%.0f MB/s), ratio %.3f (goal >= 0.97); "
                "stored whole: %s\n",
                onM, size / onM / 1e6, rawOnM, size / rawOnM / 1e6, rawOnM / onM, allStored ? "yes" : "NO");
    std::printf("  peak memory %.1f MiB above idle, both sides (goal <= 64 MiB)\n", peakAbove);
    PrintRow("256 MiB download, cache off", rawOffM / offM, rawPeer);
    PrintRow("256 MiB download, cache on", rawOnM / onM, rawPeer + ", no cache");
    if (!allStored) failed = true;

    // 3. One download stores the fresh answer; every later one is a hit.
    if (!freshUrl.empty()) {
        std::error_code ignored;
        fs::remove_all(cache, ignored);
        zopHttpSetCachePath(cache.u8string().c_str());
        const int first = LibraryDownload(freshUrl, destination);
        const fs::path stored = BodyFile(cache);
        if (first != 200 || FileSize(stored) != size) {
            std::fprintf(stderr, "the fresh answer was not stored (status %d)\n", first);
            failed = true;
        } else {
            std::vector<double> fresh, copy;
            int served = 0;
            AlternateRounds(
                rounds,
                [&] {
                    const auto start = Clock::now();
                    if (LibraryDownload(freshUrl, destination) == 304) ++served;
                    return Since(start);
                },
                [&] {
                    const auto start = Clock::now();
                    if (!CopyLikeCp(stored, copied)) failed = true;
                    return Since(start);
                },
                &fresh, &copy);
            if (served != rounds || FileSize(destination) != size || FileSize(copied) != size) failed = true;
            const double fm = Median(fresh), cm = Median(copy);
            std::printf("fresh cached %s answer, median of %d alternating rounds: zopSyncDownload %.2f ms (%d of %d "
                        "from the cache), in-process copy of the body file %.2f ms, ratio %.3f (goal >= 0.97)\n",
                        Size(size).c_str(), rounds, fm * 1e3, served, rounds, cm * 1e3, cm / fm);
#if defined(_WIN32)
            const std::string copyPeer = "CopyFileW of the stored body (" + Size(size) + ")";
#else
            const std::string copyPeer =
                "in-process copy of the stored body as cp: FICLONE, else copy_file_range (" + Size(size) + ")";
#endif
            PrintRow("fresh cached answer", cm / fm, copyPeer);
        }
        zopHttpShutdown();
    }

    raw.reset();
    std::error_code ignored;
    fs::remove_all(cache, ignored);
    fs::remove(destination, ignored);
    fs::remove(rawDestination, ignored);
    fs::remove(copied, ignored);
    curl_global_cleanup();
    if (failed) std::fprintf(stderr, "a download or copy failed, or a body was not stored whole\n");
    return failed ? 1 : 0;
}
