// The asynchronous exports as a host calls them, with the start-up thread
// being the gtest main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "curlstream/HttpForm.h"
#include "platform/Faults.h"

#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace {

using namespace std::chrono_literals;

struct Seen {
    int status;
    std::string body;
    void* userData;
    std::uint32_t thread;
};
std::vector<Seen> seen;

void ZOPHTTP_CALL Collect(ResponseHandle response, void* userData) {
    const char* body = zopGetHttpBody(response);
    seen.push_back(Seen{zopGetHttpCode(response), body ? std::string(body, zopGetHttpBodyLen(response)) : "",
                        userData, platform::CurrentThreadId()});
    zopFreeHttp(response);
}

// Declared first: gtest runs a suite's tests in order, and this one needs a
// library that has not been started.
TEST(AsyncExports, RefusedBeforeStartup) {
    EXPECT_EQ(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Collect, nullptr));
    const char data[] = "x";
    EXPECT_EQ(0u, zopAsyncPost(testsupport::HttpUrl("/echo").c_str(), nullptr, data, 1, &Collect, nullptr));
    zopAsyncCancel(1);  // nothing happens
}

TEST(AsyncExports, IdentifiersAndRefusals) {
    zopHttpStartup();
    zopHttpStartup();  // changes nothing
    seen.clear();
    std::string url = testsupport::HttpUrl("/status/200");
    const char data[] = "x";
    EXPECT_EQ(1u, zopAsyncGet(url.c_str(), nullptr, &Collect, nullptr));
    EXPECT_EQ(2u, zopAsyncGet(url.c_str(), "X-A: b", &Collect, nullptr));
    EXPECT_EQ(0u, zopAsyncGet(nullptr, nullptr, &Collect, nullptr));
    EXPECT_EQ(0u, zopAsyncGet(url.c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, zopAsyncPost(nullptr, nullptr, data, 1, &Collect, nullptr));
    EXPECT_EQ(0u, zopAsyncPost(url.c_str(), nullptr, nullptr, 1, &Collect, nullptr));
    EXPECT_EQ(0u, zopAsyncPost(url.c_str(), nullptr, data, 0, &Collect, nullptr));
    EXPECT_EQ(0u, zopAsyncPost(url.c_str(), nullptr, data, 1, nullptr, nullptr));
    EXPECT_EQ(3u, zopAsyncPost(url.c_str(), nullptr, data, 1, &Collect, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return seen.size() == 3; }));
    for (const Seen& s : seen) {
        EXPECT_EQ(200, s.status);
        EXPECT_EQ(platform::CurrentThreadId(), s.thread);
    }
}

TEST(AsyncExports, PostSendsTheBytesAsTheyWereAtTheCall) {
    zopHttpStartup();
    seen.clear();
    std::string token = testsupport::UniqueToken();
    auto* bytes = new std::string(5000, '\0');
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>(i % 253);
    const std::string expected = *bytes;
    int marker = 0;
    RequestId id = zopAsyncPost(testsupport::HttpUrl("/echo/" + token).c_str(), "X-Async: 1", bytes->data(),
                                static_cast<uint32_t>(bytes->size()), &Collect, &marker);
    bytes->assign(5000, 'Z');
    delete bytes;
    ASSERT_NE(0u, id);
    ASSERT_TRUE(testsupport::PumpUntil([] { return seen.size() == 1; }));
    EXPECT_EQ(&marker, seen[0].userData);
    std::string raw = testsupport::FetchLog(token);
    ASSERT_EQ(0u, raw.rfind("POST ", 0));
    EXPECT_NE(std::string::npos, raw.find("\r\nContent-Length: 5000\r\n"));
    EXPECT_NE(std::string::npos, raw.find("\r\nX-Async: 1\r\n"));
    EXPECT_EQ(expected, raw.substr(raw.find("\r\n\r\n") + 4));
}

TEST(AsyncExports, CancelledRequestsNeverCallBack) {
    zopHttpStartup();
    seen.clear();
    std::string token = testsupport::UniqueToken();
    int slow = 1, queued = 2, kept = 3;
    RequestId running = zopAsyncGet(testsupport::HttpUrl("/slow/20000/" + token).c_str(), nullptr, &Collect, &slow);
    RequestId waiting = zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Collect, &queued);
    zopAsyncGet(testsupport::HttpUrl("/status/204").c_str(), nullptr, &Collect, &kept);
    while (testsupport::FetchCount(token) == 0) testsupport::PumpFor(5ms);
    zopAsyncCancel(waiting);
    zopAsyncCancel(running);
    zopAsyncCancel(987654);  // never issued: no effect
    ASSERT_TRUE(testsupport::PumpUntil([] { return seen.size() == 1; }, 15s));
    testsupport::PumpFor(200ms);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(&kept, seen[0].userData);
    EXPECT_EQ(204, seen[0].status);
}

TEST(AsyncExports, RunningOutOfMemoryWhileQueueingKeepsNothing) {
    zopHttpStartup();
    seen.clear();
    const std::string url = testsupport::HttpUrl("/status/200");
    const char data[] = "bytes";
    // The body (the post's copy, or the lease on a borrowed form) is made
    // first; the record's copy of the URL is what fails.
    platform::InjectFault(platform::FaultPoint::Allocation, 2, 1);
    EXPECT_EQ(0u, zopAsyncPost(url.c_str(), nullptr, data, sizeof data, &Collect, nullptr));
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "a", "b");
    platform::InjectFault(platform::FaultPoint::Allocation, 2, 1);
    EXPECT_EQ(0u, zopAsyncPostForm(url.c_str(), nullptr, form, &Collect, nullptr, 0));
    platform::ClearFaults();
    EXPECT_EQ(0, reinterpret_cast<Http::Base::HttpForm*>(form)->LeasesForTesting())
        << "a refused post still holds the host's form";
    zopDeleteForm(form);  // deleted now; a leak of the post's copy shows under ASan
    EXPECT_NE(0u, zopAsyncGet(url.c_str(), nullptr, &Collect, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return seen.size() == 1; }));
}

// The worker's side of a request that cannot be made whole: as for the
// synchronous calls, nothing is sent, and the host receives a failure.
// Queueing makes the record and copies the URL and the host's lines
// (allocations 1 to 3); the worker makes the response (4: without it the
// host receives none), copies the host's line (5), makes the header sink (6)
// and the body sink (7).
TEST(AsyncExports, ARequestThatCannotBePreparedIsNotSent) {
    zopHttpStartup();
    seen.clear();
    const std::string token = testsupport::UniqueToken();
    const std::string url = testsupport::HttpUrl("/echo/" + token);
    for (int skip : {3, 4, 5, 6}) {
        const std::size_t before = seen.size();
        platform::InjectFault(platform::FaultPoint::Allocation, skip, 1);
        ASSERT_NE(0u, zopAsyncGet(url.c_str(), "X-A: b", &Collect, nullptr));
        ASSERT_TRUE(testsupport::PumpUntil([before] { return seen.size() == before + 1; }));
        platform::ClearFaults();
        EXPECT_EQ(0, seen.back().status) << "allocation " << skip + 1;
    }
    EXPECT_EQ(0, testsupport::FetchCount(token));
}

// Start-up and the asynchronous calls with each of their allocations failing
// in turn: a request or download is refused, or it is delivered. (A request
// service without its worker or its semaphore, and a download without its
// thread, used to accept work that was never delivered.)
TEST(AsyncExports, RunningOutOfMemoryAtStartupOrQueueingLosesNoAcceptedWork) {
    const std::string url = testsupport::HttpUrl("/status/200");
    const std::string file = "zop-async-oom-" + testsupport::UniqueToken() + ".bin";
    for (int skip = 0; skip < 16; ++skip) {
        zopHttpShutdown();
        seen.clear();
        platform::InjectFault(platform::FaultPoint::Allocation, skip, 1);
        zopHttpStartup();
        const RequestId request = zopAsyncGet(url.c_str(), nullptr, &Collect, nullptr);
        const DownloadId download = zopAsyncDownload(url.c_str(), nullptr, file.c_str(), &Collect, nullptr);
        platform::ClearFaults();
        const std::size_t accepted = (request != 0 ? 1 : 0) + (download != 0 ? 1 : 0);
        EXPECT_TRUE(testsupport::PumpUntil([accepted] { return seen.size() == accepted; }, 10s))
            << "allocation " << skip + 1 << ": " << accepted << " accepted, " << seen.size() << " delivered";
    }
    zopHttpShutdown();
    platform::RemoveFile(file.c_str());
}

// Four host threads start requests and cancel a third of them at random
// moments (queued, running, finished); the start-up thread pumps. Every
// request not cancelled is delivered exactly once, and none whose
// cancellation had returned ever is.
struct Tracked {
    std::atomic<int> deliveries{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> deliveredAfterCancel{false};
};

void ZOPHTTP_CALL Track(ResponseHandle response, void* userData) {
    auto* tracked = static_cast<Tracked*>(userData);
    if (tracked->cancelled.load()) tracked->deliveredAfterCancel = true;
    tracked->deliveries.fetch_add(1);
    zopFreeHttp(response);
}

TEST(AsyncStress, StartsAndCancelsFromFourThreads) {
    zopHttpStartup();
    constexpr int kThreads = 4, kPerThread = 1250;
    std::vector<std::unique_ptr<Tracked>> tracked(kThreads * kPerThread);
    for (auto& t : tracked) t.reset(new Tracked);
    const std::string url = testsupport::HttpUrl("/status/204");
    std::atomic<int> threadsDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234u + t);
            std::vector<std::pair<RequestId, Tracked*>> mine;
            for (int i = 0; i < kPerThread; ++i) {
                Tracked* entry = tracked[t * kPerThread + i].get();
                RequestId id = zopAsyncGet(url.c_str(), nullptr, &Track, entry);
                if (id == 0) {
                    ADD_FAILURE() << "a request was refused";
                    entry->cancelled = true;  // never delivered; not counted as missing
                    continue;
                }
                mine.emplace_back(id, entry);
                if (random() % 3 != 0) continue;
                // Cancel this one or one started a little earlier (queued,
                // running or finished by now).
                auto& victim = mine[mine.size() - 1 - random() % std::min<std::size_t>(mine.size(), 8)];
                if (victim.second->cancelled.load()) continue;
                zopAsyncCancel(victim.first);
                victim.second->cancelled = true;
            }
            threadsDone.fetch_add(1);
        });
    }
    ASSERT_TRUE(testsupport::PumpUntil([&] { return threadsDone.load() == kThreads; }, 600s));
    for (std::thread& thread : threads) thread.join();
    // Requests run in start order: once this one is delivered, every earlier
    // one has been delivered or destroyed.
    Tracked last;
    ASSERT_NE(0u, zopAsyncGet(url.c_str(), nullptr, &Track, &last));
    ASSERT_TRUE(testsupport::PumpUntil([&] { return last.deliveries.load() == 1; }, 600s));
    testsupport::PumpFor(std::chrono::milliseconds(100));

    int cancelled = 0, delivered = 0;
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        const Tracked& t = *tracked[i];
        ASSERT_FALSE(t.deliveredAfterCancel.load()) << "request " << i << " was delivered after its cancellation";
        if (t.cancelled.load()) {
            ++cancelled;
            EXPECT_LE(t.deliveries.load(), 1) << "request " << i;
        } else {
            ASSERT_EQ(1, t.deliveries.load()) << "request " << i << " was not delivered exactly once";
        }
        delivered += t.deliveries.load();
    }
    EXPECT_GT(cancelled, 1000);
    EXPECT_GE(delivered, static_cast<int>(tracked.size()) - cancelled);
}

#if !defined(_WIN32)
TEST(AsyncExports, LinuxHostWaitsOnTheCompletionDescriptor) {
    zopHttpStartup();
    seen.clear();
    int fd = zopMessageFd();
    ASSERT_GE(fd, 0);
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/bytes/64").c_str(), nullptr, &Collect, nullptr));
    // The host's own loop: poll, then drain the queue with the exported peek.
    for (int round = 0; round < 100 && seen.empty(); ++round) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 30000) != 1) break;
        ZopMessage message;
        while (zopPeekMessage(&message, 1)) {
        }
    }
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(64u, seen[0].body.size());
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&entry, 1, 0)) << "the drained queue still reads as ready";
}
#endif

}  // namespace
