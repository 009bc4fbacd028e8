// The host's progress function (ZOPOPT_PROGRESS_FUNCTION) and body function
// (ZOPOPT_BODY_FUNCTION) as a host uses them: the reports of every kind of
// transfer (growing, at most one per 100 ms plus the end report with the
// totals, on the right thread, none after the completion function or after a
// cancellation), the transfer cancelled by a non-zero return, the idle limit
// that shares libcurl's progress function; and a synchronous body streamed
// byte for byte, ended by a short return, with its accessors afterwards. The
// gtest main thread is the start-up thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "support/TransferKinds.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;

// The fields stand in the order of the callback's arguments, because RecordProgress fills a Report
// from a brace list; swapping two of them here would silently swap the counts.
struct Report {
    int64_t downNow, downTotal, upNow, upTotal;
};

// What a progress function saw; cancelAt > 0 returns non-zero at that call.
struct ProgressRecord {
    // Grows in step with threads: entry i of both belongs to the same call.
    std::vector<Report> reports;
    std::vector<std::thread::id> threads;
    // Counts calls from 1, so 0 can stand for never cancelling.
    std::size_t cancelAt = 0;
    bool completed = false;
    int afterCompletion = 0;
    // Set by the test itself once its cancel call has returned. Transfer reads it too, and then
    // doesn't wait for a completion.
    bool cancelled = false;
    int afterCancel = 0;
    // Parked here by the completion; Transfer reads it, frees it and sets it back to null.
    ResponseHandle response = nullptr;
};

// Takes no lock. In a synchronous transfer the caller's thread alone touches the record until it
// is joined, and in an asynchronous one the test expects the reports on the start-up thread, which
// also reads them.
int32_t ZOPHTTP_CALL RecordProgress(void* userData, int64_t downNow, int64_t downTotal, int64_t upNow,
                                    int64_t upTotal) {
    auto* record = static_cast<ProgressRecord*>(userData);
    // A late call is counted here and still recorded below, so it shows up both in these counters
    // and in the number of reports.
    if (record->completed) ++record->afterCompletion;
    if (record->cancelled) ++record->afterCancel;
    record->reports.push_back({downNow, downTotal, upNow, upTotal});
    record->threads.push_back(std::this_thread::get_id());
    // The report was pushed already, so the size is the number of this call. With cancelAt 2 the
    // first call sees size 1 and returns 0, the second returns 1; a third would return 0 again,
    // but the size of 3 would give it away.
    return record->cancelAt != 0 && record->reports.size() == record->cancelAt ? 1 : 0;
}

// Keeps the response instead of freeing it, since Transfer still has to read the error and the
// status from it.
void ZOPHTTP_CALL Completed(ResponseHandle response, void* userData) {
    auto* record = static_cast<ProgressRecord*>(userData);
    record->completed = true;
    record->response = response;
}

using testsupport::Kind;
using testsupport::kKinds;
using testsupport::Name;
using testsupport::IsSync;


// An options object with the record's progress function, deleted by the
// runner right after the call (the call copies it).
OptionsHandle ProgressOptions(ProgressRecord& record) {
    // The options carry the address of the record, so the record has to outlive the transfer, not
    // just the options object.
    OptionsHandle options = zopCreateOptions();
    EXPECT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, reinterpret_cast<ZopFunction>(&RecordProgress),
                                       &record));
    return options;
}

struct Outcome {
    // No test expects -100. It stays when no response arrived, as after a cancellation, so a
    // missing response can't pass for error 0.
    int error = -100;
    int status = 0;
    std::chrono::milliseconds took{0};
    std::thread::id thread;  // where the progress function must run
};

// One transfer of url with the record's progress function. Synchronous calls
// run on a thread of their own (their reports belong there); asynchronous
// ones are pumped on this, the start-up thread, until their completion, and
// a little longer to catch a stray report. `started` runs once the call has
// started an asynchronous transfer (id, or 0 for a synchronous one).
template <typename Started>
Outcome Transfer(Kind kind, const std::string& url, ProgressRecord& record, Started started,
             OptionsHandle extra = nullptr) {
    // Only the download kinds write to this path. The token keeps runs apart, and the removal at
    // the end simply finds nothing for the other kinds.
    const std::string path = "zop-progress-" + testsupport::UniqueToken() + ".bin";
    // An options object passed as extra is deleted here like one made here, so the caller must not
    // use or delete it after the call.
    OptionsHandle options = extra != nullptr ? extra : ProgressOptions(record);
    if (extra != nullptr)
        zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, reinterpret_cast<ZopFunction>(&RecordProgress),
                              &record);
    FormHandle form = zopCreateForm();
    // The field alone is 200000 bytes. Its name and framing come on top, which is why the test of
    // the totals expects strictly more than that to go up.
    zopFormAddValue(form, "field", std::string(200000, 'f').c_str());
    Outcome run;
    const auto begin = std::chrono::steady_clock::now();
    uint32_t id = 0;
    if (IsSync(kind)) {
        // The lambda writes run and record by reference. The join below comes before this thread
        // reads either of them, so neither needs a lock.
        std::thread caller([&] {
            run.thread = std::this_thread::get_id();
            ResponseHandle response = nullptr;
            if (kind == Kind::SyncRequest)
                response = zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0);
            else if (kind == Kind::SyncDownload)
                response = zopSyncDownloadWith(options, url.c_str(), nullptr, path.c_str());
            else
                response = zopSyncPostFormWith(options, url.c_str(), nullptr, form);
            // Set as soon as the synchronous call has returned, the counterpart of Completed; a
            // report arriving after this point counts as late.
            record.completed = true;
            record.response = response;
        });
        caller.join();
        zopDeleteOptions(options);
    } else {
        run.thread = std::this_thread::get_id();
        if (kind == Kind::AsyncRequest)
            id = zopAsyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0, &Completed, &record);
        else if (kind == Kind::AsyncDownload)
            id = zopAsyncDownloadWith(options, url.c_str(), nullptr, path.c_str(), &Completed, &record);
        else {
            // The last argument 1 leaves the form to the call, and setting the handle to null
            // keeps the cleanup below from deleting it as well. With 0, as in
            // AsynchronousCallsAndDownloadsRefuseIt, the caller deletes the form.
            id = zopAsyncPostFormWith(options, url.c_str(), nullptr, form, &Completed, &record, 1);
            form = nullptr;
        }
        zopDeleteOptions(options);
        // An EXPECT, because the ASSERT macros return without a value and so don't compile in a
        // function that returns an Outcome.
        EXPECT_NE(0u, id) << Name(kind) << " refused";
        // Runs before the pumping below, so it can pump for itself, cancel the transfer and set
        // record.cancelled.
        started(id);
        // A cancelled transfer gets no completion, so waiting for one would use up the full 60
        // seconds and fail.
        if (!record.cancelled) {
            EXPECT_TRUE(testsupport::PumpUntil([&] { return record.completed; }, 60s));
        }
    }
    // Measured before the extra 300 ms of pumping; with them included, the limit on the number of
    // reports would be three too high.
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // Anything still on its way would arrive now.
    testsupport::PumpFor(300ms);
    if (form != nullptr) zopDeleteForm(form);
    // Still null after a cancellation; error and status then keep their starting values.
    if (record.response != nullptr) {
        run.error = zopGetHttpError(record.response);
        run.status = zopGetHttpCode(record.response);
        zopFreeHttp(record.response);
        record.response = nullptr;
    }
    std::remove(path.c_str());
    return run;
}

// An options handle as the fourth argument would also fit the template, with Started deduced as
// the handle's type. Both match equally well, and the language then prefers this non-template
// function.
Outcome Transfer(Kind kind, const std::string& url, ProgressRecord& record, OptionsHandle extra = nullptr) {
    return Transfer(kind, url, record, [](uint32_t) {}, extra);
}

class ProgressFunction : public ::testing::Test {
protected:
    // Runs on the gtest main thread, which makes that the thread where asynchronous reports and
    // completions are expected.
    void SetUp() override { zopHttpStartup(); }
    void TearDown() override {
        // One test raises the concurrency to 4, 4; setting it back here keeps the later tests
        // independent of the order they run in.
        zopHttpSetConcurrency(1, 1);
        zopHttpShutdown();
    }
};

// A body that drips for about half a second: many of libcurl's progress
// calls, at most one report per 100 ms and the end report.
TEST_F(ProgressFunction, ReportsGrowAtMostEveryTenthOfASecondAndEndWithTheTotals) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        ProgressRecord record;
        Outcome run = Transfer(kind, testsupport::HttpUrl("/drip/500/1"), record);
        EXPECT_EQ(0, run.error);
        EXPECT_EQ(200, run.status);
        // Has to be an ASSERT: reports.back() below is undefined on an empty vector.
        ASSERT_GE(record.reports.size(), 2u) << "some reports while it dripped, and the end";
        // A run of 540 ms may have 540 / 100 + 2 = 7 reports: the integer division gives five
        // whole intervals, and the 2 allows for one report at the start and the one at the end.
        EXPECT_LE(record.reports.size(), static_cast<std::size_t>(run.took.count() / 100 + 2))
            << "at most one report per 100 ms of " << run.took.count() << " ms, and the end report";
        for (std::size_t i = 1; i < record.reports.size(); ++i) {
            // Equal neighbours are allowed, because the end report may repeat the counts of the
            // report before it.
            EXPECT_GE(record.reports[i].downNow, record.reports[i - 1].downNow) << "report " << i;
            EXPECT_GE(record.reports[i].upNow, record.reports[i - 1].upNow) << "report " << i;
        }
        const Report& end = record.reports.back();
        EXPECT_EQ(500, end.downNow);
        EXPECT_EQ(500, end.downTotal);
        const bool form = kind == Kind::SyncForm || kind == Kind::AsyncForm;
        // Holds for every kind, whether or not it sends a body; only the forms have a lower bound
        // as well.
        EXPECT_EQ(end.upNow, end.upTotal);
        if (form) {
            EXPECT_GT(end.upNow, 200000) << "the form's bytes went up";
        }
        for (const Report& report : record.reports) EXPECT_LE(report.downNow, 500);
        // run.thread was taken inside the caller's thread for synchronous kinds and on the
        // start-up thread for the others, so one comparison covers both rules.
        for (std::thread::id thread : record.threads) EXPECT_EQ(run.thread, thread) << "the wrong thread";
        EXPECT_EQ(0, record.afterCompletion) << "a report after the completion";
    }
}

// A non-zero return ends an endless answer with error 42; no report follows.
TEST_F(ProgressFunction, ANonZeroReturnCancelsTheTransfer) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        ProgressRecord record;
        // The first report returns 0 and the transfer has to go on; the second one ends it.
        record.cancelAt = 2;
        // The answer has no end of its own, so an ignored return value can't look like a normal
        // completion.
        Outcome run = Transfer(kind, testsupport::HttpUrl("/hostile/endless/1000/20"), record);
        EXPECT_EQ(42, run.error) << "CURLE_ABORTED_BY_CALLBACK";
        // Exactly two also rules out an end report with totals after the cancelling one.
        EXPECT_EQ(2u, record.reports.size()) << "a report after the non-zero return";
        EXPECT_EQ(0, record.afterCompletion);
    }
}

// Cancelled once the first report has arrived: neither another report nor
// the completion comes.
TEST_F(ProgressFunction, NothingAfterACancellation) {
    // Only asynchronous calls return an id to cancel by.
    for (Kind kind : {Kind::AsyncRequest, Kind::AsyncDownload, Kind::AsyncForm}) {
        SCOPED_TRACE(Name(kind));
        ProgressRecord record;
        Transfer(kind, testsupport::HttpUrl("/hostile/endless/1000/20"), record, [&](uint32_t id) {
            // A failing ASSERT leaves only this lambda; cancelled then stays false and Transfer
            // goes on to wait for the completion.
            ASSERT_TRUE(testsupport::PumpUntil([&] { return !record.reports.empty(); }, 30s));
            if (kind == Kind::AsyncDownload)
                zopAsyncCancelDownload(id);
            else
                zopAsyncCancel(id);
            // Set after the cancel call has returned, on the thread that pumps, so afterCancel
            // counts just what the later pumping in Transfer delivers.
            record.cancelled = true;
        });
        EXPECT_EQ(0, record.afterCancel) << "a report after the cancellation returned";
        EXPECT_FALSE(record.completed) << "the completion of a cancelled transfer";
    }
}

// The idle limit keeps working beside the host's progress function.
TEST_F(ProgressFunction, TheIdleLimitStillEndsAStalledTransfer) {
    for (Kind kind : {Kind::SyncRequest, Kind::AsyncRequest, Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(Name(kind));
        ProgressRecord record;
        // Transfer adds the progress function to this object and deletes it.
        OptionsHandle options = zopCreateOptions();
        ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_IDLE_TIMEOUT_MS, 1000));
        // 28 is CURLE_OPERATION_TIMEDOUT. With cancelAt at 0 RecordProgress returns 0 each time,
        // so the end comes from the limit of 1000 ms; a cancellation by the host would give 42.
        EXPECT_EQ(28, Transfer(kind, testsupport::HttpUrl("/hostile/stall-after-head"), record, options).error);
        EXPECT_EQ(0, record.afterCompletion);
    }
}

// Side by side: every request's reports come before its own completion,
// each ends with its totals, and the completions keep their order.
TEST_F(ProgressFunction, RequestsSideBySideEachReportBeforeTheirCompletion) {
    ASSERT_EQ(1, zopHttpSetConcurrency(4, 4));
    constexpr int kCount = 4;
    ProgressRecord records[kCount];
    std::vector<int> order;
    // The completion function gets a single pointer but needs the record, the shared order and its
    // own index. The progress function is given the record directly.
    struct Slot {
        ProgressRecord* record;
        std::vector<int>* order;
        int index;
    } slots[kCount];
    for (int i = 0; i < kCount; ++i) {
        slots[i] = {&records[i], &order, i};
        OptionsHandle options = ProgressOptions(records[i]);
        // The sizes are 300, 350, 400 and 450, all different, so a report that reached the wrong
        // record would show in its totals.
        const std::string url = testsupport::HttpUrl("/drip/" + std::to_string(300 + i * 50) + "/1");
        auto done = [](ResponseHandle response, void* userData) {
            auto* slot = static_cast<Slot*>(userData);
            // The completions run one after another on the pumping thread, so the shared vector
            // needs no lock.
            slot->order->push_back(slot->index);
            slot->record->completed = true;
            slot->record->response = response;
        };
        CompletionCallback callback = done;
        EXPECT_NE(0u, zopAsyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0, callback, &slots[i]));
        zopDeleteOptions(options);
    }
    // An ASSERT, since the checks below read and free the response of every request.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return order.size() == kCount; }, 60s));
    testsupport::PumpFor(300ms);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), order);
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(records[i].reports.empty());
        EXPECT_EQ(300 + i * 50, records[i].reports.back().downNow);
        EXPECT_EQ(300 + i * 50, records[i].reports.back().downTotal);
        EXPECT_EQ(0, records[i].afterCompletion);
        EXPECT_EQ(0, zopGetHttpError(records[i].response));
        zopFreeHttp(records[i].response);
    }
}

// ---- the body function ----

// What a body function took; at call shortAt it returns what `answer`
// makes of the piece's length instead of taking it.
struct BodyRecord {
    std::string bytes;
    // Counts the refused piece too, whose bytes never get into the string above.
    int calls = 0;
    int shortAt = 0;
    // Must be set whenever shortAt is not 0; TakeBody calls it without a check.
    uint32_t (*answer)(uint32_t length) = nullptr;
};

uint32_t ZOPHTTP_CALL TakeBody(void* userData, const char* data, uint32_t length) {
    auto* record = static_cast<BodyRecord*>(userData);
    ++record->calls;
    // Returns before the append, so bytes holds exactly the pieces taken in full and can be
    // compared with the length the library reports.
    if (record->shortAt != 0 && record->calls == record->shortAt) return record->answer(length);
    // Appended by length, because the body may contain zero bytes; Pattern starts with one.
    record->bytes.append(data, length);
    return length;
}

// The content expected from the /bytes route. The period of 251 doesn't divide a power-of-two
// block size, so a lost or swapped block shows: byte 16384 has the value 69, not the 0 of byte 0.
std::string Pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

OptionsHandle BodyOptions(BodyRecord& record) {
    OptionsHandle options = zopCreateOptions();
    EXPECT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_BODY_FUNCTION, reinterpret_cast<ZopFunction>(&TakeBody),
                                       &record));
    return options;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own with the same
// start-up and shutdown.
class BodyFunction : public ProgressFunction {};

TEST_F(BodyFunction, TheBodyArrivesByteForByteAndIsNotKept) {
    // From an empty body up to 3145745 bytes, an odd number and so no multiple of a power-of-two
    // buffer: the last piece is a partial one.
    const std::size_t sizes[] = {0, 1, 1000, 70000, 3 * 1024 * 1024 + 17};
    for (bool form : {false, true}) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(form ? "zopSyncPostFormWith " : "zopSyncRequestWith ") + std::to_string(size));
            BodyRecord record;
            OptionsHandle options = BodyOptions(record);
            const std::string url = testsupport::HttpUrl("/bytes/" + std::to_string(size));
            FormHandle formHandle = zopCreateForm();
            zopFormAddValue(formHandle, "a", "b");
            ResponseHandle response = form ? zopSyncPostFormWith(options, url.c_str(), nullptr, formHandle)
                                           : zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0);
            zopDeleteOptions(options);
            zopDeleteForm(formHandle);
            ASSERT_NE(nullptr, response);
            EXPECT_EQ(0, zopGetHttpError(response));
            EXPECT_EQ(200, zopGetHttpCode(response));
            EXPECT_EQ(1, zopIsSuccess(response));
            // Compared inside EXPECT_TRUE so that a failure prints the number of bytes and not
            // megabytes of binary data.
            EXPECT_TRUE(record.bytes == Pattern(size)) << record.bytes.size() << " bytes arrived";
            EXPECT_EQ(nullptr, zopGetHttpBody(response)) << "the body was kept";
            // The length still counts what was streamed, although the body accessor returns null.
            EXPECT_EQ(size, zopGetHttpBodyLen(response));
            EXPECT_NE(nullptr, zopGetHttpHeader(response, "Content-Length"));
            // An empty body means no call at all, not one call with length 0.
            if (size == 0) {
                EXPECT_EQ(0, record.calls);
            }
            zopFreeHttp(response);
        }
    }
}

TEST_F(BodyFunction, TakingAnythingButTheWholePieceEndsTheTransferWithError23) {
    // Each answer is computed from the length of the piece: for 10 bytes, one byte short returns 9
    // and one byte more returns 11. The pause value would make libcurl suspend the transfer if it
    // were passed on unchanged, so it has to end with the same error as the rest.
    const struct {
        const char* name;
        int at;
        uint32_t (*answer)(uint32_t length);
    } cases[] = {
        {"one byte short", 1, [](uint32_t length) { return length - 1; }},
        {"nothing", 1, [](uint32_t) { return 0u; }},
        {"nothing, later", 3, [](uint32_t) { return 0u; }},
        {"one byte more", 1, [](uint32_t length) { return length + 1; }},
        {"libcurl's pause value", 2, [](uint32_t) { return 0x10000001u; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyRecord record;
        record.shortAt = c.at;
        record.answer = c.answer;
        OptionsHandle options = BodyOptions(record);
        // A dripping body arrives in several pieces, which the cases that act on the second or
        // third call depend on.
        const std::string url = testsupport::HttpUrl("/drip/300/2");
        ResponseHandle response = zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0);
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(23, zopGetHttpError(response)) << "CURLE_WRITE_ERROR";
        EXPECT_EQ(c.at, record.calls) << "no piece after the short return";
        // A refused piece doesn't count, not even the part its answer claimed: after one byte
        // short on the first call both sides are 0.
        EXPECT_EQ(record.bytes.size(), zopGetHttpBodyLen(response)) << "the bytes taken";
        EXPECT_EQ(nullptr, zopGetHttpBody(response));
        // The status line came before the body, so it survives the failed write.
        EXPECT_EQ(200, zopGetHttpCode(response));
        zopFreeHttp(response);
    }
}

// The asynchronous calls and the downloads refuse an options object holding
// the function option `function` (nothing sent, no file made); with it
// unset, the same object is accepted again.
void ExpectRefusedUntilUnset(OptionsHandle options, int32_t function) {
    const std::string url = testsupport::HttpUrl("/bytes/10");
    auto never = [](ResponseHandle response, void*) { zopFreeHttp(response); };
    CompletionCallback callback = never;
    EXPECT_EQ(0u, zopAsyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0, callback, nullptr));
    EXPECT_EQ(0u, zopAsyncDownloadWith(options, url.c_str(), nullptr, "zop-never.bin", callback, nullptr));
    EXPECT_EQ(nullptr, zopSyncDownloadWith(options, url.c_str(), nullptr, "zop-never.bin"));
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "a", "b");
    EXPECT_EQ(0u, zopAsyncPostFormWith(options, url.c_str(), nullptr, form, callback, nullptr, 0));
    zopDeleteForm(form);
    EXPECT_FALSE(testsupport::ReadFileBytes("zop-never.bin").has_value());
    EXPECT_EQ(1, zopOptionsUnset(options, function));
    ResponseHandle response = zopSyncDownloadWith(options, url.c_str(), nullptr, "zop-never.bin");
    EXPECT_EQ(200, zopGetHttpCode(response));
    zopFreeHttp(response);
    std::remove("zop-never.bin");
}

TEST_F(BodyFunction, AsynchronousCallsAndDownloadsRefuseIt) {
    BodyRecord record;
    OptionsHandle options = BodyOptions(record);
    ExpectRefusedUntilUnset(options, ZOPOPT_BODY_FUNCTION);
    EXPECT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_BODY_FUNCTION, nullptr, nullptr)) << "null unsets";
    EXPECT_EQ(0, zopOptionsSetFunction(options, ZOPOPT_MAX_REDIRECTS, reinterpret_cast<ZopFunction>(&TakeBody),
                                       nullptr))
        << "not a function option";
    EXPECT_EQ(0, zopOptionsSetNumber(options, ZOPOPT_PROGRESS_FUNCTION, 1));
    EXPECT_EQ(0, zopOptionsSetFunction(nullptr, ZOPOPT_BODY_FUNCTION, reinterpret_cast<ZopFunction>(&TakeBody),
                                       nullptr));
    zopDeleteOptions(options);
    EXPECT_EQ(0, record.calls);
}

// Streamed and reported, then plain transfers on the same pooled handles:
// neither function is called again, and the plain body is kept.
TEST_F(BodyFunction, NeitherFunctionReachesTheNextTransferOnTheSameHandle) {
    BodyRecord body;
    ProgressRecord progress;
    OptionsHandle options = BodyOptions(body);
    zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, reinterpret_cast<ZopFunction>(&RecordProgress), &progress);
    const std::string url = testsupport::HttpUrl("/bytes/5000");
    zopFreeHttp(zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0));
    zopDeleteOptions(options);
    // Both counts are taken after the streamed transfer and must not move during the plain ones.
    const int bodyCalls = body.calls;
    const std::size_t reports = progress.reports.size();
    // If either function had never run, the comparisons at the end would hold without proving
    // anything.
    EXPECT_GT(bodyCalls, 0);
    EXPECT_GT(reports, 0u);
    // One call after another on the same thread, so that a handle given back can be taken again by
    // the next call.
    for (int i = 0; i < 3; ++i) {
        ResponseHandle plain = zopSyncRequest("GET", url.c_str(), nullptr, nullptr, 0);
        EXPECT_EQ(5000u, zopGetHttpBodyLen(plain));
        EXPECT_NE(nullptr, zopGetHttpBody(plain));
        zopFreeHttp(plain);
    }
    EXPECT_EQ(bodyCalls, body.calls);
    EXPECT_EQ(reports, progress.reports.size());
}

// ---- the header function ----

// What a header and a body function saw, in the order they saw it: "H" and
// the line for a header line, "B" and the bytes for a body piece (pieces in
// a row joined). At header line shortAt the header function takes nothing.
struct StreamRecord {
    std::vector<std::string> events;
    std::size_t headerCalls = 0;
    std::size_t shortAt = 0;
};

uint32_t ZOPHTTP_CALL TakeHeaderLine(void* userData, const char* line, uint32_t length) {
    auto* record = static_cast<StreamRecord*>(userData);
    if (++record->headerCalls == record->shortAt) return 0;
    record->events.push_back("H" + std::string(line, length));
    return length;
}

uint32_t ZOPHTTP_CALL TakeBodyPiece(void* userData, const char* data, uint32_t length) {
    auto* record = static_cast<StreamRecord*>(userData);
    if (record->events.empty() || record->events.back()[0] != 'B') record->events.push_back("B");
    record->events.back().append(data, length);
    return length;
}

OptionsHandle StreamOptions(StreamRecord& record, bool body = true) {
    OptionsHandle options = zopCreateOptions();
    EXPECT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_HEADER_FUNCTION,
                                       reinterpret_cast<ZopFunction>(&TakeHeaderLine), &record));
    if (body) {
        EXPECT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_BODY_FUNCTION,
                                           reinterpret_cast<ZopFunction>(&TakeBodyPiece), &record));
    }
    return options;
}

// The events without the lines the test does not look at (Date, Server and
// the like vary): status lines, the lines named, ends of heads and bodies.
std::vector<std::string> Shape(const StreamRecord& record, const std::vector<std::string>& names) {
    std::vector<std::string> shape;
    for (const std::string& event : record.events) {
        bool keep = event[0] == 'B' || event == "H\r\n" || event.compare(0, 6, "HHTTP/") == 0;
        for (const std::string& name : names) keep = keep || event.compare(1, name.size(), name) == 0;
        if (keep) shape.push_back(event);
    }
    return shape;
}

class HeaderFunction : public ProgressFunction {};

// Every head of the transfer, line by line as received, each whole before
// its body: the redirects followed, an interim answer, each attempt of a
// retry (whose bodies come after their own heads, so a host can tell them
// apart). The response itself keeps the final answer's lines as ever.
TEST_F(HeaderFunction, EveryHeadArrivesWholeBeforeItsBody) {
    const std::string flaky = "/flaky/header-function-" + testsupport::UniqueToken() + "/1/503?retry-after=0";
    const std::string flakyBody = std::string("flaky") + Pattern(59);
    const struct {
        const char* name;
        std::string path;
        const char* method;
        const char* headers;
        const char* body;
        bool form;
        std::vector<std::string> lines;
        std::vector<std::string> want;
        const char* lastLine;  // the response's last header line
    } cases[] = {
        {"redirects followed", "/redirect/2", "GET", nullptr, nullptr, false, {"X-Hop", "X-Final"},
         {"HHTTP/1.1 302 Found\r\n", "HX-Hop: 2\r\n", "H\r\n", "HHTTP/1.1 302 Found\r\n", "HX-Hop: 1\r\n", "H\r\n",
          "HHTTP/1.1 200 OK\r\n", "HX-Final: yes\r\n", "H\r\n", "Bdone"},
         "Content-Length: 4"},
        {"an interim answer first", "/mirror", "POST", "Expect: 100-continue", "sent", false, {},
         {"HHTTP/1.1 100 Continue\r\n", "H\r\n", "HHTTP/1.1 200 OK\r\n", "H\r\n", "Bsent"}, "Content-Length: 4"},
        {"each attempt of a retry", flaky, "GET", nullptr, nullptr, false, {"Retry-After"},
         {"HHTTP/1.1 503 Service Unavailable\r\n", "HRetry-After: 0\r\n", "H\r\n", "B503 flaky\n",
          "HHTTP/1.1 200 OK\r\n", "H\r\n", "B" + flakyBody},
         "Content-Length: 64"},
        {"a form post", "/status/404", nullptr, nullptr, nullptr, true, {},
         {"HHTTP/1.1 404 Not Found\r\n", "H\r\n", "B404 Not Found\n"}, "Content-Length: 14"},
        {"HEAD: the head alone", "/bytes/10", "HEAD", nullptr, nullptr, false, {"Content-Length"},
         {"HHTTP/1.1 200 OK\r\n", "HContent-Length: 10\r\n", "H\r\n"}, "Content-Length: 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRecord record;
        OptionsHandle options = StreamOptions(record);
        zopOptionsSetNumber(options, ZOPOPT_RETRIES, 1);
        const std::string url = testsupport::HttpUrl(c.path);
        ResponseHandle response;
        if (c.form) {
            FormHandle form = zopCreateForm();
            zopFormAddValue(form, "a", "b");
            response = zopSyncPostFormWith(options, url.c_str(), nullptr, form);
            zopDeleteForm(form);
        } else {
            response = zopSyncRequestWith(options, c.method, url.c_str(), c.headers, c.body,
                                          c.body != nullptr ? static_cast<uint32_t>(std::strlen(c.body)) : 0);
        }
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(0, zopGetHttpError(response));
        EXPECT_EQ(Shape(record, c.lines), c.want);
        const uint32_t count = zopGetHttpHeaderCount(response);
        ASSERT_GT(count, 0u);
        EXPECT_STREQ(c.lastLine, zopGetHttpHeaderLine(response, count - 1));
        EXPECT_EQ(nullptr, zopGetHttpHeader(response, "X-Hop")) << "the final answer's lines only";
        zopFreeHttp(response);
    }
}

// Set-Cookie lines reach the function as they arrived (the response still
// leaves them out); without a body function the body is kept as ever.
TEST_F(HeaderFunction, LinesArriveAsReceivedAndTheBodyIsKeptWithoutABodyFunction) {
    StreamRecord record;
    OptionsHandle options = StreamOptions(record, false);
    const std::string url = testsupport::HttpUrl("/set-cookie/flavour/oat");
    ResponseHandle response = zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0);
    zopDeleteOptions(options);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(Shape(record, {"Set-Cookie"}),
              (std::vector<std::string>{"HHTTP/1.1 200 OK\r\n", "HSet-Cookie: flavour=oat; Path=/\r\n", "H\r\n"}));
    EXPECT_EQ(nullptr, zopGetHttpHeader(response, "Set-Cookie"));
    ASSERT_NE(nullptr, zopGetHttpBody(response));
    EXPECT_EQ(std::string("set"), std::string(zopGetHttpBody(response), zopGetHttpBodyLen(response)));
    zopFreeHttp(response);
}

// Taking less than a line ends the transfer with error 23 at once: no line
// and no body piece after it. At the end of the head, the status is known
// and no body byte has been handed over (what a host does to refuse an
// answer by its status).
TEST_F(HeaderFunction, TakingLessThanTheLineEndsTheTransferWithError23) {
    for (std::size_t at : {std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(at == 1 ? "the status line" : "the end of the head");
        StreamRecord record;
        OptionsHandle options = StreamOptions(record);
        const std::string url = testsupport::HttpUrl("/status/404");
        // The end of the head: the last of the lines a full run sees.
        if (at == 0) {
            StreamRecord full;
            OptionsHandle probe = StreamOptions(full);
            zopFreeHttp(zopSyncRequestWith(probe, "GET", url.c_str(), nullptr, nullptr, 0));
            zopDeleteOptions(probe);
            ASSERT_EQ("H\r\n", full.events.at(full.headerCalls - 1));
            record.shortAt = full.headerCalls;
        } else {
            record.shortAt = at;
        }
        ResponseHandle response = zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0);
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(23, zopGetHttpError(response));
        EXPECT_EQ(record.shortAt - 1, record.events.size()) << "nothing after the short return";
        for (const std::string& event : record.events) EXPECT_EQ('H', event[0]) << "a body piece arrived";
        if (at == 0) {
            EXPECT_EQ(404, zopGetHttpCode(response));
        }
        zopFreeHttp(response);
    }
}

TEST_F(HeaderFunction, AsynchronousCallsAndDownloadsRefuseIt) {
    StreamRecord record;
    OptionsHandle options = StreamOptions(record, false);
    ExpectRefusedUntilUnset(options, ZOPOPT_HEADER_FUNCTION);
    EXPECT_EQ(0, zopOptionsSetNumber(options, ZOPOPT_HEADER_FUNCTION, 1)) << "a function option";
    zopDeleteOptions(options);
    EXPECT_EQ(0u, record.headerCalls);
}

// A plain transfer on the pooled handle afterwards: the function is not
// called again.
TEST_F(HeaderFunction, ItDoesNotReachTheNextTransferOnTheSameHandle) {
    StreamRecord record;
    OptionsHandle options = StreamOptions(record);
    const std::string url = testsupport::HttpUrl("/bytes/100");
    zopFreeHttp(zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0));
    zopDeleteOptions(options);
    const std::size_t calls = record.headerCalls;
    EXPECT_GT(calls, 0u);
    for (int i = 0; i < 3; ++i) {
        ResponseHandle plain = zopSyncRequest("GET", url.c_str(), nullptr, nullptr, 0);
        EXPECT_EQ(100u, zopGetHttpBodyLen(plain));
        zopFreeHttp(plain);
    }
    EXPECT_EQ(calls, record.headerCalls);
}

}  // namespace
