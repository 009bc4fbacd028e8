// The request service driven directly: queueing, the worker, cancellation in
// each state, and delivery on the start-up thread (the gtest main thread).
#include "service/DataService.h"

#include "platform/Faults.h"
#include "service/ConcurrencyLimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Deliveries.h"
#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DeliveredTags;
using testsupport::Delivery;
using testsupport::PumpFor;
using testsupport::PumpUntil;

// What the completion functions saw, in order.
std::vector<Delivery>& deliveries = testsupport::Deliveries();

struct Tag {
    std::string name;
    // Run inside the completion function, after recording.
    void (*then)(Tag*) = nullptr;
    Http::Data::DataService* service = nullptr;
};

// Records the delivery (a response may be null, out of memory: every
// accessor reads it as a failure), then runs the tag's step.
constexpr CompletionCallback Record = &testsupport::RecordCompletion<Tag>;

class DataService : public ::testing::Test {
protected:
    void SetUp() override {
        deliveries.clear();
        PumpFor(0ms);
    }
    void TearDown() override {
        service.reset();
        PumpFor(0ms);  // messages of a destroyed service are passed on untouched
    }

    std::uint32_t Get(Tag& tag, const std::string& path) {
        return service->Enqueue(testsupport::HttpUrl(path).c_str(), nullptr, Record, &tag, 1, nullptr);
    }
    // Blocks until the test server has seen a request with the token.
    static void AwaitServerSaw(const std::string& token) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (testsupport::FetchCount(token) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never reached the server";
            std::this_thread::sleep_for(5ms);
        }
    }

    std::unique_ptr<Http::Data::DataService> service{new Http::Data::DataService};
};

TEST_F(DataService, IdentifiersCountFromOneAndSkipZero) {
    Tag tag{"x"};
    EXPECT_EQ(1u, Get(tag, "/status/200"));
    EXPECT_EQ(2u, Get(tag, "/status/200"));
    EXPECT_EQ(3u, Get(tag, "/status/200"));
    service->SetLastRequestIdForTesting(0xFFFFFFFEu);
    EXPECT_EQ(0xFFFFFFFFu, Get(tag, "/status/200"));
    EXPECT_EQ(1u, Get(tag, "/status/200"));
    // Never started: the records are destroyed with the service, no callback.
    service.reset();
    PumpFor(50ms);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(DataService, CompletionsRunOnTheStartupThreadInStartOrderOnce) {
    std::vector<Tag> tags;
    for (int i = 0; i < 5; ++i) tags.push_back(Tag{"r" + std::to_string(i)});
    ASSERT_TRUE(service->StartWorker());
    for (int i = 0; i < 5; ++i) Get(tags[i], "/bytes/" + std::to_string(10 + i));
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 5; }));
    PumpFor(200ms);
    ASSERT_EQ((std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}), DeliveredTags());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(platform::CurrentThreadId(), deliveries[i].thread);
        EXPECT_EQ(200, deliveries[i].status);
        EXPECT_EQ(1, deliveries[i].success);
        EXPECT_EQ(10u + i, deliveries[i].body.size());
    }
}

TEST_F(DataService, FailedTransfersAreDeliveredAsFailures) {
    Tag refused{"refused"}, unsupported{"unsupported"}, named{"named"};
    ASSERT_TRUE(service->StartWorker());
    service->Enqueue(testsupport::DeadUrl("/").c_str(), nullptr, Record, &refused, 1, nullptr);
    // Fails inside the first perform: its result must still be read.
    service->Enqueue("gopherx://127.0.0.1/", nullptr, Record, &unsupported, 1, nullptr);
    // A host name: libcurl resolves it with no descriptor to wait on.
    std::string byName = "http://localhost:" + std::to_string(testsupport::Address("ZOP_TEST_HTTP").port) + "/nul";
    service->Enqueue(byName.c_str(), nullptr, Record, &named, 1, nullptr);
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 3; }));
    EXPECT_EQ(0, deliveries[0].success);
    EXPECT_EQ(0, deliveries[0].status);
    EXPECT_EQ(0, deliveries[1].success) << "a transfer that failed at once was reported as a success";
    EXPECT_EQ(1, deliveries[2].success);
    EXPECT_EQ(std::string("a\0b\0c", 5), deliveries[2].body);
}

TEST_F(DataService, CancelledWhileQueuedNeverRuns) {
    std::string token = testsupport::UniqueToken();
    Tag first{"first"}, second{"second"};
    std::uint32_t id = Get(first, "/echo/" + token);
    Get(second, "/status/200");
    service->Cancel(id);
    ASSERT_TRUE(service->StartWorker());  // the worker's first pass applies the cancellation
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(100ms);
    EXPECT_EQ((std::vector<std::string>{"second"}), DeliveredTags());
    EXPECT_EQ(0, testsupport::FetchCount(token)) << "a cancelled request was sent";
}

// Cancel never allocates: the room kept for cancellations is bounded by the
// records held. Identifiers that name nothing and repeats, listed by the
// thousand before any pass could consume them, must not crowd out the
// cancellation of a queued request that comes after them.
TEST_F(DataService, CancellationsOfNothingAndRepeatsLeaveRoomForARealOne) {
    std::string token = testsupport::UniqueToken();
    Tag first{"first"}, second{"second"}, third{"third"};
    std::uint32_t a = Get(first, "/echo/" + token + "a");
    std::uint32_t b = Get(second, "/echo/" + token + "b");
    Get(third, "/status/200");
    for (std::uint32_t i = 0; i < 2000; ++i) {
        service->Cancel(1000000 + i);  // never issued
        service->Cancel(a);
    }
    service->Cancel(b);
    ASSERT_TRUE(service->StartWorker());  // the worker's first pass applies the cancellations
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(100ms);
    EXPECT_EQ((std::vector<std::string>{"third"}), DeliveredTags());
    EXPECT_EQ(0, testsupport::FetchCount(token)) << "a cancelled request was sent";
}

TEST_F(DataService, CancelledWhileRunningIsAbandonedAndTheQueueGoesOn) {
    std::string token = testsupport::UniqueToken();
    Tag slow{"slow"}, next{"next"};
    ASSERT_TRUE(service->StartWorker());
    std::uint32_t id = Get(slow, "/slow/20000/" + token);
    Get(next, "/status/200");
    AwaitServerSaw(token);
    service->Cancel(id);
    // Without the abandonment the next request would wait 20 s behind it.
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }, 15s));
    EXPECT_EQ((std::vector<std::string>{"next"}), DeliveredTags());
}

TEST_F(DataService, CancelledAfterFinishingButBeforeDeliveryIsDropped) {
    Tag done{"done"}, later{"later"};
    ASSERT_TRUE(service->StartWorker());
    std::uint32_t id = Get(done, "/status/200");
    // Its completion message waits in the queue; nothing is retrieved yet.
    ASSERT_TRUE(platform::WaitThreadMessage(30000));
    service->Cancel(id);
    Get(later, "/status/201");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(100ms);
    ASSERT_EQ((std::vector<std::string>{"later"}), DeliveredTags());
    EXPECT_EQ(201, deliveries[0].status);
}

TEST_F(DataService, SevenBehindASlowOneAllRunInOrder) {
    std::string token = testsupport::UniqueToken();
    Tag slow{"slow"};
    std::vector<Tag> queued;
    for (int i = 0; i < 7; ++i) queued.push_back(Tag{"q" + std::to_string(i)});
    ASSERT_TRUE(service->StartWorker());
    Get(slow, "/slow/500/" + token);
    AwaitServerSaw(token);
    for (Tag& tag : queued) Get(tag, "/status/200");
    // One at a time, a busy worker looks at the queue before it goes idle:
    // only the first request, which found it idle, woke it.
    EXPECT_EQ(1u, service->WakeupsSentForTesting()) << "requests queued behind a running one woke the worker";
    EXPECT_EQ(0u, service->RefusedWakeupsForTesting());
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 8; }));
    EXPECT_EQ((std::vector<std::string>{"slow", "q0", "q1", "q2", "q3", "q4", "q5", "q6"}), DeliveredTags());
}

// Side by side, a burst of requests queued while the worker waits for its
// transfers ends that wait once, however many there are, and not at all when
// the transfers in flight fill the total (the end of one ends the wait).
TEST_F(DataService, ABurstQueuedWhileTheWorkerWaitsWakesItOnceOrNotAtAll) {
    struct Case {
        std::uint32_t total;
        int slow;
        std::uint32_t burstWakeups;
    };
    for (const Case& c : {Case{8, 1, 1}, Case{2, 2, 0}}) {
        SCOPED_TRACE("total " + std::to_string(c.total));
        deliveries.clear();
        service.reset(new Http::Data::DataService);
        ASSERT_TRUE(Http::Data::StoreConcurrencyLimits(c.total, c.total));
        std::string token = testsupport::UniqueToken();
        std::vector<Tag> tags;
        std::vector<std::string> expected;
        for (int i = 0; i < c.slow + 7; ++i) {
            tags.push_back(Tag{"r" + std::to_string(i)});
            expected.push_back(tags.back().name);
        }
        // Queued before the worker runs: one wake-up for all of them.
        for (int i = 0; i < c.slow; ++i) Get(tags[i], "/slow/1500/" + token + std::to_string(i));
        ASSERT_TRUE(service->StartWorker());
        for (int i = 0; i < c.slow; ++i) AwaitServerSaw(token + std::to_string(i));
        // Held in its wait, so the whole burst is queued before it looks again.
        ASSERT_TRUE(service->WorkerForTesting().Suspend());
        for (int i = c.slow; i < c.slow + 7; ++i) Get(tags[i], "/status/200");
        ASSERT_TRUE(service->WorkerForTesting().Resume());
        ASSERT_TRUE(PumpUntil([&] { return deliveries.size() == tags.size(); }));
        Http::Data::ClearConcurrencyLimits();
        EXPECT_EQ(1u + c.burstWakeups, service->WakeupsSentForTesting()) << "one for the idle worker, then the burst's";
        EXPECT_EQ(expected, DeliveredTags());
    }
}

// When a transfer ends and its place frees, the next queued request starts
// in the same run of the worker's loop: the worker never waits for the
// transfers still in flight while one it could start is queued. Answers
// that take a while and end at different times free places one by one.
TEST_F(DataService, TheWorkerNeverWaitsWhileAQueuedRequestCouldStart) {
    struct Case {
        std::uint32_t total, perHost;
        bool twoOrigins;
    };
    const std::string localhost = "http://localhost:" + std::to_string(testsupport::Address("ZOP_TEST_HTTP").port);
    for (const Case& c : {Case{3, 3, false}, Case{4, 2, true}}) {
        SCOPED_TRACE("total " + std::to_string(c.total) + ", per host " + std::to_string(c.perHost));
        deliveries.clear();
        service.reset(new Http::Data::DataService);
        ASSERT_TRUE(Http::Data::StoreConcurrencyLimits(c.total, c.perHost));
        ASSERT_TRUE(service->StartWorker());
        std::vector<Tag> tags;
        std::vector<std::string> expected;
        for (int i = 0; i < 24; ++i) {
            tags.push_back(Tag{"r" + std::to_string(i)});
            expected.push_back(tags.back().name);
        }
        for (int i = 0; i < 24; ++i) {
            const std::string path = "/slow/" + std::to_string(10 + 7 * (i % 5)) + "/" + std::to_string(i);
            const std::string url = c.twoOrigins && i % 2 == 1 ? localhost + path : testsupport::HttpUrl(path);
            service->Enqueue(url.c_str(), nullptr, Record, &tags[i], 1, nullptr);
        }
        ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 24; }));
        Http::Data::ClearConcurrencyLimits();
        EXPECT_EQ(0u, service->MissedStartsForTesting());
        EXPECT_EQ(expected, DeliveredTags());
        for (const Delivery& delivery : deliveries) EXPECT_EQ(200, delivery.status) << delivery.tag;
    }
}

TEST_F(DataService, CompletionFunctionsMayStartCancelAndPump) {
    static Tag started{"started"}, dropped{"dropped"}, nested{"nested"};
    Tag starter{"starter"}, pumper{"pumper"};
    starter.service = service.get();
    starter.then = [](Tag* self) {
        // "dropped" waits behind a slow request; the pass of the completion
        // message posted here removes it while it is still queued.
        self->service->Enqueue(testsupport::HttpUrl("/slow/1000").c_str(), nullptr, Record, &started, 1, nullptr);
        std::uint32_t id = self->service->Enqueue(testsupport::HttpUrl("/status/200").c_str(), nullptr, Record,
                                                  &dropped, 1, nullptr);
        self->service->Cancel(id);
        Http::Base::AsyncServiceBase::PostCompletion(self->service);
    };
    pumper.service = service.get();
    pumper.then = [](Tag* self) {
        // A modal loop inside a completion function: deliveries nest.
        self->service->Enqueue(testsupport::HttpUrl("/status/200").c_str(), nullptr, Record, &nested, 1, nullptr);
        deliveries.push_back(Delivery{"pumping", 0, 0, 0, ""});
        PumpUntil([] { return !deliveries.empty() && deliveries.back().tag == "nested"; });
        deliveries.push_back(Delivery{"pumped", 0, 0, 0, ""});
    };
    ASSERT_TRUE(service->StartWorker());
    Get(starter, "/status/200");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 2; }));
    Get(pumper, "/status/200");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 6; }));
    PumpFor(500ms);
    EXPECT_EQ((std::vector<std::string>{"starter", "started", "pumper", "pumping", "nested", "pumped"}), DeliveredTags());
}

TEST_F(DataService, CancelledWhileQueuedBehindARunningOneIsNeverDelivered) {
    // The worker takes the second request straight after the first; the
    // first one's delivery pass then runs while the second is running.
    std::string token = testsupport::UniqueToken();
    Tag first{"first"}, second{"second"}, third{"third"};
    ASSERT_TRUE(service->StartWorker());
    Get(first, "/slow/300/" + token + "a");
    std::uint32_t id = Get(second, "/slow/300/" + token + "b");
    AwaitServerSaw(token + "a");
    service->Cancel(id);
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(600ms);
    Get(third, "/status/200");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"first", "third"}), DeliveredTags());
}

TEST_F(DataService, ACancellationOfTheRunningRequestOutlivesADeliveryPass) {
    std::string token = testsupport::UniqueToken();
    Tag running{"running"}, next{"next"};
    ASSERT_TRUE(service->StartWorker());
    std::uint32_t id = Get(running, "/slow/700/" + token);
    Get(next, "/status/200");
    AwaitServerSaw(token);
    // The worker waits for the answer; hold it there so the start-up
    // thread's pass sees the cancellation first.
    ASSERT_TRUE(service->WorkerForTesting().Suspend());
    service->Cancel(id);
    service->Deliver();  // a delivery pass: nothing finished; the running request's cancellation must stay
    ASSERT_TRUE(service->WorkerForTesting().Resume());
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(200ms);
    EXPECT_EQ((std::vector<std::string>{"next"}), DeliveredTags());
}

TEST_F(DataService, CancellingZeroDoesNotShieldAFinishedRequest) {
    Tag done{"done"}, later{"later"};
    ASSERT_TRUE(service->StartWorker());
    std::uint32_t id = Get(done, "/status/200");
    // Finished, its message still waiting: nothing is retrieved.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!service->HasFinishedForTesting()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never finished";
        std::this_thread::sleep_for(2ms);
    }
    service->Cancel(0);  // names nothing and must change nothing
    service->Cancel(id);
    service->Cancel(987654);
    Get(later, "/status/201");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(100ms);
    EXPECT_EQ((std::vector<std::string>{"later"}), DeliveredTags());
}

TEST_F(DataService, OneMessageDeliversEveryFinishedRequest) {
    // A completion whose message could not be posted (the host's queue was
    // full) goes out with the next one, in order.
    Tag lost{"lost"}, next{"next"};
    const std::uint32_t self = platform::CurrentThreadId();
    std::size_t filler = 0;
    while (filler < platform::kMessageQueueLimit && platform::PostToThread(self, 0x8001, 0, 0)) ++filler;
    ASSERT_TRUE(service->StartWorker());
    Get(lost, "/status/200");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!service->HasFinishedForTesting()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never finished";
        std::this_thread::sleep_for(2ms);
    }
    platform::Message message;
    while (platform::PeekThreadMessage(&message, true)) {
    }
    Get(next, "/status/200");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"lost", "next"}), DeliveredTags());
}

TEST_F(DataService, ARequestWithoutMemoryForItsResponseIsDeliveredAsAFailure) {
    Tag starved{"starved"}, fed{"fed"};
    Get(starved, "/status/200");
    platform::InjectFault(platform::FaultPoint::Allocation, 1, 1);  // the worker's response (after its thread)
    ASSERT_TRUE(service->StartWorker());
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    platform::ClearFaults();
    Get(fed, "/status/200");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 2; }));
    EXPECT_EQ("starved", deliveries[0].tag);
    EXPECT_EQ(0, deliveries[0].success);
    EXPECT_EQ(0, deliveries[0].status);
    EXPECT_EQ(1, deliveries[1].success);
}

TEST_F(DataService, StopAbandonsTheRunningTransferAndTheQueue) {
    std::string token = testsupport::UniqueToken();
    std::vector<Tag> tags(3, Tag{"queued"});
    ASSERT_TRUE(service->StartWorker());
    Get(tags[0], "/slow/20000/" + token + "a");
    Get(tags[1], "/echo/" + token + "b");
    Get(tags[2], "/echo/" + token + "c");
    AwaitServerSaw(token + "a");
    auto started = std::chrono::steady_clock::now();
    service->Stop();
    // Only a guard against the old behaviour of waiting for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "Stop waited for the hung transfer";
    service.reset();
    PumpFor(100ms);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(0, testsupport::FetchCount(token + "b")) << "a request queued before the stop was started";
    EXPECT_EQ(0, testsupport::FetchCount(token + "c"));
}

}  // namespace
