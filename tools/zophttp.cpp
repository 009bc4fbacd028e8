// zophttp: a small command-line host of the library. It loads the library like
// any host (linked against the shared library, using only the public header)
// and prints what the exports return.
//
//   zophttp get URL [HEADER-LINES]
//   zophttp post URL DATA [HEADER-LINES]
//   zophttp proxy TYPE ADDRESS [USER:PASSWORD] get|post ...
//
// Prints the status, the transfer's success, chosen headers and the body.
#include <cstdio>
#include <cstring>
#include <string>

#include "zophttp.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: zophttp get URL [HEADER-LINES]\n"
                 "       zophttp post URL DATA [HEADER-LINES]\n"
                 "       zophttp proxy TYPE ADDRESS [USER:PASSWORD] (get|post) ...\n");
    return 2;
}

void Print(ResponseHandle response) {
    if (response == nullptr) {
        std::printf("refused\n");
        return;
    }
    std::printf("success: %d\n", static_cast<int>(zopIsSuccess(response)));
    std::printf("status: %d\n", static_cast<int>(zopGetHttpCode(response)));
    for (const char* name : {"Content-Type", "Content-Length", "Server", "ETag", "Last-Modified"}) {
        if (const char* value = zopGetHttpHeader(response, name)) std::printf("%s: %s\n", name, value);
    }
    std::printf("body (%u bytes):\n", static_cast<unsigned>(zopGetHttpBodyLen(response)));
    if (const char* body = zopGetHttpBody(response)) std::fwrite(body, 1, zopGetHttpBodyLen(response), stdout);
    std::printf("\n");
}

int Transfer(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[0], "get") == 0) {
        ResponseHandle response = zopSyncGet(argv[1], argc >= 3 ? argv[2] : nullptr);
        Print(response);
        int ok = zopIsSuccess(response);
        zopFreeHttp(response);
        return ok ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[0], "post") == 0) {
        ResponseHandle response = zopSyncPost(argv[1], argc >= 4 ? argv[3] : nullptr, argv[2],
                                              static_cast<uint32_t>(std::strlen(argv[2])));
        Print(response);
        int ok = zopIsSuccess(response);
        zopFreeHttp(response);
        return ok ? 0 : 1;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    zopHttpStartup();
    char** rest = argv + 1;
    int count = argc - 1;
    if (std::strcmp(rest[0], "proxy") == 0) {
        if (count < 4) return Usage();
        ProxySettings settings;
        std::memset(&settings, 0, sizeof settings);
        settings.proxyType = std::atoi(rest[1]);
        std::strncpy(settings.proxy, rest[2], sizeof settings.proxy - 1);
        int used = 3;
        if (std::strcmp(rest[3], "get") != 0 && std::strcmp(rest[3], "post") != 0) {
            std::strncpy(settings.proxyUserPassword, rest[3], sizeof settings.proxyUserPassword - 1);
            used = 4;
        }
        zopHttpSetProxy(&settings);
        rest += used;
        count -= used;
    }
    return Transfer(count, rest);
}
