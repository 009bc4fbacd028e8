// Memory and descriptors of synchronous GETs into memory:
//  1. A 256 MiB GET into memory through zopSyncGet, against raw libcurl
//     appending to a buffer grown with realloc (goal: >= 0.9 of its
//     throughput; peak RSS <= 1.1 x the body).
//  2. 1,000 live responses of 100-byte bodies: descriptors held (goal: none)
//     and memory per response beyond its body (goal: <= 1 KiB).
//  3. 16 threads of sequential synchronous GETs against 1 thread.
//
//   memory_bench BIG-URL SMALL-URL
#include <curl/curl.h>
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zophttp.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns KiB, or -1 if no line starts with field. VmRSS is the current resident memory, while
// VmHWM is its peak and does not fall after a free.
long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Counts the entries of /proc/self/fd, one for each open descriptor. LiveResponses uses only the
// difference of two calls.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// The raw side's body buffer: length bytes are in use out of capacity allocated. Whoever owns it
// frees data with std::free.
struct Grown {
    char* data = nullptr;
    std::size_t length = 0, capacity = 0;
};

std::size_t Append(char* bytes, std::size_t size, std::size_t count, void* raw) {
    auto* buffer = static_cast<Grown*>(raw);
    std::size_t added = size * count;
    if (buffer->length + added > buffer->capacity) {
        // Grows by half, or to the exact need if that is more. A full 1,000-byte buffer receiving
        // 100 bytes becomes 1,500; an empty one takes just the size of the first piece.
        std::size_t capacity = buffer->capacity + buffer->capacity / 2;
        if (capacity < buffer->length + added) capacity = buffer->length + added;
        auto* grown = static_cast<char*>(std::realloc(buffer->data, capacity));
        // Returning 0 makes libcurl stop with a write error. realloc leaves the old block valid on
        // failure, and data still points to it, so the caller's free remains correct.
        if (grown == nullptr) return 0;
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    std::memcpy(buffer->data + buffer->length, bytes, added);
    buffer->length += added;
    return added;
}

std::size_t Ignore(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Has to be the first measurement: VmHWM covers the whole life of the process, so an earlier,
// larger peak would hide this one.
void BigBody(const std::string& url) {
    long idle = StatusKib("VmRSS:");
    auto start = Clock::now();
    ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
    double library = Since(start);
    double length = zopGetHttpBodyLen(response);
    // Read while the response is still alive and before the raw transfer, whose growing buffer
    // would otherwise count towards the library's peak.
    long peak = StatusKib("VmHWM:");
    // Freed before the raw GET, so the two bodies are not held in memory together.
    zopFreeHttp(response);

    CURL* handle = curl_easy_init();
    Grown buffer;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Ignore);
    start = Clock::now();
    curl_easy_perform(handle);
    double raw = Since(start);
    curl_easy_cleanup(handle);
    std::free(buffer.data);
    // The memory ratio converts KiB to bytes: a growth of 275,000 KiB for a 256 MiB body (262,144
    // KiB) is about 1.05.
    std::printf("%.0f MiB GET into memory: library %.0f MB/s, raw realloc-grown buffer %.0f MB/s, ratio %.3f "
                "(goal >= 0.9); peak RSS %.2f x the body (goal <= 1.1)\n",
                length / 1048576, length / library / 1e6, length / raw / 1e6, raw / library,
                (peak - idle) * 1024.0 / length);
}

void LiveResponses(const std::string& url) {
    const int count = 1000;
    int descriptors = OpenDescriptors();
    long before = StatusKib("VmRSS:");
    std::vector<ResponseHandle> kept;
    // Every response is kept, so the readings below see all 1,000 alive at once; they are freed
    // only after both have been taken.
    for (int i = 0; i < count; ++i) kept.push_back(zopSyncGet(url.c_str(), nullptr));
    long after = StatusKib("VmRSS:");
    int held = OpenDescriptors() - descriptors;
    // The first body's length stands for all, as the same URL is fetched each time. A growth of
    // 1,000 KiB over 1,000 responses of 100 bytes gives 1.00 - 0.10 = 0.90 KiB each.
    unsigned body = zopGetHttpBodyLen(kept[0]);
    for (ResponseHandle response : kept) zopFreeHttp(response);
    std::printf("%d live responses: %d descriptors more than before (the pool's idle connections included; "
                "goal: none held by responses), %.2f KiB each beyond a %u-byte body (goal <= 1 KiB)\n",
                count, held, (after - before) / static_cast<double>(count) - body / 1024.0, body);
}

// Each thread makes 500 GETs one after another, so the second pass does 8,000 in total against
// 500; the comparison is by rate, not by time.
void Threads(const std::string& url) {
    const int perThread = 500;
    double rates[2];
    int counts[2] = {1, 16};
    for (int k = 0; k < 2; ++k) {
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < counts[k]; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < perThread; ++i) zopFreeHttp(zopSyncGet(url.c_str(), nullptr));
            });
        // The lambdas hold url and perThread by reference, so the threads must end before these go
        // out of scope. Joining also ensures that the rate covers finished requests only.
        for (std::thread& thread : threads) thread.join();
        rates[k] = counts[k] * perThread / Since(start);
    }
    std::printf("synchronous GETs: 1 thread %.0f req/s, 16 threads %.0f req/s (%.2f x)\n", rates[0], rates[1],
                rates[1] / rates[0]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: memory_bench BIG-URL SMALL-URL\n");
        return 2;
    }
    zopHttpStartup();
    curl_global_init(CURL_GLOBAL_ALL);
    BigBody(argv[1]);
    LiveResponses(argv[2]);
    Threads(argv[2]);
    zopHttpShutdown();
    curl_global_cleanup();
    return 0;
}
