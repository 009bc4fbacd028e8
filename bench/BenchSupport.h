// What the benchmarks against raw libcurl share: timing, the raw side's write
// callbacks and share lock, and the library side's completion count.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "zophttp.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds of wall time since `start`.
inline double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Rounds of the two sides of a comparison, `rounds` of each: every pair of
// rounds runs both sides, in an order drawn at random for that pair, so
// neither side always runs first (after the other's connections, caches or
// frequency ramp). Each function returns its round's time (or any figure
// where smaller is better); the figures land in `libraryTimes` and
// `peerTimes` in round order.
template <class LibraryRound, class PeerRound>
void AlternateRounds(int rounds, LibraryRound&& library, PeerRound&& peer, std::vector<double>* libraryTimes,
                     std::vector<double>* peerTimes) {
    static std::mt19937 order(std::random_device{}());
    for (int round = 0; round < rounds; ++round) {
        if (order() & 1u) {
            libraryTimes->push_back(library());
            peerTimes->push_back(peer());
        } else {
            peerTimes->push_back(peer());
            libraryTimes->push_back(library());
        }
    }
}

// One row of the throughput table scripts/bench-throughput prints, on a
// line of its own: "ROW<tab>work<tab>ratio<tab>peer". The ratio is the
// peer's figure over the library's (above 1: the library is faster, or
// cheaper); the script gathers the rows of several processes and prints each
// work's median ratio and spread.
inline void PrintRow(const std::string& work, double ratio, const std::string& peer) {
    std::printf("ROW\t%s\t%.3f\t%s\n", work.c_str(), ratio, peer.c_str());
    std::fflush(stdout);
}

// libcurl write and header callbacks: Drop throws the bytes away, Collect
// appends them to the std::string its data pointer names.
inline std::size_t Drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

inline std::size_t Collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// The raw side's easy handle set once as the library sets its own, on the
// wire: url, redirects (at most 30, http and https only), a 15 s connect
// limit, no signals, verification (against caFile alone when one is given),
// header and body collected into the two strings.
inline void SetRawOptions(CURL* handle, const char* url, const char* caFile, std::string* headers,
                          std::string* body) {
    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (caFile != nullptr && *caFile != '\0') {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile);
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, body);
}

// A share handle for the raw side: DNS and cookies, under one lock.
inline std::recursive_mutex shareMutex;
inline void Lock(CURL*, curl_lock_data, curl_lock_access, void*) { shareMutex.lock(); }
inline void Unlock(CURL*, curl_lock_data, void*) { shareMutex.unlock(); }

inline CURLSH* LockedShare() {
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    return share;
}

#if !defined(_WIN32)
// CPU time and the asynchronous rounds, for the benchmarks that build
// natively only (the message pump below is the POSIX build's).

// The process's user and system CPU time (every thread), in seconds.
inline double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The library side's asynchronous requests: add one to `outstanding` for
// each request started with Done as its completion; PumpUntilDone delivers
// completions on this thread until every one has come.
inline int outstanding = 0;

inline void ZOPHTTP_CALL Done(ResponseHandle response, void*) {
    zopFreeHttp(response);
    --outstanding;
}

inline void PumpUntilDone() {
    ZopMessage message;
    while (outstanding > 0 && zopGetMessage(&message) > 0) {
    }
}
#endif

}  // namespace bench
