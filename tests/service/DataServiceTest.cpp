// The request service driven directly: queueing, the worker, cancellation in
// each state, and delivery on the start-up thread (the gtest main thread).
#include "service/DataService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
using Http::Data::DataService;
using testsupport::PumpFor;
using testsupport::PumpUntil;

// What the completion functions saw, in order.
struct Delivery {
    std::string tag;
    std::uint32_t thread;
    int status;
    int success;
    std::string body;
};
std::vector<Delivery> deliveries;

struct Tag {
    std::string name;
    // Run inside the completion function, after recording.
    void (*then)(Tag*) = nullptr;
    DataService* service = nullptr;
};

void ZOPHTTP_CALL Record(ResponseHandle response, void* userData) {
    auto* tag = static_cast<Tag*>(userData);
    const char* body = zopGetHttpBody(response);
    deliveries.push_back(Delivery{tag->name, platform::CurrentThreadId(), zopGetHttpCode(response),
                                  zopIsSuccess(response),
                                  body ? std::string(body, zopGetHttpBodyLen(response)) : std::string()});
    zopFreeHttp(response);
    if (tag->then != nullptr) tag->then(tag);
}

std::vector<std::string> Tags() {
    std::vector<std::string> tags;
    for (const Delivery& d : deliveries) tags.push_back(d.tag);
    return tags;
}

class DataServiceTest : public ::testing::Test {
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
        return service->Enqueue(testsupport::HttpUrl(path).c_str(), nullptr, &Record, &tag, 1, nullptr);
    }
    // Blocks until the test server has seen a request with the token.
    static void AwaitServerSaw(const std::string& token) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (testsupport::FetchCount(token) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never reached the server";
            std::this_thread::sleep_for(5ms);
        }
    }

    std::unique_ptr<DataService> service{new DataService};
};

TEST_F(DataServiceTest, IdentifiersCountFromOneAndSkipZero) {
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

TEST_F(DataServiceTest, CompletionsRunOnTheStartupThreadInStartOrderOnce) {
    std::vector<Tag> tags;
    for (int i = 0; i < 5; ++i) tags.push_back(Tag{"r" + std::to_string(i)});
    ASSERT_TRUE(service->StartWorker());
    for (int i = 0; i < 5; ++i) Get(tags[i], "/bytes/" + std::to_string(10 + i));
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 5; }));
    PumpFor(200ms);
    ASSERT_EQ((std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}), Tags());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(platform::CurrentThreadId(), deliveries[i].thread);
        EXPECT_EQ(200, deliveries[i].status);
        EXPECT_EQ(1, deliveries[i].success);
        EXPECT_EQ(10u + i, deliveries[i].body.size());
    }
}

TEST_F(DataServiceTest, FailedTransfersAreDeliveredAsFailures) {
    Tag refused{"refused"}, unsupported{"unsupported"}, named{"named"};
    ASSERT_TRUE(service->StartWorker());
    service->Enqueue(testsupport::DeadUrl("/").c_str(), nullptr, &Record, &refused, 1, nullptr);
    // Fails inside the first perform: its result must still be read.
    service->Enqueue("gopherx://127.0.0.1/", nullptr, &Record, &unsupported, 1, nullptr);
    // A host name: libcurl resolves it with no descriptor to wait on.
    std::string byName = "http://localhost:" + std::to_string(testsupport::Address("ZOP_TEST_HTTP").port) + "/nul";
    service->Enqueue(byName.c_str(), nullptr, &Record, &named, 1, nullptr);
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 3; }));
    EXPECT_EQ(0, deliveries[0].success);
    EXPECT_EQ(0, deliveries[0].status);
    EXPECT_EQ(0, deliveries[1].success) << "a transfer that failed at once was reported as a success";
    EXPECT_EQ(1, deliveries[2].success);
    EXPECT_EQ(std::string("a\0b\0c", 5), deliveries[2].body);
}

TEST_F(DataServiceTest, CancelledWhileQueuedNeverRuns) {
    std::string token = testsupport::UniqueToken();
    Tag first{"first"}, second{"second"};
    std::uint32_t id = Get(first, "/echo/" + token);
    Get(second, "/status/200");
    service->Cancel(id);
    ASSERT_TRUE(service->StartWorker());  // the worker's first pass applies the cancellation
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(100ms);
    EXPECT_EQ((std::vector<std::string>{"second"}), Tags());
    EXPECT_EQ(0, testsupport::FetchCount(token)) << "a cancelled request was sent";
}

TEST_F(DataServiceTest, CancelledWhileRunningIsAbandonedAndTheQueueGoesOn) {
    std::string token = testsupport::UniqueToken();
    Tag slow{"slow"}, next{"next"};
    ASSERT_TRUE(service->StartWorker());
    std::uint32_t id = Get(slow, "/slow/20000/" + token);
    Get(next, "/status/200");
    AwaitServerSaw(token);
    service->Cancel(id);
    // Without the abandonment the next request would wait 20 s behind it.
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }, 15s));
    EXPECT_EQ((std::vector<std::string>{"next"}), Tags());
}

TEST_F(DataServiceTest, CancelledAfterFinishingButBeforeDeliveryIsDropped) {
    Tag done{"done"}, later{"later"};
    ASSERT_TRUE(service->StartWorker());
    std::uint32_t id = Get(done, "/status/200");
    // Its completion message waits in the queue; nothing is retrieved yet.
    ASSERT_TRUE(platform::WaitThreadMessage(30000));
    service->Cancel(id);
    Get(later, "/status/201");
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(100ms);
    ASSERT_EQ((std::vector<std::string>{"later"}), Tags());
    EXPECT_EQ(201, deliveries[0].status);
}

TEST_F(DataServiceTest, CancellationConsumedByADeliveryPassLetsTheRequestComplete) {
    std::string token = testsupport::UniqueToken();
    Tag running{"running"};
    ASSERT_TRUE(service->StartWorker());
    std::uint32_t id = Get(running, "/slow/700/" + token);
    AwaitServerSaw(token);
    // The worker waits for the answer; hold it there so the start-up thread's
    // pass takes the cancellation first.
    ASSERT_TRUE(service->WorkerForTesting().Suspend());
    service->Cancel(id);
    service->Deliver();  // a delivery pass: nothing finished, the cancellation is consumed
    ASSERT_TRUE(service->WorkerForTesting().Resume());
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    EXPECT_EQ("running", deliveries[0].tag);
    EXPECT_EQ(200, deliveries[0].status);
}

TEST_F(DataServiceTest, CancellationZeroEndsAPass) {
    Tag a{"a"}, b{"b"}, c{"c"};
    std::uint32_t idA = Get(a, "/status/200");
    std::uint32_t idB = Get(b, "/status/200");
    Get(c, "/status/200");
    service->Cancel(idA);
    service->Cancel(0);
    service->Cancel(idB);
    service->Deliver();  // applies idA, stops at 0
    ASSERT_TRUE(service->StartWorker());  // its pass applies idB
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 1; }));
    PumpFor(100ms);
    EXPECT_EQ((std::vector<std::string>{"c"}), Tags());
}

TEST_F(DataServiceTest, SevenBehindASlowOneAllRunInOrder) {
    std::string token = testsupport::UniqueToken();
    Tag slow{"slow"};
    std::vector<Tag> queued;
    for (int i = 0; i < 7; ++i) queued.push_back(Tag{"q" + std::to_string(i)});
    ASSERT_TRUE(service->StartWorker());
    Get(slow, "/slow/500/" + token);
    AwaitServerSaw(token);
    for (Tag& tag : queued) Get(tag, "/status/200");
    EXPECT_EQ(2u, service->RefusedWakeupsForTesting()) << "the sixth and seventh wake-ups should be refused";
    ASSERT_TRUE(PumpUntil([] { return deliveries.size() == 8; }));
    EXPECT_EQ((std::vector<std::string>{"slow", "q0", "q1", "q2", "q3", "q4", "q5", "q6"}), Tags());
}

TEST_F(DataServiceTest, CompletionFunctionsMayStartCancelAndPump) {
    static Tag started{"started"}, dropped{"dropped"}, nested{"nested"};
    Tag starter{"starter"}, pumper{"pumper"};
    starter.service = service.get();
    starter.then = [](Tag* self) {
        // "dropped" waits behind a slow request; the pass of the completion
        // message posted here removes it while it is still queued. (Were it
        // already running, a pass on this thread could consume the
        // cancellation first and let it complete, as designed.)
        self->service->Enqueue(testsupport::HttpUrl("/slow/1000").c_str(), nullptr, &Record, &started, 1, nullptr);
        std::uint32_t id = self->service->Enqueue(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Record,
                                                  &dropped, 1, nullptr);
        self->service->Cancel(id);
        Http::Base::AsyncServiceBase::PostCompletion(self->service);
    };
    pumper.service = service.get();
    pumper.then = [](Tag* self) {
        // A modal loop inside a completion function: deliveries nest.
        self->service->Enqueue(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Record, &nested, 1, nullptr);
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
    EXPECT_EQ((std::vector<std::string>{"starter", "started", "pumper", "pumping", "nested", "pumped"}), Tags());
}

TEST_F(DataServiceTest, StopRunsTheQueueToItsEndWithoutCallbacks) {
    std::string token = testsupport::UniqueToken();
    std::vector<Tag> tags(3, Tag{"queued"});
    ASSERT_TRUE(service->StartWorker());
    Get(tags[0], "/slow/300/" + token + "a");
    Get(tags[1], "/echo/" + token + "b");
    Get(tags[2], "/echo/" + token + "c");
    AwaitServerSaw(token + "a");  // the worker is inside its pass over the queue
    service->Stop();  // on the start-up thread: it cannot deliver meanwhile
    service.reset();
    PumpFor(100ms);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(3, testsupport::FetchCount(token)) << "queued requests were dropped instead of performed";
}

}  // namespace
