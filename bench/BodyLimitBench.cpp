// The largest body a synchronous GET holds in memory, with and without a
// Content-Length: sizes from FIRST-MIB upwards in STEP-MIB steps until one
// fails (or LAST-MIB is reached). Meant for the 32-bit build, whose address
// space is the limit (run it under Wine).
//
//   body_limit_bench BASE-URL FIRST-MIB STEP-MIB LAST-MIB
// BASE-URL serves /bytes/<n> (announced) and /unsized/<n> (ended by close),
// byte i being i % 251.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zophttp.h"

namespace {

bool Holds(const std::string& url, std::uint32_t size, double* seconds) {
    auto start = std::chrono::steady_clock::now();
    ResponseHandle response = zopSyncGet(url.c_str(), nullptr);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool whole = zopIsSuccess(response) == 1 && zopGetHttpBodyLen(response) == size;
    if (whole) {
        const char* body = zopGetHttpBody(response);
        for (std::uint32_t i = 0; i < size; i += 4093)
            if (static_cast<unsigned char>(body[i]) != i % 251) whole = false;
    } else {
        std::printf("    %u bytes: success %d, length %u, error %d (%s)\n", size, zopIsSuccess(response),
                    zopGetHttpBodyLen(response), zopGetHttpError(response), zopGetHttpErrorText(response));
    }
    zopFreeHttp(response);
    return whole;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: body_limit_bench BASE-URL FIRST-MIB STEP-MIB LAST-MIB\n");
        return 2;
    }
    std::string base = argv[1];
    long first = std::atol(argv[2]), step = std::atol(argv[3]), last = std::atol(argv[4]);
    zopHttpStartup();
    for (const char* route : {"/bytes/", "/unsized/"}) {
        long held = 0;
        for (long mib = first; mib <= last; mib += step) {
            std::uint32_t size = static_cast<std::uint32_t>(mib) * 1024u * 1024u;
            double seconds = 0;
            if (!Holds(base + route + std::to_string(size), size, &seconds)) break;
            held = mib;
            std::printf("    %s%ld MiB: held (%.1f s)\n", route, mib, seconds);
        }
        std::printf("%s: largest body held %ld MiB (%s)\n", route,
                    held, std::string(route) == "/bytes/" ? "with Content-Length" : "without Content-Length");
    }
    zopHttpShutdown();
    return 0;
}
