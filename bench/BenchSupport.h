// What the benchmarks against raw libcurl share: timing, the raw side's write
// callbacks and share lock, and the library side's completion count.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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

// libcurl write and header callbacks: Drop throws the bytes away, Collect
// appends them to the std::string its data pointer names.
inline std::size_t Drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

inline std::size_t Collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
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
