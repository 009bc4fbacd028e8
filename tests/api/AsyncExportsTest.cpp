// The asynchronous exports as a host calls them, with the start-up thread
// being the gtest main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/Library.h"
#include "curlstream/HttpForm.h"
#include "http/base/Handles.h"
#include "platform/Faults.h"
#include "service/DataService.h"

#include "support/Pump.h"
#include "support/TestFiles.h"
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
    int error;
    std::string errorText;
};
std::vector<Seen> seen;

void ZOPHTTP_CALL Collect(ResponseHandle response, void* userData) {
    const char* body = zopGetHttpBody(response);
    const char* errorText = zopGetHttpErrorText(response);
    seen.push_back(Seen{zopGetHttpCode(response), body ? std::string(body, zopGetHttpBodyLen(response)) : "",
                        userData, platform::CurrentThreadId(), zopGetHttpError(response),
                        errorText != nullptr ? errorText : "<null>"});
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

// A host's own message loop, ended by a completion function that posts the
// quit message: the loop's retrieval (zopGetMessage on POSIX, GetMessage on
// Windows) delivers the completions, and returns 0 for the quit message,
// which comes after both.
void ZOPHTTP_CALL CollectAndQuitAfterTwo(ResponseHandle response, void* userData) {
    Collect(response, userData);
    if (seen.size() == 2) zopPostQuitMessage(42);
}

TEST(AsyncExports, ACompletionEndsTheHostsMessageLoopWithTheQuitMessage) {
    zopHttpStartup();
    seen.clear();
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &CollectAndQuitAfterTwo, nullptr));
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/201").c_str(), nullptr, &CollectAndQuitAfterTwo, nullptr));
    int result;
    std::uintptr_t exitCode = 0;
    std::uint32_t last = 0;
    do {
#if defined(_WIN32)
        platform::Message message{};
        result = platform::GetThreadMessage(&message);
        last = message.message;
        exitCode = message.wParam;
#else
        ZopMessage message{};
        result = zopGetMessage(&message);
        last = message.message;
        exitCode = message.wParam;
#endif
    } while (result > 0);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0x0012u, last);
    EXPECT_EQ(42u, exitCode);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(200, seen[0].status);
    EXPECT_EQ(201, seen[1].status);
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

// A finished request is delivered while the one after it still runs, also
// when it failed at once (connection refused) and when it was the last.
TEST(AsyncExports, EachCompletionArrivesWhileTheNextRequestRuns) {
    zopHttpStartup();
    seen.clear();
    std::string token = testsupport::UniqueToken();
    int fast = 1, refused = 2, slow = 3, last = 4;
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/bytes/10").c_str(), nullptr, &Collect, &fast));
    ASSERT_NE(0u, zopAsyncGet(testsupport::DeadUrl("/").c_str(), nullptr, &Collect, &refused));
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/slow/20000/" + token).c_str(), nullptr, &Collect, &slow));
    ASSERT_TRUE(testsupport::PumpUntil([] { return seen.size() == 2; }, 15s))
        << "the earlier completions waited for the slow request";
    EXPECT_EQ(&fast, seen[0].userData);
    EXPECT_EQ(&refused, seen[1].userData);
    EXPECT_EQ(0, seen[1].status);
    EXPECT_TRUE(testsupport::PumpUntil([&] { return testsupport::FetchCount(token) == 1; }, 10s))
        << "the slow request runs meanwhile";
    EXPECT_EQ(2u, seen.size());
    zopHttpShutdown();  // abandons the slow one
    zopHttpStartup();
    seen.clear();
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/bytes/10").c_str(), nullptr, &Collect, &last));
    ASSERT_TRUE(testsupport::PumpUntil([] { return seen.size() == 1; }, 15s)) << "the last request was not announced";
    EXPECT_EQ(&last, seen[0].userData);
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
    EXPECT_EQ(0, Http::Base::ToForm(form)->LeasesForTesting())
        << "a refused post still holds the host's form";
    zopDeleteForm(form);  // deleted now; a leak of the post's copy shows under ASan
    EXPECT_NE(0u, zopAsyncGet(url.c_str(), nullptr, &Collect, nullptr));
    ASSERT_TRUE(testsupport::PumpUntil([] { return seen.size() == 1; }));
}

// ---- floods ----

std::size_t FinishedRequests() {
    Api::ExportUse use(Api::ExportUse::Asynchronous);
    return use.RequestService() != nullptr ? use.RequestService()->FinishedCountForTesting() : 0;
}

struct Numbered {
    int index;
    std::vector<int>* order;
    bool answered = false;
};

void ZOPHTTP_CALL NoteOrder(ResponseHandle response, void* userData) {
    auto* numbered = static_cast<Numbered*>(userData);
    numbered->answered = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 204;
    numbered->order->push_back(numbered->index);
    zopFreeHttp(response);
}

// Twelve thousand completions wait for a host that does not pump, its
// message queue full of messages of its own (10,000 on Windows and in the
// POSIX platform layer; Wine sets no limit), so the service's message
// cannot be posted at first; the worker posts again until one goes out, and
// since one message delivers all that has finished, each still arrives, once
// and in order, as soon as the host pumps; the host's own messages, too.
TEST(AsyncStress, TwelveThousandCompletionsWaitForAHostThatDoesNotPump) {
    zopHttpStartup();
    // Work left by a failed assertion must not call back into this frame.
    struct ShutdownAtEnd {
        ~ShutdownAtEnd() { zopHttpShutdown(); }
    } shutdownAtEnd;
    constexpr std::uint32_t kOwnMessage = 0x8000 + 77;
    int ownMessages = 0;
    while (ownMessages < 11000 && platform::PostToThread(platform::CurrentThreadId(), kOwnMessage, 0, 0))
        ++ownMessages;
    constexpr int kCount = 12000;
    std::vector<int> order;
    order.reserve(kCount);
    std::vector<Numbered> entries;
    entries.reserve(kCount);
    const std::string url = testsupport::HttpUrl("/status/204");
    for (int i = 0; i < kCount; ++i) {
        entries.push_back(Numbered{i, &order});
        ASSERT_NE(0u, zopAsyncGet(url.c_str(), nullptr, &NoteOrder, &entries.back()));
    }
    // Not pumping: only the library's own count says when all have finished.
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (FinishedRequests() < static_cast<std::size_t>(kCount)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << FinishedRequests() << " finished";
        platform::SleepMilliseconds(10);
    }
    EXPECT_TRUE(order.empty()) << "delivered without a pump";
    const bool full = ownMessages < 11000;
#if !defined(_WIN32)
    EXPECT_TRUE(full) << "the queue never reached its limit: the flood proves nothing about it";
#endif
    std::printf("[ flood    ] %d finished before the first pump; the message queue %s\n", kCount,
                full ? "was full" : "still took messages");
    int ownSeen = 0;
    platform::Message message{};
    while (ownSeen < ownMessages && platform::GetThreadMessage(&message) > 0)
        if (message.message == kOwnMessage) ++ownSeen;
    EXPECT_EQ(ownMessages, ownSeen);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return order.size() >= static_cast<std::size_t>(kCount); }, 300s));
    testsupport::PumpFor(100ms);
    ASSERT_EQ(static_cast<std::size_t>(kCount), order.size()) << "delivered more than once";
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(i, order[i]) << "out of order";
        ASSERT_TRUE(entries[i].answered) << "request " << i << " was not answered 204";
    }
}

// Four host threads start requests, with downloads among them, and cancel a
// third of them at random moments (queued, running, finished); the start-up
// thread pumps. Every request and download not cancelled is delivered
// exactly once with its own answer, and none whose cancellation had returned
// before its delivery began ever is.
//
// The host threads keep at most kOpen requests and downloads open (started,
// neither delivered nor cancelled), so the queue stays short and a
// cancellation meets work in every state, not only queued work.
//
// The start-up thread pumps in bursts (a few messages, each delivering all
// that has finished) with short pauses between them, and says when it is
// inside one, since completions run only there. A cancellation that returns
// during a pause meets no delivery under way, so its work must never be
// delivered; one that returns during a burst may have met its own work's
// delivery already begun, which then runs.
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
        // Without its response (allocation 4) the host receives null, which
        // reads as a null handle; otherwise the response says why.
        if (skip == 3) {
            EXPECT_EQ(-1, seen.back().error);
            EXPECT_EQ("<null>", seen.back().errorText);
        } else {
            EXPECT_EQ(ZOPHTTP_ERROR_NOT_COMPLETED, seen.back().error) << "allocation " << skip + 1;
            EXPECT_EQ("the transfer did not complete", seen.back().errorText) << "allocation " << skip + 1;
        }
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
    bool download = false;
    std::string expected;  // a request's echo starts with its request line; a download's file
    std::string path;      // a download's file
    std::atomic<int> deliveries{0};
    std::atomic<bool> strict{false};  // cancelled during a pause; set before cancelled
    std::atomic<bool> cancelled{false};
    std::atomic<bool> deliveredAfterCancel{false};
    std::atomic<bool> correct{false};
    std::atomic<bool> settled{false};  // delivered or cancelled: no longer open
    std::atomic<std::uint32_t> id{0};  // a request's identifier
    std::atomic<int> deliveredAs{-1};  // the position among every delivery
};

constexpr int kOpen = 64;
std::atomic<int> openWork{0};
std::atomic<int> deliveriesSoFar{0};
std::atomic<bool> pumping{false};

void Settle(Tracked* tracked) {
    if (!tracked->settled.exchange(true)) openWork.fetch_sub(1);
}

template <typename Predicate>
bool PumpInBursts(Predicate predicate, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::Message message;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pumping = true;
        for (int i = 0; i < 32 && platform::PeekThreadMessage(&message, true); ++i) {
        }
        pumping = false;
        platform::SleepMilliseconds(3);
    }
    return true;
}

std::string ReadWholeFile(const std::string& path) {
    return testsupport::ReadFileBytes(path).value_or("<no file>");
}

std::string PatternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

void ZOPHTTP_CALL Track(ResponseHandle response, void* userData) {
    auto* tracked = static_cast<Tracked*>(userData);
    if (tracked->cancelled.load() && tracked->strict.load()) tracked->deliveredAfterCancel = true;
    bool correct = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 200;
    if (tracked->download) {
        correct = correct && ReadWholeFile(tracked->path) == tracked->expected;
    } else {
        const char* body = zopGetHttpBody(response);
        correct = correct && body != nullptr &&
                  std::string(body, zopGetHttpBodyLen(response)).rfind(tracked->expected, 0) == 0;
    }
    tracked->correct = correct;
    tracked->deliveredAs = deliveriesSoFar.fetch_add(1);
    tracked->deliveries.fetch_add(1);
    zopFreeHttp(response);
    Settle(tracked);
}

// With `inFlight` requests in flight at once (at most perHost to the one test server).
void StartsAndCancelsFromFourThreads(std::uint32_t inFlight, std::uint32_t perHost) {
    zopHttpStartup();
    // Also after a failed assertion: the next test meets the defaults.
    struct ShutdownAtEnd {
        ~ShutdownAtEnd() { zopHttpShutdown(); }
    } shutdownAtEnd;
    ASSERT_EQ(1, zopHttpSetConcurrency(inFlight, perHost));
    openWork = 0;
    constexpr int kThreads = 4, kPerThread = 5000;
    std::vector<std::unique_ptr<Tracked>> tracked(static_cast<std::size_t>(kThreads) * kPerThread);
    const std::string token = testsupport::UniqueToken();
    const std::string directory = "zop-stress-" + token;
    std::filesystem::create_directory(directory);
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        tracked[i].reset(new Tracked);
        // One in ten is a download of its own size into its own file.
        if (i % 10 == 5) {
            tracked[i]->download = true;
            tracked[i]->expected = PatternBytes(1 + (i * 37) % 4000);
            tracked[i]->path = directory + "/stress-" + token + "-" + std::to_string(i) + ".bin";
        } else {
            tracked[i]->expected = "GET /echo/" + token + "/" + std::to_string(i) + " HTTP/1.1\r\n";
        }
    }
    std::atomic<int> threadsDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234u + t);
            std::vector<std::pair<std::uint32_t, Tracked*>> mine;
            for (int i = 0; i < kPerThread; ++i) {
                const std::size_t index = static_cast<std::size_t>(t) * kPerThread + i;
                Tracked* entry = tracked[index].get();
                const auto deadline = std::chrono::steady_clock::now() + 120s;
                while (openWork.load() >= kOpen) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ADD_FAILURE() << "open work is not delivered";
                        break;
                    }
                    platform::SleepMilliseconds(1);
                }
                openWork.fetch_add(1);
                std::uint32_t id;
                if (entry->download) {
                    const std::string url = testsupport::HttpUrl("/bytes/" + std::to_string(entry->expected.size()));
                    id = zopAsyncDownload(url.c_str(), nullptr, entry->path.c_str(), &Track, entry);
                } else {
                    const std::string url = testsupport::HttpUrl("/echo/" + token + "/" + std::to_string(index));
                    id = zopAsyncGet(url.c_str(), nullptr, &Track, entry);
                }
                if (id == 0) {
                    ADD_FAILURE() << "refused: " << index;
                    entry->cancelled = true;  // never delivered; not counted as missing
                    Settle(entry);
                    continue;
                }
                entry->id = id;
                mine.emplace_back(id, entry);
                if (random() % 3 != 0) continue;
                // Cancel this one or one started a little earlier (queued,
                // running or finished by now).
                auto& victim = mine[mine.size() - 1 - random() % std::min<std::size_t>(mine.size(), 8)];
                if (victim.second->cancelled.load()) continue;
                if (victim.second->download)
                    zopAsyncCancelDownload(victim.first);
                else
                    zopAsyncCancel(victim.first);
                victim.second->strict = !pumping.load();
                victim.second->cancelled = true;
                Settle(victim.second);
            }
            threadsDone.fetch_add(1);
        });
    }
    ASSERT_TRUE(PumpInBursts([&] { return threadsDone.load() == kThreads; }, 600s));
    for (std::thread& thread : threads) thread.join();
    // Requests run in start order: once this one is delivered, every earlier
    // one has been delivered or destroyed. Downloads each run on a thread of
    // their own: every one not cancelled is waited for.
    Tracked last;
    last.expected = "GET /echo/" + token + "/last HTTP/1.1\r\n";
    openWork.fetch_add(1);
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/echo/" + token + "/last").c_str(), nullptr, &Track, &last));
    ASSERT_TRUE(PumpInBursts(
        [&] {
            if (last.deliveries.load() == 0) return false;
            for (const auto& t : tracked)
                if (t->download && !t->cancelled.load() && t->deliveries.load() == 0) return false;
            return true;
        },
        600s));
    testsupport::PumpFor(100ms);

    int cancelled = 0, strict = 0, cancelledDownloads = 0, delivered = 0, downloads = 0;
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        const Tracked& t = *tracked[i];
        const char* kind = t.download ? "download " : "request ";
        ASSERT_FALSE(t.deliveredAfterCancel.load()) << kind << i << " was delivered after its cancellation";
        if (t.cancelled.load()) {
            ++cancelled;
            if (t.strict.load()) ++strict;
            if (t.download) ++cancelledDownloads;
            EXPECT_LE(t.deliveries.load(), 1) << kind << i;
        } else {
            ASSERT_EQ(1, t.deliveries.load()) << kind << i << " was not delivered exactly once";
            EXPECT_TRUE(t.correct.load()) << kind << i << " was delivered with another answer or file";
            if (t.download) ++downloads;
        }
        delivered += t.deliveries.load();
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    const int total = static_cast<int>(tracked.size());
    EXPECT_GT(cancelled, total / 5);
    // How many land in a pause depends on the scheduling (about a fifth under
    // Wine, a third natively); a tenth still shows the rule many times over.
    EXPECT_GT(strict, cancelled / 10) << "too few cancellations during pauses to show anything";
    EXPECT_GT(cancelledDownloads, total / 100);
    EXPECT_GE(delivered, total - cancelled);
    // Requests are delivered in the order they were queued, also when they
    // ran side by side and some between them were cancelled.
    std::vector<const Tracked*> requests;
    for (const auto& t : tracked)
        if (!t->download && t->deliveries.load() == 1) requests.push_back(t.get());
    std::sort(requests.begin(), requests.end(),
              [](const Tracked* a, const Tracked* b) { return a->id.load() < b->id.load(); });
    for (std::size_t i = 1; i < requests.size(); ++i)
        ASSERT_LT(requests[i - 1]->deliveredAs.load(), requests[i]->deliveredAs.load())
            << "request " << requests[i]->id.load() << " was delivered before request " << requests[i - 1]->id.load();
    std::printf("[ flood    ] %d x %d, %u in flight: %d cancelled (%d during pauses, %d downloads), %d delivered "
                "(%d downloads not cancelled)\n",
                kThreads, kPerThread, inFlight, cancelled, strict, cancelledDownloads, delivered, downloads);
}

TEST(AsyncStress, StartsAndCancelsFromFourThreads) { StartsAndCancelsFromFourThreads(1, 1); }

TEST(AsyncStressInFlight, StartsAndCancelsFromFourThreadsEightAtOnce) { StartsAndCancelsFromFourThreads(8, 8); }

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

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Takes every message of the calling thread's queue (completions run).
void DrainOwnQueue() {
    while (zopPeekMessage(nullptr, 1)) {
    }
}

// zopPeekMessage with remove 0 delivers a library message's completions and
// leaves the message; a null message pointer is not written, with or
// without removal. The completion message is as the docs give it.
TEST(AsyncExports, PeekingWithoutRemovingLeavesTheMessageAndANullPointerIsNotWritten) {
    zopHttpStartup();
    seen.clear();
    DrainOwnQueue();
    EXPECT_EQ(0, zopPeekMessage(nullptr, 0)) << "an empty queue";
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Collect, nullptr));
    ASSERT_EQ(1, zopWaitMessage(30000));
    EXPECT_TRUE(seen.empty()) << "the wait delivered";

    EXPECT_EQ(1, zopPeekMessage(nullptr, 0));
    EXPECT_EQ(1u, seen.size()) << "a look delivers the completions";
    ZopMessage message;
    std::memset(&message, 0xab, sizeof message);
    ASSERT_EQ(1, zopPeekMessage(&message, 0)) << "a look took the message";
    EXPECT_EQ(nullptr, message.window);
    EXPECT_EQ(45006u, message.message);
    EXPECT_NE(0u, message.wParam);
    EXPECT_EQ(45006, message.lParam);
    EXPECT_EQ(1, zopWaitMessage(0)) << "a look took the message";
    EXPECT_EQ(1u, seen.size()) << "a second look delivered again";

    EXPECT_EQ(1, zopPeekMessage(nullptr, 1)) << "taken without a message to write to";
    EXPECT_EQ(0, zopPeekMessage(&message, 0));
    EXPECT_EQ(0, zopWaitMessage(0));
    EXPECT_EQ(1u, seen.size());
}

// zopWaitMessage: 1 when a message waits now or arrives within the limit
// (0 only looks; 0xFFFFFFFF has none), 0 otherwise, no earlier than the
// limit; it takes no message and delivers nothing.
TEST(AsyncExports, WaitMessageTakesAndDeliversNothing) {
    zopHttpStartup();
    seen.clear();
    DrainOwnQueue();
    EXPECT_EQ(0, zopWaitMessage(0));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, zopWaitMessage(100));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms) << "the wait ended before its limit";

    // Waits without a limit are guarded: after a minute a message of the
    // guard's own ends one that never ended, so the test fails instead of
    // hanging.
    struct Guard {
        std::atomic<bool> ended{false}, posted{false};
        std::thread thread;
        ~Guard() {
            ended = true;
            thread.join();
        }
    } guard;
    const std::uint32_t self = platform::CurrentThreadId();
    guard.thread = std::thread([&guard, self] {
        for (int i = 0; i < 6000 && !guard.ended.load(); ++i) std::this_thread::sleep_for(10ms);
        if (!guard.ended.load()) guard.posted = platform::PostToThread(self, 0x8000 + 99, 0, 0);
    });

    // No limit: ends when the completion message arrives (the server answers
    // after 200 ms).
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/slow/200").c_str(), nullptr, &Collect, nullptr));
    EXPECT_EQ(1, zopWaitMessage(0xFFFFFFFFu));
    ASSERT_FALSE(guard.posted.load()) << "the completion message did not end the wait";
    EXPECT_TRUE(seen.empty()) << "the wait delivered";
    EXPECT_EQ(1, zopWaitMessage(0xFFFFFFFFu)) << "a message that waits ends the wait at once";
    EXPECT_EQ(1, zopWaitMessage(0));
    EXPECT_TRUE(seen.empty());
    ZopMessage message{};
    ASSERT_EQ(1, zopPeekMessage(&message, 1));
    EXPECT_EQ(45006u, message.message) << "the wait took the message";
    EXPECT_EQ(1u, seen.size());
    EXPECT_EQ(0, zopWaitMessage(0));

    // The quit message counts as waiting, and stays until taken.
    zopPostQuitMessage(3);
    EXPECT_EQ(1, zopWaitMessage(0));
    EXPECT_EQ(1, zopWaitMessage(0xFFFFFFFFu));
    ASSERT_EQ(0, zopGetMessage(&message));
    EXPECT_EQ(0x0012u, message.message);
    EXPECT_EQ(3u, message.wParam);
    EXPECT_EQ(0, zopWaitMessage(0));
    EXPECT_FALSE(guard.posted.load()) << "a wait did not end for a waiting message";
}

// Each thread's zopMessageFd is its own, the same at every call, and
// readable only while that thread's queue holds messages: the quit message
// another thread posts to itself, or a completion on the start-up thread,
// make no other thread's descriptor readable.
TEST(AsyncExports, EachThreadHasADescriptorOfItsOwn) {
    zopHttpStartup();
    seen.clear();
    DrainOwnQueue();
    const int own = zopMessageFd();
    ASSERT_GE(own, 0);
    EXPECT_EQ(own, zopMessageFd());

    // A thread that makes its descriptor, posts the quit message to itself
    // when asked, and takes it when asked.
    struct Side {
        std::atomic<int> fd{-1}, again{-1}, got{-2};
        std::atomic<int> step{0};  // 1: post the quit message, 2: take it, 3: end
        std::atomic<int> done{0};  // the last step done
        std::thread thread;
    };
    auto await = [](const std::atomic<int>& value, int wanted) {
        for (int i = 0; i < 3000 && value.load() < wanted; ++i) std::this_thread::sleep_for(10ms);
        return value.load() >= wanted;
    };
    Side sides[2];
    for (Side& side : sides) {
        side.thread = std::thread([&side, &await] {
            side.fd = zopMessageFd();
            side.again = zopMessageFd();
            if (!await(side.step, 1)) return;
            zopPostQuitMessage(7);
            side.done = 1;
            if (!await(side.step, 2)) return;
            ZopMessage message{};
            side.got = zopGetMessage(&message);
            side.done = 2;
            await(side.step, 3);
        });
    }
    // Ends and joins both threads however the test ends.
    struct Joiner {
        Side* sides;
        ~Joiner() {
            for (int i = 0; i < 2; ++i) {
                sides[i].step = 3;
                if (sides[i].thread.joinable()) sides[i].thread.join();
            }
        }
    } joiner{sides};
    ASSERT_TRUE(await(sides[0].fd, 0) && await(sides[1].fd, 0));
    Side &a = sides[0], &b = sides[1];
    EXPECT_EQ(a.fd.load(), a.again.load());
    EXPECT_EQ(b.fd.load(), b.again.load());
    EXPECT_NE(a.fd.load(), b.fd.load());
    EXPECT_NE(own, a.fd.load());
    EXPECT_NE(own, b.fd.load());
    EXPECT_FALSE(Readable(own) || Readable(a.fd) || Readable(b.fd)) << "a descriptor is readable with no message";

    a.step = 1;
    ASSERT_TRUE(await(a.done, 1));
    EXPECT_TRUE(Readable(a.fd));
    EXPECT_FALSE(Readable(b.fd)) << "another thread's message";
    EXPECT_FALSE(Readable(own)) << "another thread's message";

    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Collect, nullptr));
    pollfd entry{own, POLLIN, 0};
    EXPECT_EQ(1, poll(&entry, 1, 30000)) << "the completion did not make the start-up thread's descriptor readable";
    EXPECT_FALSE(Readable(b.fd)) << "the start-up thread's message";
    DrainOwnQueue();
    EXPECT_EQ(1u, seen.size());
    EXPECT_FALSE(Readable(own));
    EXPECT_TRUE(Readable(a.fd)) << "the first thread's quit message, not yet taken";

    b.step = 1;
    EXPECT_TRUE(await(b.done, 1));
    EXPECT_TRUE(Readable(b.fd));
    a.step = 2;
    EXPECT_TRUE(await(a.done, 2));
    EXPECT_EQ(0, a.got.load()) << "the quit message";
    EXPECT_FALSE(Readable(a.fd));
    EXPECT_TRUE(Readable(b.fd)) << "taking one thread's message emptied another's";
    b.step = 2;
    EXPECT_TRUE(await(b.done, 2));
    EXPECT_FALSE(Readable(b.fd));
}
#endif

}  // namespace
