// A fresh cached answer of a 1 MiB body (Cache-Control: max-age=3600 and an
// ETag, from the test server's /resource route) against copying the same
// body file. Goal: <= 2 x the copy, and no connection to the server after
// the download that stored it.
//  1. In process, alternating, the median per call: zopSyncDownload of the
//     fresh answer, and a read/write loop copying the cache's body file into
//     another file (128 KiB reads, the size cp reads in).
//  2. Whole processes, alternating, the median of each and of the pairwise
//     ratios: the command-line tool (TOOL --cache DIR -o OUT URL) and
//     cp BODY OUT, both started without a shell; for reference, the tool
//     started and ended without a transfer (TOOL --version).
//  3. The test server's count of connections, before and after both rounds.
//
//   cache_fresh_bench HTTP-HOST:PORT WORK-DIR TOOL [CALLS [PROCESSES]]
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CacheBenchSupport.h"
#include "zophttp.h"

extern char** environ;

namespace {

using namespace cachebench;

// The body file the cache wrote: the largest file in its directory that is
// not the database (or its journal).
std::string BodyFile(const std::string& cache) {
    std::string found;
    std::uintmax_t largest = 0;
    for (const auto& item : std::filesystem::directory_iterator(cache)) {
        if (!item.is_regular_file() || item.path().filename().string().rfind("httpCache.db", 0) == 0) continue;
        if (item.file_size() > largest) {
            largest = item.file_size();
            found = item.path().string();
        }
    }
    return found;
}

// What cp does for a small file, in process: read in 128 KiB pieces, write
// each into the replaced destination.
bool CopyFile(const std::string& from, const std::string& to) {
    static std::vector<char> buffer(128 * 1024);
    int in = open(from.c_str(), O_RDONLY);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = out >= 0;
    while (ok) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
    }
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    return ok;
}

// Starts argv (found on PATH) with its output thrown away and waits for it:
// its wall time, or a negative time when it did not exit with 0.
double RunProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    double seconds = Since(start);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: cache_fresh_bench HTTP-HOST:PORT WORK-DIR TOOL [CALLS [PROCESSES]]\n");
        return 2;
    }
    const std::string base = std::string("http://") + argv[1], work = argv[2], tool = argv[3];
    const int calls = argc > 4 ? std::atoi(argv[4]) : 200;
    const int processes = argc > 5 ? std::atoi(argv[5]) : 50;
    const std::string cache = work + "/fresh-cache", url = base + "/resource/cachefresh1m";
    const std::string downloaded = work + "/fresh-download.bin", copied = work + "/fresh-copy.bin";
    curl_global_init(CURL_GLOBAL_ALL);
    std::filesystem::remove_all(cache);
    std::filesystem::create_directories(cache);

    std::string body(1 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    Control(base + "/_set/cachefresh1m", &body,
            {"X-Set-Cache-Control: max-age=3600", "X-Set-ETag: \"cachefresh1m\"", "Expect:"});
    zopHttpSetCachePath(cache.c_str());
    int first = Download(url, downloaded);
    const std::string stored = BodyFile(cache);
    if (first != 200 || stored.empty() || std::filesystem::file_size(stored) != body.size()) {
        std::fprintf(stderr, "the 1 MiB answer was not stored (status %d)\n", first);
        return 1;
    }

    const int before = Connections(base);
    std::vector<double> library, copy;
    int served = 0;
    // One of each first, to warm the caches of the file system and SQLite.
    Download(url, downloaded);
    CopyFile(stored, copied);
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        if (Download(url, downloaded) == 304) ++served;
        library.push_back(Since(start));
        start = Clock::now();
        if (!CopyFile(stored, copied)) std::fprintf(stderr, "(the copy failed)\n");
        copy.push_back(Since(start));
    }
    std::printf("fresh cached 1 MiB answer in process, median of %d: zopSyncDownload %.3f ms (%d of %d served with "
                "304), read/write copy of the body file %.3f ms, ratio %.2f (goal <= 2)\n",
                calls, Median(library) * 1e3, served, calls, Median(copy) * 1e3, Median(library) / Median(copy));
    zopHttpShutdown();  // the tool opens the same cache next

    std::vector<double> toolTimes, cpTimes, ratios, startTimes;
    int failed = 0;
    const std::vector<std::string> toolRun = {tool, "--cache", cache, "-o", downloaded, url};
    const std::vector<std::string> cpRun = {"cp", stored, copied};
    const std::vector<std::string> startRun = {tool, "--version"};
    RunProcess(toolRun);
    RunProcess(cpRun);
    RunProcess(startRun);
    for (int i = 0; i < processes; ++i) {
        double a = RunProcess(toolRun), b = RunProcess(cpRun), c = RunProcess(startRun);
        if (a < 0 || b < 0) {
            ++failed;
            continue;
        }
        toolTimes.push_back(a);
        cpTimes.push_back(b);
        ratios.push_back(a / b);
        if (c >= 0) startTimes.push_back(c);
    }
    if (toolTimes.empty()) {
        std::fprintf(stderr, "no run of %s and cp succeeded\n", tool.c_str());
        return 1;
    }
    std::printf("fresh cached 1 MiB answer as whole processes, median of %zu: %s --cache %.2f ms, cp %.2f ms, "
                "ratio %.2f (median of the pairs' ratios; goal <= 2)%s\n",
                toolTimes.size(), std::filesystem::path(tool).filename().c_str(), Median(toolTimes) * 1e3,
                Median(cpTimes) * 1e3, Median(ratios), failed > 0 ? " (some runs failed)" : "");
    if (!startTimes.empty())
        std::printf("    for reference, the tool starting and ending without a transfer (--version): %.2f ms\n",
                    Median(startTimes) * 1e3);
    const int after = Connections(base);
    std::printf("connections to the server during the %d fresh downloads: %d (goal: 0)\n", calls + 1 + processes + 1,
                after - before);
    std::filesystem::remove_all(cache);
    std::remove(downloaded.c_str());
    std::remove(copied.c_str());
    curl_global_cleanup();
    return 0;
}
