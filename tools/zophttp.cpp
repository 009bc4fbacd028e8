// zophttp: a small command-line host of the library. It loads the library like
// any host (linked against the shared library, using only the public header)
// and prints what the exports return.
//
//   zophttp get URL [HEADER-LINES]
//   zophttp post URL DATA [HEADER-LINES]
//   zophttp async-get URL...
//   zophttp post-form URL NAME=VALUE|NAME=@FILE...
//   zophttp download URL FILE [CACHE-DIRECTORY]
//   zophttp async-download URL FILE [CACHE-DIRECTORY]
//   zophttp proxy TYPE ADDRESS [USER:PASSWORD] get|post|async-get ...
//
// async-get starts every GET at once and runs a message loop on the start-up
// thread until each completion has been delivered there.
//
// Prints the status, the transfer's success, chosen headers and the body.
#include <cstdio>
#include <cstring>
#include <string>

#include "zophttp.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Runs one HTTP command from the command line through the library's C exports and prints the
// response to standard output. The entry point starts the library, applies an optional proxy
// prefix and passes the remaining words to a dispatcher that picks the command by its first word.
// Synchronous commands print and free their response on the spot; asynchronous ones count what
// they started and pump messages until each completion has printed, freed and counted down. The
// exit code is 0 for success, 1 for a failed transfer and 2 for unusable arguments.
int Usage() {
    std::fprintf(stderr,
                 "usage: zophttp get URL [HEADER-LINES]\n"
                 "       zophttp post URL DATA [HEADER-LINES]\n"
                 "       zophttp async-get URL...\n"
                 "       zophttp post-form URL NAME=VALUE|NAME=@FILE...\n"
                 "       zophttp download URL FILE [CACHE-DIRECTORY]\n"
                 "       zophttp async-download URL FILE [CACHE-DIRECTORY]\n"
                 "       zophttp proxy TYPE ADDRESS [USER:PASSWORD] (get|post|async-get) ...\n");
    return 2;
}

// Accepts a null handle, and leaves freeing a real one to the caller, who still reads the success
// flag afterwards.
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
    // Written by length rather than as a string, so a body containing zero bytes comes out whole.
    if (const char* body = zopGetHttpBody(response)) std::fwrite(body, 1, zopGetHttpBodyLen(response), stdout);
    std::printf("\n");
}

// A download's body is in its file: say how much arrived there.
void PrintDownload(ResponseHandle response, const char* path) {
    Print(response);
    // Stays -1 when the file cannot be opened, which tells a missing file from an empty one (0).
    long size = -1;
    if (std::FILE* file = std::fopen(path, "rb")) {
        std::fseek(file, 0, SEEK_END);
        size = std::ftell(file);
        std::fclose(file);
    }
    std::printf("file %s: %ld bytes\n", path, size);
    // A 304 without a Date header is taken as the sign that no server answered.
    if (zopGetHttpCode(response) == 304 && zopGetHttpHeader(response, "Date") == nullptr)
        std::printf("(answered from the cache: no request was sent)\n");
}

// Transfers started but not yet completed; the message loop runs until this is 0. It needs no
// lock, because completions run on the thread that pumps the messages, and so not before the count
// has been raised.
int pending = 0;
int failures = 0;

// Owns the response and frees it once its success has been read. The user data is the URL's argv
// entry, which outlives the request.
void ZOPHTTP_CALL Completed(ResponseHandle response, void* userData) {
    std::printf("== completion for %s (delivered in the message loop)\n", static_cast<const char*>(userData));
    Print(response);
    if (zopIsSuccess(response) == 0) ++failures;
    zopFreeHttp(response);
    --pending;
}

// The host's message loop: completions run inside the message retrieval.
void RunMessageLoop() {
    // Tested before each retrieval: with nothing pending, waiting for a message could block
    // forever.
    while (pending > 0) {
#if defined(_WIN32)
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop, even with
        // transfers still pending.
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) break;
        DispatchMessageW(&message);
#else
        ZopMessage message;
        if (zopGetMessage(&message) <= 0) break;
#endif
    }
}

// Here argv[0] is the command and argc counts it. Each branch checks argc before reading its
// arguments, so a command with too few falls through to the usage text.
int Transfer(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[0], "post-form") == 0) {
        FormHandle form = zopCreateForm();
        for (int i = 2; i < argc; ++i) {
            std::string part = argv[i];
            // Splits at the first '=' only: "a=b=c" gives the name "a" and the value "b=c". An
            // argument without '=' is skipped.
            std::size_t equals = part.find('=');
            if (equals == std::string::npos) continue;
            std::string name = part.substr(0, equals), value = part.substr(equals + 1);
            // "up=@a.txt" adds the file a.txt under "up"; "up=" adds an empty value.
            if (!value.empty() && value[0] == '@')
                zopFormAddFile(form, name.c_str(), value.c_str() + 1);
            else
                zopFormAddValue(form, name.c_str(), value.c_str());
        }
        ResponseHandle response = zopSyncPostForm(argv[1], nullptr, form);
        Print(response);
        // Read before the response is freed, since the handle is unusable after that.
        int ok = zopIsSuccess(response);
        zopFreeHttp(response);
        zopDeleteForm(form);
        return ok ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[0], "async-get") == 0) {
        for (int i = 1; i < argc; ++i) {
            RequestId id = zopAsyncGet(argv[i], nullptr, &Completed, argv[i]);
            std::printf("started request %u: %s\n", static_cast<unsigned>(id), argv[i]);
            // An id of 0 is not counted, so the loop does not wait for it.
            if (id != 0) ++pending;
        }
        RunMessageLoop();
        zopHttpShutdown();
        return failures == 0 ? 0 : 1;
    }
    if (argc >= 3 && (std::strcmp(argv[0], "download") == 0 || std::strcmp(argv[0], "async-download") == 0)) {
        // A refused cache directory only prints a message; the download still goes ahead.
        if (argc >= 4 && zopHttpSetCachePath(argv[3]) != 1) std::fprintf(stderr, "zophttp: no cache in %s\n", argv[3]);
        if (std::strcmp(argv[0], "download") == 0) {
            ResponseHandle response = zopSyncDownload(argv[1], nullptr, argv[2]);
            PrintDownload(response, argv[2]);
            int ok = zopIsSuccess(response);
            zopFreeHttp(response);
            zopHttpShutdown();
            return ok ? 0 : 1;
        }
        // Static so that the lambda can use it without a capture; only a captureless lambda
        // converts to the plain function pointer a C callback takes.
        static const char* path = argv[2];
        auto completed = [](ResponseHandle response, void*) {
            std::printf("== download delivered in the message loop\n");
            PrintDownload(response, path);
            if (zopIsSuccess(response) == 0) ++failures;
            zopFreeHttp(response);
            --pending;
        };
        DownloadId id = zopAsyncDownload(argv[1], nullptr, argv[2], completed, nullptr);
        std::printf("started download %u: %s\n", static_cast<unsigned>(id), argv[1]);
        if (id != 0) ++pending;
        RunMessageLoop();
        zopHttpShutdown();
        // The id is tested too, because a download that never started leaves the failure count at
        // 0.
        return failures == 0 && id != 0 ? 0 : 1;
    }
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
        // The count includes "proxy" itself, so 4 means type, address and at least one more word.
        if (count < 4) return Usage();
        ProxySettings settings;
        // Zeroing first keeps both strings terminated: strncpy copies at most size - 1 characters,
        // so the last byte stays 0.
        std::memset(&settings, 0, sizeof settings);
        settings.proxyType = std::atoi(rest[1]);
        std::strncpy(settings.proxy, rest[2], sizeof settings.proxy - 1);
        int used = 3;
        // The credentials are optional, so any word here other than these three commands is read
        // as USER:PASSWORD.
        if (std::strcmp(rest[3], "get") != 0 && std::strcmp(rest[3], "post") != 0 &&
            std::strcmp(rest[3], "async-get") != 0) {
            std::strncpy(settings.proxyUserPassword, rest[3], sizeof settings.proxyUserPassword - 1);
            used = 4;
        }
        zopHttpSetProxy(&settings);
        // For "proxy 1 host:80 u:p get URL" the count is 6 and 4 words are used, leaving "get URL"
        // and a count of 2. If nothing is left, the count of 0 leads to the usage text.
        rest += used;
        count -= used;
    }
    return Transfer(count, rest);
}
