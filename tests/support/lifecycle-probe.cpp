// A host process for what only a whole process shows: how exit() treats a
// library that still has work, and whether an unload balances libcurl's
// global initialisation. It loads the library at run time, as hosts do.
//
//   lifecycle-probe LIBRARY exit HUNG-URL QUEUED-URL
//       start-up, one request that never gets its answer and 100 queued
//       behind it, then exit(0) at once: the process must end promptly.
//   lifecycle-probe LIBRARY balance URL          (POSIX only)
//       one synchronous GET without any start-up, then unload; afterwards
//       libcurl must be uninitialised again (curl_global_init_mem then takes
//       effect, which it does only on an uninitialised libcurl).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zophttp.h"

#if defined(_WIN32)
#include <windows.h>
using Library = HMODULE;
static Library Open(const char* path) { return LoadLibraryA(path); }
static void* Symbol(Library library, const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); }
#else
#include <curl/curl.h>
#include <dlfcn.h>
using Library = void*;
static Library Open(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* Symbol(Library library, const char* name) { return dlsym(library, name); }
#endif

template <typename T>
static T Bind(Library library, const char* name) {
    void* symbol = Symbol(library, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "lifecycle-probe: %s not found\n", name);
        std::exit(3);
    }
    return reinterpret_cast<T>(symbol);
}

static void ZOPHTTP_CALL Ignore(ResponseHandle, void*) {}

#if !defined(_WIN32)
static int allocations = 0;
static void* CountingMalloc(size_t size) {
    ++allocations;
    return std::malloc(size);
}
static void* CountingCalloc(size_t count, size_t size) {
    ++allocations;
    return std::calloc(count, size);
}
static void* CountingRealloc(void* p, size_t size) { return std::realloc(p, size); }
static char* CountingStrdup(const char* text) {
    ++allocations;
    return strdup(text);
}
#endif

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: lifecycle-probe LIBRARY exit HUNG-URL QUEUED-URL | LIBRARY balance URL\n");
        return 2;
    }
    Library library = Open(argv[1]);
    if (library == nullptr) {
        std::fprintf(stderr, "lifecycle-probe: cannot load %s\n", argv[1]);
        return 3;
    }
    const char* mode = argv[2];
    if (std::strcmp(mode, "exit") == 0 && argc >= 5) {
        auto startup = Bind<void(ZOPHTTP_CALL*)(void)>(library, "zopHttpStartup");
        auto asyncGet = Bind<RequestId(ZOPHTTP_CALL*)(const char*, const char*, CompletionCallback, void*)>(
            library, "zopAsyncGet");
        startup();
        if (asyncGet(argv[3], nullptr, &Ignore, nullptr) == 0) return 4;
        for (int i = 0; i < 100; ++i) asyncGet(argv[4], nullptr, &Ignore, nullptr);
        std::printf("exiting\n");
        std::fflush(stdout);
        std::exit(0);
    }
#if !defined(_WIN32)
    if (std::strcmp(mode, "balance") == 0) {
        auto get = Bind<ResponseHandle(ZOPHTTP_CALL*)(const char*, const char*)>(library, "zopSyncGet");
        auto code = Bind<int32_t(ZOPHTTP_CALL*)(ResponseHandle)>(library, "zopGetHttpCode");
        auto release = Bind<void(ZOPHTTP_CALL*)(ResponseHandle)>(library, "zopFreeHttp");
        ResponseHandle response = get(argv[3], nullptr);
        int status = code(response);
        release(response);
        dlclose(library);
        if (status != 200) {
            std::fprintf(stderr, "lifecycle-probe: the GET gave %d\n", status);
            return 5;
        }
        curl_global_init_mem(CURL_GLOBAL_ALL, CountingMalloc, std::free, CountingRealloc, CountingStrdup,
                             CountingCalloc);
        CURL* easy = curl_easy_init();
        curl_easy_cleanup(easy);
        curl_global_cleanup();
        if (allocations == 0) {
            std::printf("unbalanced: libcurl was still initialised after the unload\n");
            return 1;
        }
        std::printf("balanced\n");
        return 0;
    }
#endif
    std::fprintf(stderr, "lifecycle-probe: unknown mode %s\n", mode);
    return 2;
}
