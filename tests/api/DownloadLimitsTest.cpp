// Asynchronous downloads under zopHttpSetDownloadConcurrency, as a host uses
// them: how many run at once, seen from the server as answers held at once
// (each download a connection of its own), the origins counted apart, the
// start order, cancellation and shutdown of waiting downloads, and the
// default, which starts every download at once. The gtest main thread is the
// start-up thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/Library.h"
#include "platform/Platform.h"
#include "service/FileService.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodySize = 3000;

struct Slot {
    int deliveries = 0;
    int success = -1, status = -1, error = -1;
};
int delivered = 0;

void ZOPHTTP_CALL Deliver(ResponseHandle response, void* userData) {
    auto* slot = static_cast<Slot*>(userData);
    ++slot->deliveries;
    slot->success = zopIsSuccess(response);
    slot->status = zopGetHttpCode(response);
    slot->error = zopGetHttpError(response);
    ++delivered;
    zopFreeHttp(response);
}

template <typename Predicate>
bool Await(Predicate predicate) {
    return testsupport::PumpUntil(predicate, std::chrono::seconds(120));
}

// What the download service says of itself: downloads waiting, running.
std::vector<std::uint32_t> WaitingIds() {
    Api::ExportUse use(Api::ExportUse::Asynchronous);
    return use.DownloadService() != nullptr ? use.DownloadService()->WaitingIdsForTesting()
                                            : std::vector<std::uint32_t>();
}

std::size_t RunningCount() {
    Api::ExportUse use(Api::ExportUse::Asynchronous);
    return use.DownloadService() != nullptr ? use.DownloadService()->RunningCountForTesting() : 0;
}

// The same server under another origin: localhost in place of 127.0.0.1.
std::string OtherOrigin(std::string url) {
    const std::string address = "127.0.0.1";
    const std::size_t at = url.find(address);
    if (at != std::string::npos) url.replace(at, address.size(), "localhost");
    return url;
}

class DownloadLimits : public ::testing::Test {
protected:
    void SetUp() override {
        token = testsupport::UniqueToken();
        directory = "zop-limits-" + token;
        std::filesystem::create_directory(directory);
        delivered = 0;
        zopHttpStartup();
    }
    void TearDown() override {
        for (const std::string& name : names) testsupport::ReleaseAllHeld(name);
        zopHttpShutdown();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    // Download i: a held answer under `name` (of its own, unique to its URL),
    // into a destination of its own.
    DownloadId Start(int i, const std::string& name, bool otherOrigin = false) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        std::string url = testsupport::HeldUrl(name, kBodySize, 0, "i=" + std::to_string(i));
        if (otherOrigin) url = OtherOrigin(url);
        urls[i] = url;
        paths[i] = directory + "/" + std::to_string(i) + ".bin";
        ids[i] = zopAsyncDownload(url.c_str(), nullptr, paths[i].c_str(), &Deliver, &slots[i]);
        return ids[i];
    }
    void Size(int count) {
        slots.assign(count, Slot());
        urls.assign(count, "");
        paths.assign(count, "");
        ids.assign(count, 0);
    }
    bool Exists(int i) const {
        std::error_code error;
        return std::filesystem::exists(paths[i], error);
    }
    // Delivered once, a success, with the bytes of its own answer.
    ::testing::AssertionResult RightlyDone(int i) const {
        const Slot& slot = slots[i];
        if (slot.deliveries != 1 || slot.success != 1 || slot.status != 200)
            return ::testing::AssertionFailure() << "download " << i << ": " << slot.deliveries
                                                 << " deliveries, success " << slot.success << ", status "
                                                 << slot.status << ", error " << slot.error;
        std::string expected = testsupport::HeldBody(urls[i], kBodySize);
        if (testsupport::ReadFileBytes(paths[i]) != expected)
            return ::testing::AssertionFailure() << "download " << i << " left other bytes";
        return ::testing::AssertionSuccess();
    }
    std::vector<std::uint32_t> IdsFrom(std::initializer_list<int> indexes) const {
        std::vector<std::uint32_t> out;
        for (int i : indexes) out.push_back(ids[i]);
        return out;
    }

    std::string token, directory;
    std::vector<std::string> names;
    std::vector<Slot> slots;
    std::vector<std::string> urls, paths;
    std::vector<DownloadId> ids;
};

TEST_F(DownloadLimits, TheExportIsShapedLikeTheRequestLimit) {
    struct Case {
        std::uint32_t total, perHost;
        int expected;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {3, 3, 1}, {2, 9, 1}, {4000000000u, 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, zopHttpSetDownloadConcurrency(c.total, c.perHost)) << c.total << ", " << c.perHost;
    // The last one that was set holds: 2 in all (a per-host limit of 9
    // counting as 2), whatever the refused ones asked.
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(2, 9));
    ASSERT_EQ(0, zopHttpSetDownloadConcurrency(0, 5));
    Size(5);
    for (int i = 0; i < 5; ++i) ASSERT_NE(0u, Start(i, token)) << "an identifier at once, waiting or not";
    ASSERT_TRUE(Await([&] { return testsupport::HeldCount(token) == 2; }));
    EXPECT_EQ(IdsFrom({2, 3, 4}), WaitingIds());
    testsupport::ReleaseAllHeld(token);
    ASSERT_TRUE(Await([&] {
        testsupport::ReleaseAllHeld(token);
        return delivered == 5;
    }));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(RightlyDone(i));
    EXPECT_EQ(2, testsupport::HeldPeak(token));
}

// 20 downloads, 4 at a time: the server never holds more than 4 answers at
// once, and the next 4 start as the running ones end.
TEST_F(DownloadLimits, ATotalOfFourRunsTwentyFourAtATime) {
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(4, 4));
    constexpr int kCount = 20;
    Size(kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_NE(0u, Start(i, token));
    for (int round = 0; round < kCount / 4; ++round) {
        ASSERT_TRUE(Await([&] { return testsupport::HeldCount(token) == 4; })) << "round " << round;
        // The four running are the oldest four not yet done; the rest wait,
        // none of them with a file.
        std::vector<std::uint32_t> expected(ids.begin() + 4 * (round + 1), ids.end());
        EXPECT_EQ(expected, WaitingIds()) << "round " << round;
        for (int i = 4 * (round + 1); i < kCount; ++i) EXPECT_FALSE(Exists(i)) << i << " waits with a file";
        EXPECT_EQ(4 * round, delivered);
        EXPECT_EQ(4, testsupport::ReleaseAllHeld(token));
        ASSERT_TRUE(Await([&] { return delivered == 4 * (round + 1); })) << "round " << round;
    }
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(RightlyDone(i));
    EXPECT_EQ(4, testsupport::HeldPeak(token)) << "answers held at once at the server";
}

// Total 3, 2 per origin, two origins of the one server: a download held back
// by its origin lets a younger one to the other origin pass, never one of
// its own origin, and the oldest that may start always starts first.
TEST_F(DownloadLimits, APerHostLimitCountsEachOriginApartAndKeepsTheStartOrder) {
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(3, 2));
    // A0 A1 A2 B0 B1 B2, each held under a name of its own.
    Size(6);
    auto name = [this](int i) { return token + "-" + std::to_string(i); };
    for (int i = 0; i < 6; ++i) ASSERT_NE(0u, Start(i, name(i), i >= 3));
    auto held = [&](std::initializer_list<int> expected) {
        return Await([&] {
            for (int i : expected)
                if (testsupport::HeldCount(name(i)) != 1) return false;
            return true;
        });
    };
    // A0 and A1 fill their origin; A2 waits for it and B0 passes it.
    ASSERT_TRUE(held({0, 1, 3}));
    EXPECT_EQ(IdsFrom({2, 4, 5}), WaitingIds());
    // B0 ends: A2 still waits for its origin, B1 starts.
    testsupport::ReleaseAllHeld(name(3));
    ASSERT_TRUE(held({4}));
    EXPECT_EQ(IdsFrom({2, 5}), WaitingIds());
    // A0 ends: A2, older than B2, starts in its place.
    testsupport::ReleaseAllHeld(name(0));
    ASSERT_TRUE(held({2}));
    EXPECT_EQ(IdsFrom({5}), WaitingIds());
    // A1 ends: B2 starts in its place (its origin runs only B1).
    testsupport::ReleaseAllHeld(name(1));
    ASSERT_TRUE(held({5}));
    EXPECT_TRUE(WaitingIds().empty());
    for (int i : {2, 4, 5}) testsupport::ReleaseAllHeld(name(i));
    ASSERT_TRUE(Await([] { return delivered == 6; }));
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(RightlyDone(i));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(1, testsupport::HeldPeak(name(i)));
}

// One at a time: the downloads run strictly in the order they were started,
// and a raised limit starts waiting ones at once.
TEST_F(DownloadLimits, OneAtATimeRunsInStartOrderAndARaisedLimitStartsTheWaiting) {
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(1, 1));
    constexpr int kCount = 8;
    Size(kCount);
    auto name = [this](int i) { return token + "-" + std::to_string(i); };
    for (int i = 0; i < kCount; ++i) ASSERT_NE(0u, Start(i, name(i)));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Await([&] { return testsupport::HeldCount(name(i)) == 1; })) << i;
        EXPECT_EQ(std::vector<std::uint32_t>(ids.begin() + i + 1, ids.end()), WaitingIds());
        testsupport::ReleaseAllHeld(name(i));
        ASSERT_TRUE(Await([&] { return slots[i].deliveries == 1; })) << i;
        EXPECT_EQ(i + 1, delivered) << "delivered in start order";
    }
    // Raised to 3: two more start at once, the oldest of those waiting.
    ASSERT_TRUE(Await([&] { return testsupport::HeldCount(name(4)) == 1; }));
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(3, 3));
    EXPECT_EQ(IdsFrom({7}), WaitingIds());
    ASSERT_TRUE(Await([&] { return testsupport::HeldCount(name(5)) + testsupport::HeldCount(name(6)) == 2; }));
    for (int i = 4; i < kCount; ++i) testsupport::ReleaseAllHeld(name(i));
    ASSERT_TRUE(Await([&] {
        for (int i = 4; i < kCount; ++i) testsupport::ReleaseAllHeld(name(i));
        return delivered == kCount;
    }));
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(RightlyDone(i));
}

int32_t ZOPHTTP_CALL CountProgress(void* userData, int64_t, int64_t, int64_t, int64_t) {
    ++*static_cast<int*>(userData);
    return 0;
}

// A download that waits reports no progress until it runs; then it does,
// and is delivered as before.
TEST_F(DownloadLimits, AWaitingDownloadReportsProgressOnlyOnceItRuns) {
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(1, 1));
    Size(2);
    int reports[2] = {0, 0};
    const std::string name[2] = {token + "-0", token + "-1"};
    for (int i = 0; i < 2; ++i) {
        names.push_back(name[i]);
        // Half of each answer goes out at once, so the running one reports.
        urls[i] = testsupport::HeldUrl(name[i], kBodySize, kBodySize / 2, "i=" + std::to_string(i));
        paths[i] = directory + "/" + std::to_string(i) + ".bin";
        OptionsHandle options = zopCreateOptions();
        ASSERT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, reinterpret_cast<ZopFunction>(&CountProgress),
                                           &reports[i]));
        ids[i] = zopAsyncDownloadWith(options, urls[i].c_str(), nullptr, paths[i].c_str(), &Deliver, &slots[i]);
        zopDeleteOptions(options);
        ASSERT_NE(0u, ids[i]);
    }
    ASSERT_TRUE(Await([&] { return reports[0] > 0; })) << "the running download reports";
    EXPECT_EQ(IdsFrom({1}), WaitingIds());
    EXPECT_EQ(0, reports[1]) << "a waiting download reported progress";
    testsupport::ReleaseAllHeld(name[0]);
    ASSERT_TRUE(Await([&] { return reports[1] > 0; })) << "once it runs, it reports";
    testsupport::ReleaseAllHeld(name[1]);
    ASSERT_TRUE(Await([] { return delivered == 2; }));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(RightlyDone(i));
}

// Cancellations at random of waiting and running downloads, from this
// thread and from another one at once, while answers are let go and
// downloads end and admit others: a cancelled download is never delivered,
// a waiting one leaves no file, every other one is delivered once with its
// bytes, and never more than the limit run.
TEST_F(DownloadLimits, ACancellationStormOfWaitingAndRunningDownloads) {
    constexpr int kLimit = 3, kCount = 90;
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(kLimit, kLimit));
    Size(kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_NE(0u, Start(i, token));
    std::mt19937 random(20270104);
    // The other thread cancels every fifth download, from the last down.
    std::vector<int> theirs;
    for (int i = kCount - 1; i >= 0; i -= 5) theirs.push_back(i);
    const std::set<int> others(theirs.begin(), theirs.end());
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i : theirs) {
            zopAsyncCancelDownload(ids[i]);
            std::this_thread::yield();
        }
    });
    std::set<int> cancelledWaiting, cancelledRunning;
    auto mine = [&](int i) {
        return others.count(i) == 0 && cancelledWaiting.count(i) == 0 && cancelledRunning.count(i) == 0;
    };
    go.store(true);
    for (int step = 0; step < 300; ++step) {
        const std::vector<std::uint32_t> waiting = WaitingIds();
        auto isWaiting = [&waiting](std::uint32_t id) {
            return std::find(waiting.begin(), waiting.end(), id) != waiting.end();
        };
        int pick = -1;
        if (step % 10 == 0) {
            // One that runs (or has finished, undelivered).
            for (int i = 0; i < kCount && pick < 0; ++i)
                if (mine(i) && slots[i].deliveries == 0 && !isWaiting(ids[i])) pick = i;
        } else if (random() % 3 == 0) {
            pick = static_cast<int>(random() % kCount);
            if (!mine(pick) || slots[pick].deliveries != 0) pick = -1;
        }
        if (pick >= 0) {
            const bool wasWaiting = isWaiting(ids[pick]);
            zopAsyncCancelDownload(ids[pick]);
            const std::vector<std::uint32_t> after = WaitingIds();
            EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), ids[pick])) << "still waiting";
            (wasWaiting ? cancelledWaiting : cancelledRunning).insert(pick);
        }
        if (random() % 4 == 0) testsupport::ReleaseAllHeld(token);
        testsupport::PumpFor(1ms);
        // The server notices a cancelled download's connection going only
        // some time after its place went to the next one, so here the
        // service's own count tells how many run.
        EXPECT_GE(static_cast<std::size_t>(kLimit), RunningCount()) << "step " << step;
    }
    other.join();
    // The rest is let go, until every download not cancelled is delivered.
    ASSERT_TRUE(Await([&] {
        testsupport::ReleaseAllHeld(token);
        if (!WaitingIds().empty()) return false;
        for (int i = 0; i < kCount; ++i)
            if (mine(i) && slots[i].deliveries == 0) return false;
        return true;
    }));
    // A late delivery of a cancelled one would come now.
    testsupport::PumpFor(100ms);
    for (int i = 0; i < kCount; ++i) {
        if (mine(i))
            EXPECT_TRUE(RightlyDone(i));
        else if (others.count(i) == 0)
            EXPECT_EQ(0, slots[i].deliveries) << "cancelled download " << i << " delivered";
        else
            EXPECT_GE(1, slots[i].deliveries) << "download " << i << " delivered twice";
    }
    for (int i : cancelledWaiting) EXPECT_FALSE(Exists(i)) << "waiting download " << i << " touched its destination";
    EXPECT_FALSE(cancelledWaiting.empty());
    EXPECT_FALSE(cancelledRunning.empty());
}

// A shutdown with downloads running and waiting: no callback, the waiting
// ones' destinations untouched; the next start-up has no limit again.
TEST_F(DownloadLimits, AShutdownDropsWaitingDownloadsAndPutsTheDefaultBack) {
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(2, 2));
    constexpr int kCount = 10;
    Size(kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_NE(0u, Start(i, token));
    ASSERT_TRUE(Await([&] { return testsupport::HeldCount(token) == 2; }));
    EXPECT_EQ(kCount - 2, static_cast<int>(WaitingIds().size()));
    zopHttpShutdown();
    testsupport::PumpFor(50ms);
    EXPECT_EQ(0, delivered);
    for (int i = 2; i < kCount; ++i) EXPECT_FALSE(Exists(i)) << i;

    zopHttpStartup();
    const std::string again = token + "-again";
    for (int i = 0; i < kCount; ++i) ASSERT_NE(0u, Start(i, again));
    ASSERT_TRUE(Await([&] { return testsupport::HeldCount(again) == kCount; })) << "all at once, as by default";
    EXPECT_TRUE(WaitingIds().empty());
    testsupport::ReleaseAllHeld(again);
    ASSERT_TRUE(Await([] { return delivered == kCount; }));
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(RightlyDone(i));
}

// Without a limit every download starts its thread at once: 500 answers are
// held at the same time.
TEST_F(DownloadLimits, WithoutALimitFiveHundredStartAtOnce) {
    constexpr int kCount = 500;
    Size(kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_NE(0u, Start(i, token));
    EXPECT_TRUE(WaitingIds().empty());
    ASSERT_TRUE(Await([&] { return testsupport::HeldCount(token) == kCount || delivered > 0; }));
    EXPECT_EQ(kCount, testsupport::HeldCount(token));
    testsupport::ReleaseAllHeld(token);
    ASSERT_TRUE(Await([] { return delivered == kCount; }));
    int wrong = 0;
    for (int i = 0; i < kCount; ++i)
        if (!RightlyDone(i) && ++wrong <= 5) ADD_FAILURE() << RightlyDone(i).message();
    EXPECT_EQ(0, wrong);
}

// 2,000 downloads at once under a limit of 8 (beyond what a 32-bit process
// under Wine could run as threads at once): every one delivered once with
// its bytes, never more than 8 answers held at the server, and never more
// than 8 download threads (one more for a moment at most) beside those the
// process had before.
class DownloadLimitsAtScale : public DownloadLimits {};

TEST_F(DownloadLimitsAtScale, TwoThousandAtOnceUnderALimitOfEight) {
    constexpr int kCount = 2000, kLimit = 8;
    ASSERT_EQ(1, zopHttpSetDownloadConcurrency(kLimit, kLimit));
    const std::uint32_t before = platform::ProcessThreadCount();
    ASSERT_NE(0u, before) << "the platform counts the process's threads";
    Size(kCount);
    for (int i = 0; i < kCount; ++i) ASSERT_NE(0u, Start(i, token)) << i;
    std::uint32_t most = 0;
    std::size_t mostRunning = 0;
    ASSERT_TRUE(Await([&] {
        most = std::max(most, platform::ProcessThreadCount());
        mostRunning = std::max(mostRunning, RunningCount());
        testsupport::ReleaseAllHeld(token);
        most = std::max(most, platform::ProcessThreadCount());
        return delivered == kCount;
    })) << delivered << " delivered";
    int wrong = 0;
    for (int i = 0; i < kCount; ++i)
        if (!RightlyDone(i) && ++wrong <= 5) ADD_FAILURE() << RightlyDone(i).message();
    EXPECT_EQ(0, wrong);
    EXPECT_GE(kLimit, testsupport::HeldPeak(token)) << "answers held at once at the server";
    EXPECT_GE(static_cast<std::size_t>(kLimit), mostRunning) << "downloads the service ran at once";
    // An ended download's thread takes the next one: as many threads as
    // run, and one more at most, a thread that found nothing left to take
    // still on its way out as another starts.
    EXPECT_GE(before + kLimit + 1, most) << "threads before: " << before;
    std::printf("threads: %u before, at most %u while 2,000 downloads ran 8 at a time\n", before, most);
}

}  // namespace
