// Loading and unloading the built library at run time, as a host does with
// LoadLibrary/FreeLibrary (dlopen/dlclose on Linux).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <string>

#include "support/TestServers.h"
#include "zophttp.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#endif

namespace {

using namespace std::chrono_literals;

#if defined(_WIN32)
using Library = HMODULE;
Library Open() { return LoadLibraryA("zophttp.dll"); }
void* Symbol(Library library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}
bool Close(Library library) { return FreeLibrary(library) != 0; }
bool IsLoaded() { return GetModuleHandleA("zophttp.dll") != nullptr; }
#else
using Library = void*;
Library Open() { return dlopen(ZOPHTTP_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL); }
void* Symbol(Library library, const char* name) { return dlsym(library, name); }
bool Close(Library library) { return dlclose(library) == 0; }
// RTLD_NOLOAD never loads the library: it yields a handle only if the library is already in the
// process. That handle counts as one more reference, so it is closed again at once; otherwise the
// probe itself would keep the library loaded and a later check for its absence would fail.
bool IsLoaded() {
    void* probe = dlopen(ZOPHTTP_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (probe != nullptr) dlclose(probe);
    return probe != nullptr;
}
#endif

// These pointers lead into the library's code and are valid only while it stays mapped, so nothing
// here may be called after a Close that really unloads it.
struct Exports {
    void(ZOPHTTP_CALL* startup)(void);
    void(ZOPHTTP_CALL* shutdown)(void);
    RequestId(ZOPHTTP_CALL* asyncGet)(const char*, const char*, CompletionCallback, void*);
    int32_t(ZOPHTTP_CALL* code)(ResponseHandle);
    void(ZOPHTTP_CALL* release)(ResponseHandle);
};

// T is deduced from the field passed in, so the cast takes that field's own signature. The result
// goes out through a reference because ASSERT_NE needs a function returning void; a failed
// assertion leaves only this function, not the test.
template <typename T>
void Bind(Library library, const char* name, T& target) {
    target = reinterpret_cast<T>(Symbol(library, name));
    ASSERT_NE(nullptr, reinterpret_cast<void*>(target)) << name;
}

Exports BindAll(Library library) {
    Exports exports{};
    Bind(library, "zopHttpStartup", exports.startup);
    Bind(library, "zopHttpShutdown", exports.shutdown);
    Bind(library, "zopAsyncGet", exports.asyncGet);
    Bind(library, "zopGetHttpCode", exports.code);
    Bind(library, "zopFreeHttp", exports.release);
    return exports;
}

// Delivered reaches the library through this pointer, so each test that makes a request sets it
// first, to an Exports that outlives the pumping.
Exports* loaded = nullptr;
// 0 means that no answer has come yet and ends no pump loop, so it is reset before each request;
// otherwise a 202 left by an earlier test would stop PumpLoaded before its first round.
int deliveredStatus = 0;
void ZOPHTTP_CALL Delivered(ResponseHandle response, void*) {
    // The status is read before the release, which gives up the response.
    deliveredStatus = loaded->code(response);
    loaded->release(response);
}

// Pumps the loaded library's completions on this thread.
void PumpLoaded(Library library) {
#if defined(_WIN32)
    (void)library;
    MSG message;
    // With waits of up to 10 ms, 3000 idle rounds give up after about 30 seconds; the caller sees
    // that as a status still at 0.
    for (int i = 0; i < 3000 && deliveredStatus == 0; ++i) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
#else
    auto wait = reinterpret_cast<int (*)(unsigned int)>(Symbol(library, "zopWaitMessage"));
    auto peek = reinterpret_cast<int (*)(ZopMessage*, int)>(Symbol(library, "zopPeekMessage"));
    ASSERT_NE(nullptr, reinterpret_cast<void*>(peek));
    ZopMessage message;
    for (int i = 0; i < 3000 && deliveredStatus == 0; ++i) {
        wait(10);
        while (peek(&message, 1)) {
        }
    }
#endif
}

// Runs the call on this thread (a host unloads from the thread that loaded
// the library) while a watchdog ends the run if it does not return.
template <typename Call>
bool ReturnsWithin(std::chrono::seconds limit, Call call) {
    std::promise<void> returned;
    std::thread watchdog([&returned, limit] {
        // If the call returns first, the promise's shared state keeps the value and this wait ends
        // at once. A hung call can't be interrupted from here, so the whole process is aborted.
        if (returned.get_future().wait_for(limit) != std::future_status::ready) {
            std::fprintf(stderr, "the unload did not return\n");
            std::abort();
        }
    });
    bool result = call();
    // This wakes the watchdog early, so the join doesn't sit out the limit; the join must come
    // before the promise it refers to is destroyed.
    returned.set_value();
    watchdog.join();
    return result;
}

TEST(LibraryUnload, UnloadAfterShutdownIsPromptAndComplete) {
    // A copy already loaded would hold its own reference and make the final check fail whatever
    // this test's Close did.
    ASSERT_FALSE(IsLoaded());
    Library library = Open();
    ASSERT_NE(nullptr, library);
    Exports exports = BindAll(library);
    loaded = &exports;
    deliveredStatus = 0;
    exports.startup();
    ASSERT_NE(0u, exports.asyncGet(testsupport::HttpUrl("/status/202").c_str(), nullptr, &Delivered, nullptr));
    PumpLoaded(library);
    EXPECT_EQ(202, deliveredStatus);
    exports.shutdown();
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(30), [library] { return Close(library); }));
    EXPECT_FALSE(IsLoaded()) << "the library stayed loaded after its shutdown";
}

#if !defined(_WIN32)
void OwnHandler(int) {}

TEST(LibraryUnload, TheSuspendSignalIsTheHostsAgainAfterTheUnload) {
    const int signal = SIGRTMIN + 6;
    struct sigaction own {}, saved{}, during{}, after{};
    own.sa_handler = OwnHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(0, sigaction(signal, &own, &saved));
    Library library = Open();
    ASSERT_NE(nullptr, library);
    Exports exports = BindAll(library);
    loaded = &exports;
    deliveredStatus = 0;
    exports.startup();  // starts the worker thread
    ASSERT_NE(0u, exports.asyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Delivered, nullptr));
    PumpLoaded(library);
    // A null new action only queries the handler. The completed request before it ensures that the
    // library has been at work by then.
    sigaction(signal, nullptr, &during);
    EXPECT_NE(&OwnHandler, during.sa_handler) << "the library runs threads without its suspend handler";
    exports.shutdown();
    ASSERT_TRUE(Close(library));
    ASSERT_FALSE(IsLoaded());
    sigaction(signal, nullptr, &after);
    EXPECT_EQ(&OwnHandler, after.sa_handler) << "the unloaded library left its handler behind";
    sigaction(signal, &saved, nullptr);
}
#endif

// This test leaves the library in the process, so the tests above, which expect it to be gone
// after their Close, have to run before it.
TEST(LibraryUnload, UnloadWithoutShutdownReturnsAndKeepsTheLibraryLoaded) {
    Library library = Open();
    ASSERT_NE(nullptr, library);
    Exports exports = BindAll(library);
    exports.startup();
    // The worker still runs, so the library holds itself in memory: the
    // unload returns at once and its code stays mapped.
    EXPECT_TRUE(ReturnsWithin(std::chrono::seconds(30), [library] { return Close(library); }));
    EXPECT_TRUE(IsLoaded());
}

}  // namespace
