// zopHttpShutdown: the explicit, idempotent end of the library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "transport/Transport.h"
#include "service/AsyncServiceBase.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
// A plain int is enough, because the completion functions run on the start-up thread, which is
// also the one that reads it.
int callbacks = 0;
void ZOPHTTP_CALL Count(ResponseHandle response, void*) {
    ++callbacks;
    zopFreeHttp(response);
}

TEST(Shutdown, AbandonsAHungTransferAndTheQueueAtOnce) {
    zopHttpStartup();
    callbacks = 0;
    std::string token = testsupport::UniqueToken();
    // This request occupies the service while the hundred below wait behind it. The loop after
    // them waits until the server has seen it, so the shutdown meets a transfer that is really
    // under way.
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/slow/20000/" + token + "hung").c_str(), nullptr, &Count, nullptr));
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/echo/" + token + "q").c_str(), nullptr, &Count, nullptr));
    while (testsupport::FetchCount(token + "hung") == 0) platform::SleepMilliseconds(5);

    auto started = std::chrono::steady_clock::now();
    zopHttpShutdown();
    // Only a guard against waiting for the hung answer (the benchmark
    // measures how prompt it is).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(0, testsupport::FetchCount(token + "q")) << "a queued request was started during the shutdown";
    // Gives a completion that was already posted the chance to arrive; without pumping, the count
    // would be 0 in any case.
    testsupport::PumpFor(100ms);
    EXPECT_EQ(0, callbacks);
    EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle()) << "the hook outlived the shutdown";
    EXPECT_EQ(nullptr, Transport::ShareHandle());

    zopHttpShutdown();  // idempotent
    // After a shutdown asynchronous calls return id 0 until the next start-up, while synchronous
    // ones need no start-up.
    EXPECT_EQ(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
    ResponseHandle sync = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    EXPECT_EQ(200, zopGetHttpCode(sync)) << "synchronous calls must still work";
    zopFreeHttp(sync);
}

TEST(Shutdown, NoCompletionRunsWhileAnotherThreadShutsDown) {
    zopHttpStartup();
    callbacks = 0;
    std::string token = testsupport::UniqueToken();
    for (int i = 0; i < 3; ++i)
        zopAsyncGet(testsupport::HttpUrl("/slow/1500/" + token).c_str(), nullptr, &Count, nullptr);
    while (testsupport::FetchCount(token) == 0) platform::SleepMilliseconds(5);
    // Written by the other thread and polled by the pumping one, hence atomic.
    std::atomic<bool> done{false};
    std::thread other([&] {
        zopHttpShutdown();
        done = true;
    });
    // The start-up thread keeps retrieving messages throughout.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return done.load(); }, 60s));
    other.join();
    testsupport::PumpFor(100ms);
    EXPECT_EQ(0, callbacks) << "a completion function ran during the shutdown";
}

// The start-up thread retrieves messages (so the hook runs) the whole time
// another thread shuts the library down while completions are arriving;
// ThreadSanitizer watches the hook's state. Every round ends with no hook
// and no completion after the shutdown returned.
TEST(Shutdown, RepeatedShutdownsFromAnotherThreadWhileTheStartupThreadPumps) {
    for (int round = 0; round < 30; ++round) {
        zopHttpStartup();
        callbacks = 0;
        for (int i = 0; i < 5; ++i)
            ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
        std::atomic<bool> done{false};
        std::thread other([&] {
            // Waits 0 to 3 ms depending on the round, so the shutdown meets the five transfers at
            // different stages.
            platform::SleepMilliseconds(round % 4);
            zopHttpShutdown();
            done = true;
        });
        ASSERT_TRUE(testsupport::PumpUntil([&] { return done.load(); }, 60s)) << round;
        other.join();
        // Anything from 0 to 5 is right here. Read after the join, when the shutdown has returned,
        // it must not change any more.
        int delivered = callbacks;
        testsupport::PumpFor(5ms);
        EXPECT_EQ(delivered, callbacks) << "a completion after the shutdown, round " << round;
        EXPECT_LE(callbacks, 5);
        EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle()) << round;
    }
}

// Hands a shutdown to another thread and waits, from inside a completion
// function, until that thread is inside zopHttpShutdown.
struct ShutdownElsewhere {
    std::atomic<int> stage{0};  // 1: in the callback, 2: the other thread calls shutdown, 3: it returned
    std::thread thread;
    // The thread holds back until a completion function sets stage 1. The stage must be 0 again
    // before this is called, or a 3 left from the round before would let the shutdown start at
    // once.
    void Start() {
        thread = std::thread([this] {
            while (stage.load() < 1) platform::SleepMilliseconds(1);
            stage = 2;
            zopHttpShutdown();
            stage = 3;
        });
    }
} elsewhere;

void ZOPHTTP_CALL StartUpWhileShutdownRuns(ResponseHandle response, void*) {
    zopFreeHttp(response);
    elsewhere.stage = 1;
    while (elsewhere.stage.load() < 2) platform::SleepMilliseconds(1);
    // Stage 2 is set just before the call to zopHttpShutdown, so seeing it doesn't yet mean that
    // the shutdown is running.
    platform::SleepMilliseconds(50);  // let the shutdown get inside
    zopHttpStartup();                 // allowed here; changes nothing
    ++callbacks;
}

// Returns only after the shutdown on the other thread has returned. A shutdown that waited for
// running completion functions would therefore wait for this one forever, and this one for it.
void ZOPHTTP_CALL WaitForTheShutdown(ResponseHandle response, void*) {
    zopFreeHttp(response);
    elsewhere.stage = 1;
    while (elsewhere.stage.load() < 3) platform::SleepMilliseconds(1);
    ++callbacks;
}

TEST(Shutdown, CompletionFunctionsAndAShutdownOnAnotherThreadNeverDeadlock) {
    for (CompletionCallback callback : {&StartUpWhileShutdownRuns, &WaitForTheShutdown}) {
        zopHttpStartup();
        callbacks = 0;
        elsewhere.stage = 0;
        elsewhere.Start();
        ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, callback, nullptr));
        // Waits for both, because either can be last: the first callback may finish while the
        // shutdown is still busy, the second outlasts it.
        ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 1 && elsewhere.stage.load() == 3; }, 60s));
        // Needed before the next round, as assigning to a std::thread that is still joinable ends
        // the program.
        elsewhere.thread.join();
        EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle());
    }
}

TEST(Shutdown, WaitsForASynchronousTransferOnAnotherThread) {
    zopHttpStartup();
    std::string token = testsupport::UniqueToken();
    // Stays -1 until the synchronous call has returned, so a shutdown that didn't wait is told
    // apart from a transfer that failed, which gives 0.
    std::atomic<int> status{-1};
    std::thread other([&] {
        ResponseHandle response = zopSyncGet(testsupport::HttpUrl("/slow/500/" + token).c_str(), nullptr);
        status = zopIsSuccess(response) ? zopGetHttpCode(response) : 0;
        zopFreeHttp(response);
    });
    while (testsupport::FetchCount(token) == 0) platform::SleepMilliseconds(2);
    zopHttpShutdown();
    // Checked before the join, so that it is the shutdown that has to have waited and not the
    // join.
    EXPECT_EQ(200, status.load()) << "the transport was released under a running synchronous transfer";
    other.join();
}

// The error of a synchronous call's response, which it frees.
int ErrorOf(ResponseHandle response) {
    const int error = response != nullptr ? zopGetHttpError(response) : -100;
    zopFreeHttp(response);
    return error;
}

void SetProxy(int32_t type, const std::string& address) {
    ProxySettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.proxyType = type;
    std::snprintf(settings.proxy, sizeof settings.proxy, "%s", address.c_str());
    zopHttpSetProxy(&settings);
}

// A shutdown after a start-up puts the time limits, the proxy and the CA
// bundle back to their defaults; one without a start-up keeps them. Each
// setting is seen in a transfer it changes: a total limit far below the
// answer's delay, a proxy where nobody listens, and a bundle that decides
// (natively the test certificate, which the default store does not know;
// under Wine, whose default store accepts any certificate, another one).
TEST(Shutdown, PutsTheProcessWideSettingsBackAfterAStartUp) {
    const testsupport::DecidingBundle deciding = testsupport::BundleThatDecides();
    const std::string& bundle = deciding.path;
    const int withBundle = deciding.withBundle, withDefaultStore = deciding.withDefaultStore;
    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<int()> probe;
        int withSetting, withDefault;
    } cases[] = {
        {"the time limits", [] { zopHttpSetTimeouts(0, 100, 0); },
         [] { return ErrorOf(zopSyncGet(testsupport::HttpUrl("/slow/400").c_str(), nullptr)); }, 28, 0},
        {"the proxy", [] { SetProxy(ProxyTypeHttp, "127.0.0.1:" + testsupport::Env("ZOP_TEST_DEAD_PORT")); },
         [] { return ErrorOf(zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr)); }, 7, 0},
        {"the CA bundle", [&bundle] { zopHttpSetCaBundle(bundle.c_str()); },
         [] { return ErrorOf(zopSyncGet(testsupport::HttpsUrl("/status/200").c_str(), nullptr)); }, withBundle,
         withDefaultStore},
    };
    for (bool started : {true, false}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + (started ? ", started" : ", never started");
            c.set();
            if (started) zopHttpStartup();
            EXPECT_EQ(c.withSetting, c.probe()) << what << ": before the shutdown";
            zopHttpShutdown();
            EXPECT_EQ(started ? c.withDefault : c.withSetting, c.probe()) << what << ": after the shutdown";
            zopHttpSetTimeouts(0, 0, 0);
            SetProxy(0, "");
            zopHttpSetCaBundle(nullptr);
        }
    }
}

uint32_t ZOPHTTP_CALL NoteBody(void* arrived, const char*, uint32_t length) {
    *static_cast<std::atomic<bool>*>(arrived) = true;
    return length;
}

// Every asynchronous call, each returning its identifier (0: refused).
struct AsyncCall {
    const char* name;
    std::function<uint32_t()> call;
};
std::vector<AsyncCall> AsyncCalls(const std::string& url, const std::string& destination, FormHandle form) {
    static const char data[] = "body";
    return {
        {"zopAsyncGet", [url] { return zopAsyncGet(url.c_str(), nullptr, &Count, nullptr); }},
        {"zopAsyncPost", [url] { return zopAsyncPost(url.c_str(), nullptr, data, 4, &Count, nullptr); }},
        {"zopAsyncRequest", [url] { return zopAsyncRequest("PUT", url.c_str(), nullptr, data, 4, &Count, nullptr); }},
        {"zopAsyncRequestWith",
         [url] { return zopAsyncRequestWith(nullptr, "GET", url.c_str(), nullptr, nullptr, 0, &Count, nullptr); }},
        {"zopAsyncPostForm", [url, form] { return zopAsyncPostForm(url.c_str(), nullptr, form, &Count, nullptr, 0); }},
        {"zopAsyncPostFormWith",
         [url, form] { return zopAsyncPostFormWith(nullptr, url.c_str(), nullptr, form, &Count, nullptr, 0); }},
        {"zopAsyncDownload",
         [url, destination] { return zopAsyncDownload(url.c_str(), nullptr, destination.c_str(), &Count, nullptr); }},
        {"zopAsyncDownloadWith",
         [url, destination] {
             return zopAsyncDownloadWith(nullptr, url.c_str(), nullptr, destination.c_str(), &Count, nullptr);
         }},
    };
}

// While the shutdown waits for a synchronous transfer on another thread,
// every asynchronous call is refused, and a synchronous call waits for the
// shutdown to end and then runs normally; after the shutdown asynchronous
// calls stay refused. The transfer waited for takes its body through a body
// function, which notes the body's arrival inside that transfer's call, so
// before the shutdown can end.
TEST(Shutdown, WhileItWaitsAsynchronousCallsAreRefusedAndSynchronousOnesWaitForItsEnd) {
    zopHttpStartup();
    callbacks = 0;
    const std::string token = testsupport::UniqueToken();
    std::atomic<bool> bodyArrived{false};
    std::atomic<int> waitedForStatus{-1};
    std::thread running([&] {
        OptionsHandle options = zopCreateOptions();
        zopOptionsSetFunction(options, ZOPOPT_BODY_FUNCTION, reinterpret_cast<ZopFunction>(&NoteBody), &bodyArrived);
        ResponseHandle response = zopSyncRequestWith(
            options, "GET", testsupport::HttpUrl("/slow/1000/" + token + "running").c_str(), nullptr, nullptr, 0);
        zopDeleteOptions(options);
        waitedForStatus = zopIsSuccess(response) ? zopGetHttpCode(response) : 0;
        zopFreeHttp(response);
    });
    while (testsupport::FetchCount(token + "running") == 0) platform::SleepMilliseconds(2);
    std::thread shutdown([] { zopHttpShutdown(); });

    // The shutdown has begun once a request is refused. (Those accepted
    // before are abandoned by it.)
    const std::string url = testsupport::HttpUrl("/echo/" + token + "async");
    const std::string destination = "zop-shutdown-" + token + ".bin";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (zopAsyncGet(url.c_str(), nullptr, &Count, nullptr) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "requests were still accepted";
        platform::SleepMilliseconds(1);
    }
    ASSERT_FALSE(bodyArrived.load()) << "the transfer the shutdown waits for ended before the test could look";
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "a", "b");
    const std::vector<AsyncCall> calls = AsyncCalls(url, destination, form);
    for (const AsyncCall& c : calls) EXPECT_EQ(0u, c.call()) << c.name << " during the shutdown";

    ResponseHandle waited = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    EXPECT_TRUE(bodyArrived.load()) << "a synchronous call ran while the shutdown was waiting";
    EXPECT_EQ(1, zopIsSuccess(waited));
    EXPECT_EQ(200, zopGetHttpCode(waited));
    zopFreeHttp(waited);
    shutdown.join();
    running.join();
    EXPECT_EQ(200, waitedForStatus.load()) << "the transfer the shutdown waited for";

    for (const AsyncCall& c : calls) EXPECT_EQ(0u, c.call()) << c.name << " after the shutdown";
    zopDeleteForm(form);
    testsupport::PumpFor(100ms);
    EXPECT_EQ(0, callbacks);
    EXPECT_FALSE(testsupport::ReadFileBytes(destination).has_value()) << "a refused download made its file";
}

TEST(Shutdown, StartingAgainAfterShutdownWorks) {
    zopHttpStartup();
    zopHttpShutdown();
    zopHttpStartup();
    callbacks = 0;
    // Expects exactly 1: the ids begin again with a new start-up, however many were given out
    // before.
    EXPECT_EQ(1u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 1; }));
    EXPECT_NE(nullptr, Transport::ShareHandle());
    zopHttpShutdown();
}

bool shutdownReturned = false;
// Calls the shutdown on the delivering thread itself, unlike the tests above, where it comes from
// another thread. It has to return without doing anything, not block.
void ZOPHTTP_CALL ShutDownInside(ResponseHandle response, void*) {
    zopFreeHttp(response);
    zopHttpShutdown();  // refused: the service is delivering this very call
    shutdownReturned = true;
    ++callbacks;
}

TEST(Shutdown, RefusedInsideACompletionFunction) {
    zopHttpStartup();
    callbacks = 0;
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &ShutDownInside, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 1; }));
    EXPECT_TRUE(shutdownReturned);
    // An accepted second request, delivered below, proves that the service is still running after
    // the refused shutdown.
    EXPECT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr))
        << "the library was shut down from inside its own delivery";
    ASSERT_TRUE(testsupport::PumpUntil([] { return callbacks == 2; }));
    // Outside a completion function the shutdown is accepted, which leaves the library stopped for
    // the next test.
    zopHttpShutdown();
}

// What a host function inside a transfer did with zopHttpShutdown.
struct Inside {
    int calls = 0;
    int shutdowns = 0;   // zopHttpShutdown calls that returned
    int nested = -1;     // the status of a synchronous GET made inside, if any
    RequestId queued = 0;  // an asynchronous GET queued inside, if any
    bool alsoTransfer = false;
    bool completed = false;
    ResponseHandle response = nullptr;
};

void ShutDownAndMore(Inside& inside) {
    ++inside.calls;
    zopHttpShutdown();
    ++inside.shutdowns;
    if (inside.alsoTransfer && inside.nested < 0) {
        // Other exports work there: a synchronous transfer (nested in this
        // one) and an asynchronous one queued.
        ResponseHandle nested = zopSyncGet(testsupport::HttpUrl("/status/201").c_str(), nullptr);
        inside.nested = zopGetHttpCode(nested);
        zopFreeHttp(nested);
        inside.queued = zopAsyncGet(testsupport::HttpUrl("/status/202").c_str(), nullptr, &Count, nullptr);
    }
}

uint32_t ZOPHTTP_CALL ShutDownInBody(void* userData, const char*, uint32_t length) {
    ShutDownAndMore(*static_cast<Inside*>(userData));
    return length;
}

int32_t ZOPHTTP_CALL ShutDownInProgress(void* userData, int64_t, int64_t, int64_t, int64_t) {
    ShutDownAndMore(*static_cast<Inside*>(userData));
    return 0;
}

void ZOPHTTP_CALL RecordCompletion(ResponseHandle response, void* userData) {
    auto* inside = static_cast<Inside*>(userData);
    inside->completed = true;
    inside->response = response;
}

// Runs the call on this thread while a watchdog ends the run if it does not
// return (a shutdown that waits for the call it is inside of never does).
template <typename Call>
void ReturnsWithin(std::chrono::seconds limit, Call call) {
    std::promise<void> returned;
    std::thread watchdog([&returned, limit] {
        if (returned.get_future().wait_for(limit) != std::future_status::ready) {
            std::fprintf(stderr, "a synchronous call whose host function shut the library down never returned\n");
            std::abort();
        }
    });
    call();
    returned.set_value();
    watchdog.join();
}

// Inside a body or progress function of a synchronous call zopHttpShutdown
// does nothing (it would wait for that very call): the call goes on and
// returns its answer, and the library stays started. Other exports work
// there.
TEST(Shutdown, DoesNothingInsideABodyOrProgressFunctionOfASynchronousCall) {
    struct Case {
        const char* what;
        int option;
        bool alsoTransfer;
    };
    const Case cases[] = {
        {"a body function", ZOPOPT_BODY_FUNCTION, false},
        {"a progress function (its reports and end call)", ZOPOPT_PROGRESS_FUNCTION, false},
        {"a body function that also transfers", ZOPOPT_BODY_FUNCTION, true},
        {"a progress function that also transfers", ZOPOPT_PROGRESS_FUNCTION, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zopHttpStartup();
        callbacks = 0;
        Inside inside;
        inside.alsoTransfer = c.alsoTransfer;
        OptionsHandle options = zopCreateOptions();
        ZopFunction function = c.option == ZOPOPT_BODY_FUNCTION ? reinterpret_cast<ZopFunction>(&ShutDownInBody)
                                                                : reinterpret_cast<ZopFunction>(&ShutDownInProgress);
        ASSERT_EQ(1, zopOptionsSetFunction(options, c.option, function, &inside));
        ResponseHandle response = nullptr;
        // A body that takes a while, so the progress function reports
        // during the transfer as well as at its end.
        ReturnsWithin(60s, [&] {
            response = zopSyncRequestWith(options, "GET", testsupport::HttpUrl("/drip/20/15").c_str(), nullptr,
                                          nullptr, 0);
        });
        zopDeleteOptions(options);
        EXPECT_EQ(0, zopGetHttpError(response));
        EXPECT_EQ(200, zopGetHttpCode(response));
        EXPECT_EQ(20u, zopGetHttpBodyLen(response)) << "the whole body, kept or taken";
        zopFreeHttp(response);
        EXPECT_GT(inside.calls, 0);
        EXPECT_EQ(inside.calls, inside.shutdowns);
        if (c.alsoTransfer) {
            EXPECT_EQ(201, inside.nested);
            EXPECT_NE(0u, inside.queued) << "an asynchronous call was refused: the library was shut down";
        }
        // Still started: completions are delivered.
        ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
        ASSERT_TRUE(testsupport::PumpUntil([&] { return callbacks == (c.alsoTransfer ? 2 : 1); }));
        EXPECT_NE(nullptr, Http::Base::AsyncServiceBase::GetHookHandle());
        zopHttpShutdown();
    }
}

// A progress report of an asynchronous transfer runs on the start-up thread
// in its message retrieval, outside any delivery of completions: there
// zopHttpShutdown shuts the library down as from anywhere else, the
// transfer abandoned, its completion never run, no further report; the
// library starts again afterwards. Its end call, which comes with the
// completion (a transfer that moved no byte has no other call), is part of
// that delivery: there it does nothing.
TEST(Shutdown, InsideAProgressFunctionOfAnAsynchronousTransferShutsTheLibraryDownButInItsEndCall) {
    struct Case {
        const char* what;
        bool download;
        const char* path;
        bool shutsDown;
    };
    const Case cases[] = {
        {"a request's report", false, "/drip/100/30", true},
        {"a download's report", true, "/drip/100/30", true},
        {"a request's end call", false, "/status/204", false},
        {"a download's end call", true, "/status/204", false},
    };
    const std::string file = "zop-shutdown-progress-" + testsupport::UniqueToken() + ".bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zopHttpStartup();
        Inside inside;
        OptionsHandle options = zopCreateOptions();
        ASSERT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION,
                                           reinterpret_cast<ZopFunction>(&ShutDownInProgress), &inside));
        const std::string url = testsupport::HttpUrl(c.path);
        const uint32_t id = c.download ? zopAsyncDownloadWith(options, url.c_str(), nullptr, file.c_str(),
                                                              &RecordCompletion, &inside)
                                       : zopAsyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0,
                                                             &RecordCompletion, &inside);
        zopDeleteOptions(options);
        ASSERT_NE(0u, id);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return inside.shutdowns > 0; }, 60s));
        if (c.shutsDown) {
            EXPECT_EQ(nullptr, Http::Base::AsyncServiceBase::GetHookHandle());
            EXPECT_EQ(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr))
                << "still started";
            testsupport::PumpFor(200ms);
            EXPECT_FALSE(inside.completed) << "the completion of an abandoned transfer ran";
            EXPECT_EQ(1, inside.calls) << "a report after the shutdown";
        } else {
            ASSERT_TRUE(testsupport::PumpUntil([&] { return inside.completed; }));
            EXPECT_EQ(1, inside.calls);
            EXPECT_EQ(204, zopGetHttpCode(inside.response));
            zopFreeHttp(inside.response);
            EXPECT_NE(nullptr, Http::Base::AsyncServiceBase::GetHookHandle()) << "shut down inside a delivery";
        }
        zopHttpShutdown();
        // And started again, it works as before.
        zopHttpStartup();
        callbacks = 0;
        ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, nullptr));
        EXPECT_TRUE(testsupport::PumpUntil([] { return callbacks == 1; }));
        zopHttpShutdown();
    }
    std::remove(file.c_str());
}

}  // namespace
