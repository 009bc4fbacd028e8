// Downloads into files:
//  1. A fresh cached answer of a 1 MiB body against copying the same file
//     with the system's cp, and how many requests the server saw for it.
//     Goal: <= 2x cp, zero connections after the first download.
//  2. A 256 MiB download with the cache on (throughput, peak RSS above the
//     idle process: goal <= 64 MiB), then with the cache off against the
//     curl command-line tool (goal >= 0.95x).
//  3. CPU used while 20 asynchronous downloads wait on a slow server.
//     Goal: <= 0.2 % of a core per download.
//  4. zopAsyncCancelDownload of a download whose server never answers, and
//     zopHttpShutdown with 10 such downloads running. Goal: <= 50 ms.
//
//   download_bench HTTP-HOST:PORT NGINX-HOST:PORT NGINX-ROOT WORK-DIR
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zophttp.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User plus system time of the whole process, over all its threads. Child processes such as cp and
// the curl tool are not in RUSAGE_SELF.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS or VmHWM of this process, in KiB.
long StatusKib(const char* field) {
    // The kernel builds this text at the time of reading, so each call opens it again for current
    // values.
    std::ifstream status("/proc/self/status");
    std::string line;
    // The field must stand at the start of the line. atol skips the blanks after the colon and
    // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

// Reports every byte as taken; any other count makes libcurl abort the transfer. Without such a
// callback libcurl would write the body to stdout, among the results.
std::size_t Ignore(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// POST to the test server's control routes.
void SetResource(const std::string& base, const std::string& name, const std::string& body) {
    CURL* curl = curl_easy_init();
    curl_slist* lines = curl_slist_append(nullptr, "X-Set-Cache-Control: max-age=3600");
    // A header name with nothing after the colon removes that header. libcurl would otherwise add
    // Expect: 100-continue to a large POST and could wait for the server's interim reply.
    lines = curl_slist_append(lines, "Expect:");
    std::string url = base + "/_set/" + name;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    // libcurl keeps this pointer without copying, so body must live until curl_easy_perform
    // returns. The size is given explicitly, so the body may contain null bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Ignore);
    curl_easy_perform(curl);
    // The handle only refers to the list, so it is freed after the transfer.
    curl_slist_free_all(lines);
    curl_easy_cleanup(curl);
}

// text is the std::string set as CURLOPT_WRITEDATA. libcurl may deliver a body in several pieces,
// hence the append.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* text) {
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

// Asks the server through plain libcurl, so the query does not pass through the library being
// measured. An empty or non-numeric answer gives 0.
int RequestCount(const std::string& base, const std::string& token) {
    CURL* curl = curl_easy_init();
    std::string url = base + "/_count/" + token, body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return std::atoi(body.c_str());
}

// The success flag is read before the response is freed. The time and the HTTP status are left to
// the callers.
bool Download(const std::string& url, const std::string& path) {
    ResponseHandle response = zopSyncDownload(url.c_str(), nullptr, path.c_str());
    bool ok = zopIsSuccess(response) == 1;
    zopFreeHttp(response);
    return ok;
}

// Needs a cache path to be set already, which main does just before the call. The first download
// fills the cache and also creates the file that cp copies later.
void CachedAnswer(const std::string& base, const std::string& work) {
    const int rounds = 200;
    SetResource(base, "bench1m", std::string(1 << 20, 'c'));
    std::string url = base + "/resource/bench1m", destination = work + "/cached.bin";
    Download(url, destination);  // stored
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) Download(url, destination);
    double library = Since(start) / rounds;
    // Read before cp runs. If the 200 timed downloads were all answered from the cache, the server
    // has seen just the untimed first one.
    int requests = RequestCount(base, "bench1m");
    // Each round starts a shell and a cp process, so their start-up is part of the cp time.
    std::string copy = "cp " + destination + " " + work + "/copied.bin";
    start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (std::system(copy.c_str()) != 0) break;
    double cp = Since(start) / rounds;
    std::printf("fresh cached 1 MiB answer: %.3f ms, cp of the same file %.3f ms, ratio %.2f (goal <= 2); "
                "%d request(s) for %d downloads (goal: 1, the first)\n",
                library * 1e3, cp * 1e3, library / cp, requests, rounds + 1);
}

// Must run before the other parts: VmHWM does not fall again, so memory peaks from earlier work
// would be counted as this download's.
void LargeDownload(const std::string& nginx, const std::string& root, const std::string& work, long idleKib) {
    const long long size = 256LL << 20;
    {
        // The inner block closes the stream, which flushes the file to disk storage before the
        // server is asked for it.
        std::ofstream big(root + "/big.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
        for (long long written = 0; written < size; written += static_cast<long long>(block.size()))
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::string url = nginx + "/big.bin", destination = work + "/big-download.bin";
    zopHttpSetCachePath((work + "/cache").c_str());
    auto start = Clock::now();
    Download(url, destination);
    double cached = Since(start);
    // Taken before the rounds without a cache, so that their memory cannot raise this figure.
    long peakKib = StatusKib("VmHWM:");
    std::printf("256 MiB download, cache on: %.0f MB/s, peak RSS %.1f MiB above idle (goal <= 64 MiB)\n",
                size / cached / 1e6, (peakKib - idleKib) / 1024.0);
    zopHttpShutdown();  // closes the cache

    // No cache path is set again after the shutdown, so these rounds run with the cache off.
    // Library and tool alternate and write the same destination, so a drift in machine speed
    // affects both.
    std::vector<double> library, tool;
    std::string command = "curl -s -o " + destination + " " + url;
    for (int round = 0; round < 3; ++round) {
        start = Clock::now();
        Download(url, destination);
        library.push_back(Since(start));
        start = Clock::now();
        if (std::system(command.c_str()) != 0) std::printf("(curl failed)\n");
        tool.push_back(Since(start));
    }
    // The fastest of three rounds is the one least disturbed by other work. Dividing the tool's
    // time by the library's gives the ratio of throughputs: 0.48 s for curl and 0.50 s for the
    // library give 0.96, which meets the goal.
    double best = *std::min_element(library.begin(), library.end());
    double bestTool = *std::min_element(tool.begin(), tool.end());
    std::printf("256 MiB download, cache off: library %.0f MB/s, curl tool %.0f MB/s, ratio %.3f (goal >= 0.95)\n",
                size / best / 1e6, size / bestTool / 1e6, bestTool / best);
    std::remove((root + "/big.bin").c_str());
    std::remove(destination.c_str());
}

// Accepted downloads whose callback has not run yet. It is a plain int, so Done has to run on the
// thread that starts the downloads and pumps the messages.
int outstanding = 0;
// Owns the response and must free it. The count drops last, when nothing is left to do for this
// download.
void ZOPHTTP_CALL Done(ResponseHandle response, void*) {
    zopFreeHttp(response);
    --outstanding;
}

void WaitingDownloads(const std::string& base, const std::string& work) {
    zopHttpStartup();
    const int downloads = 20;
    // Taken before the downloads start, so the cost of starting them is included.
    double cpu0 = CpuSeconds();
    auto start = Clock::now();
    for (int i = 0; i < downloads; ++i) {
        std::string url = base + "/slow/2000/download" + std::to_string(i);
        std::string path = work + "/waiting" + std::to_string(i) + ".bin";
        // Zero means the download was refused. It is not counted, because the loop below would
        // then wait for a callback that is not coming.
        if (zopAsyncDownload(url.c_str(), nullptr, path.c_str(), &Done, nullptr) != 0) ++outstanding;
    }
    ZopMessage message;
    // The body is empty because Done lowers the count while messages are being pumped. A return of
    // zero or less also ends the wait.
    while (outstanding > 0 && zopGetMessage(&message) > 0) {
    }
    double wall = Since(start), cpu = CpuSeconds() - cpu0;
    // The share is CPU time over wall time, split among the downloads: 0.04 s of CPU in 2 s of
    // wall time for 20 downloads is 0.1 %.
    std::printf("%d downloads waiting 2 s at once: wall %.2f s, CPU %.4f s, %.3f %% of a core per download "
                "(goal <= 0.2 %%)\n",
                downloads, wall, cpu, 100.0 * cpu / wall / downloads);
    zopHttpShutdown();
}

// Returns once the server has counted the given number of requests for token. Messages are drained
// between the polls so that the library's deliveries are not held up meanwhile. The server must be
// reachable, since a failed query reads as 0.
void AwaitRequests(const std::string& base, const std::string& token, int count) {
    while (RequestCount(base, token) < count) {
        ZopMessage message;
        zopWaitMessage(2);
        while (zopPeekMessage(&message, 1)) {
        }
    }
}

// These downloads do not raise outstanding although Done lowers it, so this part has to come after
// WaitingDownloads, whose loop relies on a count starting at zero.
void StopLatency(const std::string& base, const std::string& work) {
    zopHttpStartup();
    std::vector<double> cancels;
    std::string path = work + "/hung.bin";
    for (int round = 0; round < 10; ++round) {
        // A token of its own for each round; with a shared one, the requests of earlier rounds
        // would satisfy the wait at once.
        std::string token = "hung" + std::to_string(round);
        DownloadId id = zopAsyncDownload((base + "/slow/60000/" + token).c_str(), nullptr, path.c_str(), &Done, nullptr);
        // Makes sure the request has reached the server, so the cancel meets a download waiting
        // for its answer and not one still starting.
        AwaitRequests(base, token, 1);
        auto start = Clock::now();
        zopAsyncCancelDownload(id);
        cancels.push_back(Since(start));
    }
    // After sorting, the last entry is the worst and index 5 of the 10 serves as the median.
    std::sort(cancels.begin(), cancels.end());
    for (int i = 0; i < 10; ++i)
        zopAsyncDownload((base + "/slow/60000/stopall").c_str(), nullptr, (path + std::to_string(i)).c_str(), &Done,
                         nullptr);
    // All ten share one token, so the wait is for a count of 10; each has its own output file.
    AwaitRequests(base, "stopall", 10);
    auto start = Clock::now();
    zopHttpShutdown();
    double shutdown = Since(start);
    std::printf("cancel of a download waiting for an answer: median %.2f ms, worst %.2f ms; shutdown with 10 such "
                "downloads %.2f ms (goal <= 50 ms)\n",
                cancels[cancels.size() / 2] * 1e3, cancels.back() * 1e3, shutdown * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: download_bench HTTP-HOST:PORT NGINX-HOST:PORT NGINX-ROOT WORK-DIR\n");
        return 2;
    }
    std::string base = std::string("http://") + argv[1], nginx = std::string("http://") + argv[2];
    std::string root = argv[3], work = argv[4];
    curl_global_init(CURL_GLOBAL_ALL);
    // Creates WORK-DIR as well, since missing parents are made too.
    std::filesystem::create_directories(work + "/cache");
    // The baseline is read before the first library call, so whatever the library allocates counts
    // as above idle.
    long idleKib = StatusKib("VmRSS:");
    LargeDownload(nginx, root, work, idleKib);
    // LargeDownload closed the cache at its end, so it is opened again for this part and closed
    // before the two that follow.
    zopHttpSetCachePath((work + "/cache").c_str());
    CachedAnswer(base, work);
    zopHttpShutdown();
    WaitingDownloads(base, work);
    StopLatency(base, work);
    curl_global_cleanup();
    return 0;
}
