// Servers that misbehave (tests/support/testserver.py, /hostile and /raw),
// one table. Each row runs through the synchronous GET (libcurl's easy
// loop, body in memory), the asynchronous GET (the request service's wait
// loop) and the asynchronous download (its own thread and wait loop, a file
// sink and the cache, which must never keep a failed answer), the three at
// once, so the rows that stall cost their limit once.
//
// Whatever libcurl makes of a row, the library must report it honestly: a
// failure never reads as a success, and a success carries exactly the body
// the server sent. A failed transfer keeps at most a prefix of that body.
// Rows where the server stalls are bounded by short time limits, put back
// after every row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/CacheDatabase.h"
#include "curlstream/BufferWriter.h"
#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using testsupport::HttpUrl;
using testsupport::RawUrl;

// What the test server sends as body bytes: a literal, or its pattern
// (byte i is i % 251), as long as the connection lasts.
struct Sent {
    std::string literal;
    bool pattern = false;

    bool IsPrefix(const std::string& got) const {
        if (!pattern) return literal.compare(0, got.size(), got) == 0 && got.size() <= literal.size();
        for (std::size_t i = 0; i < got.size(); ++i)
            if (static_cast<unsigned char>(got[i]) != i % 251) return false;
        return true;
    }
};

std::string PatternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}
Sent Literal(const std::string& text) { return Sent{text, false}; }
Sent Pattern() { return Sent{std::string(), true}; }

enum Mode : unsigned { SyncGet = 1, AsyncGet = 2, AsyncDownload = 4, AllModes = 7 };
const char* ModeName(unsigned mode) {
    return mode == SyncGet ? "synchronous GET" : mode == AsyncGet ? "asynchronous GET" : "asynchronous download";
}

struct Row {
    const char* what;
    std::string url;
    bool succeeds;
    std::string body;  // a success's exact body
    Sent sent;         // what the server sends as body
    int32_t error;     // a failure's libcurl code
    // Time limits (0: none) and a limit for every in-memory buffer (0: none).
    uint32_t totalMs = 0, idleMs = 0;
    std::size_t memoryLimit = 0;
    unsigned modes = AllModes;
    // How many requests the server must see per mode (0: not counted).
    int requests = 0;
};

struct Outcome {
    bool done = false;
    int success = -1;
    int32_t error = -1;
    std::string errorText;
    std::string body;  // the body, or the downloaded file
};

void Record(ResponseHandle response, Outcome& outcome, const std::string* file) {
    outcome.success = zopIsSuccess(response);
    outcome.error = zopGetHttpError(response);
    const char* text = zopGetHttpErrorText(response);
    outcome.errorText = text != nullptr ? text : "<null>";
    if (file == nullptr) {
        const char* body = zopGetHttpBody(response);
        if (body != nullptr) outcome.body.assign(body, zopGetHttpBodyLen(response));
    }
    zopFreeHttp(response);
}

std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path).value_or(""); }

std::string CachedBody(const std::string& url) {
    CurlStream::BufferWriter copy;
    if (!CacheDatabase::Instance().CopyCachedBody(url.c_str(), &copy)) return "<none>";
    return std::string(copy.GetData(), copy.GetLength());
}

// The row's URL made unique for one mode of one run: the test server routes
// by path alone, so a query keeps the cache entries and request counts of
// the modes apart.
std::string UrlFor(const Row& row, const std::string& token) {
    return row.url + (row.url.find('?') == std::string::npos ? "?" : "&") + token;
}

struct Delivery {
    Outcome* outcome;
    const std::string* file;
};

void ZOPHTTP_CALL Deliver(ResponseHandle response, void* userData) {
    auto* delivery = static_cast<Delivery*>(userData);
    Record(response, *delivery->outcome, delivery->file);
    delivery->outcome->done = true;
}

class HostileServers : public ::testing::Test {
protected:
    void SetUp() override {
        directory = "zop-hostile-" + testsupport::UniqueToken();
        std::filesystem::create_directory(directory);
        zopHttpStartup();
        ASSERT_EQ(1, zopHttpSetCachePath(directory.c_str()));
    }
    void TearDown() override {
        zopHttpSetTimeouts(0, 0, 0);
        CurlStream::SetBufferAllocationLimitForTesting(0);
        zopHttpShutdown();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        std::filesystem::remove(directory + "-download.bin", ignored);
    }

    // Runs the row in each of its modes at once and checks every outcome.
    void Run(const Row& row) {
        SCOPED_TRACE(row.what);
        zopHttpSetTimeouts(0, row.totalMs, row.idleMs);
        CurlStream::SetBufferAllocationLimitForTesting(row.memoryLimit);

        std::string tokens[3], urls[3];
        Outcome outcomes[3];
        for (int m = 0; m < 3; ++m) {
            tokens[m] = testsupport::UniqueToken();
            urls[m] = UrlFor(row, tokens[m]);
        }
        // A failed download leaves the file as it was where nothing arrived.
        // Beside the cache directory: a download never writes into it.
        const std::string file = directory + "-download.bin";
        platform::RemoveFile(file.c_str());
        Delivery asyncGet{&outcomes[1], nullptr}, download{&outcomes[2], &file};
        if (row.modes & AsyncGet) {
            ASSERT_NE(0u, zopAsyncGet(urls[1].c_str(), nullptr, &Deliver, &asyncGet));
        }
        if (row.modes & AsyncDownload) {
            ASSERT_NE(0u, zopAsyncDownload(urls[2].c_str(), nullptr, file.c_str(), &Deliver, &download));
        }
        std::atomic<bool> syncDone{!(row.modes & SyncGet)};
        std::thread sync;
        if (row.modes & SyncGet)
            sync = std::thread([&] {
                Record(zopSyncGet(urls[0].c_str(), nullptr), outcomes[0], nullptr);
                outcomes[0].done = true;
                syncDone = true;
            });
        // Only a guard against a hang: every row ends within its limits.
        const bool ended = testsupport::PumpUntil(
            [&] {
                return syncDone.load() && (outcomes[1].done || !(row.modes & AsyncGet)) &&
                       (outcomes[2].done || !(row.modes & AsyncDownload));
            },
            std::chrono::seconds(120));
        if (sync.joinable()) sync.join();
        ASSERT_TRUE(ended) << "a transfer did not end";
        zopHttpSetTimeouts(0, 0, 0);
        CurlStream::SetBufferAllocationLimitForTesting(0);
        if (row.modes & AsyncDownload) outcomes[2].body = ReadFile(file);

        for (int m = 0; m < 3; ++m) {
            const unsigned mode = 1u << m;
            if (!(row.modes & mode)) continue;
            Check(row, mode, outcomes[m]);
            if (row.requests != 0) {
                EXPECT_EQ(row.requests, testsupport::FetchCount(tokens[m])) << ModeName(mode);
            }
        }
        if (row.modes & AsyncDownload) {
            // The cache keeps a complete answer, exactly, and nothing else.
            EXPECT_EQ(row.succeeds ? row.body : "<none>", CachedBody(urls[2])) << "the cache";
        }
    }

    void Check(const Row& row, unsigned mode, const Outcome& got) {
        SCOPED_TRACE(ModeName(mode));
        std::printf("[ row      ] %-55s %-22s success %d, error %d (%s), %zu body bytes\n", row.what,
                    ModeName(mode), got.success, got.error, got.errorText.c_str(), got.body.size());
        if (row.succeeds) {
            EXPECT_EQ(1, got.success) << got.errorText;
            EXPECT_TRUE(got.body == row.body) << "the body differs: " << got.body.size() << " bytes";
            return;
        }
        EXPECT_EQ(0, got.success) << "a failure reported as a success, with " << got.body.size() << " bytes";
        EXPECT_EQ(row.error, got.error) << got.errorText;
        EXPECT_STRNE("", got.errorText.c_str());
        EXPECT_TRUE(row.sent.IsPrefix(got.body))
            << got.body.size() << " bytes kept that the server did not send in that order";
    }

    std::string directory;
};

// Answers sent as exact bytes by /raw, which closes the connection after them.
const char kStorable[] = "Cache-Control: max-age=3600\r\n";
std::string RawAnswer(const std::string& statusLine, const std::string& headers = "") {
    return RawUrl(statusLine + "\r\n" + kStorable + headers + "Content-Length: 2\r\n\r\nok");
}
std::string RedirectTo(const std::string& location) {
    return RawUrl("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HostileServers, EveryOutcomeIsReportedHonestly) {
#if defined(_WIN32)
    const std::string localFile = "file:///C:/windows/win.ini";
    const int32_t kResetError = 18;  // CURLE_PARTIAL_FILE
#else
    const std::string localFile = "file:///etc/passwd";
    const int32_t kResetError = 56;  // CURLE_RECV_ERROR
#endif
    const std::string httpPort = std::to_string(testsupport::Address("ZOP_TEST_HTTP").port);
    const Sent ok = Literal("ok"), nothing = Literal("");
    Row rows[] = {
        // Header lines libcurl refuses: a line over its 100 KiB line limit
        // (reported as out of memory), a block over its 300 KiB limit.
        {"a 1 MiB header line", HttpUrl("/hostile/long-line/1048576"), false, "", ok, 27},
        {"100,000 header lines", HttpUrl("/hostile/many-lines/100000"), false, "", ok, 56},
        {"a NUL in a header line", RawAnswer("HTTP/1.1 200 OK", std::string("X-Nul: a\0b\r\n", 12)), false, "",
         ok, 8},
        {"a header line without a colon", RawAnswer("HTTP/1.1 200 OK", "no colon here\r\n"), false, "", ok, 8},
        // Status lines that are not HTTP/1.x ones read as HTTP/0.9, which
        // libcurl does not accept.
        {"a status line without a code", RawAnswer("HTTP/1.1 OK"), false, "", ok, 1},
        {"a four-digit status code", RawAnswer("HTTP/1.1 2000 OK"), false, "", ok, 1},
        {"a negative status code", RawAnswer("HTTP/1.1 -200 OK"), false, "", ok, 1},
        {"an unknown HTTP version", RawAnswer("HTTP/7.3 200 OK"), false, "", ok, 1},
        {"another protocol's status line", RawAnswer("SIP/2.0 200 OK"), false, "", ok, 1},
        {"binary bytes for a status line", RawUrl(std::string("\x16\x03\x01\x00\x02\x02\x28\0\r\n\r\n", 12)),
         false, "", nothing, 1},
        // Stalls, ended by the idle limit (whole seconds).
        {"the head, then silence", HttpUrl("/hostile/stall-after-head"), false, "", nothing, 28, 0, 1000},
        {"half a header block, then silence", HttpUrl("/hostile/stall-in-head"), false, "", nothing, 28, 0, 1000},
        // One byte a second is slow, not idle: with an idle limit of two
        // seconds the body arrives whole.
        {"a 1-byte-per-second trickle", HttpUrl("/drip/4/1000"), true, PatternBytes(4), Pattern(), 0, 30000, 2000},
        // Cut short: by a reset (which Wine's sockets report as an orderly
        // end, so libcurl finds the body short there), by a close before
        // the announced length.
        {"a reset in the middle of the body", HttpUrl("/hostile/reset/100000/50000"), false, "", Pattern(),
         kResetError},
        {"a Content-Length longer than the body, then close",
         RawUrl(std::string("HTTP/1.1 200 OK\r\n") + kStorable + "Content-Length: 1000\r\n\r\n" + PatternBytes(500)),
         false, "", Pattern(), 18},
        // A body that never ends: bounded by the total limit (a few MB
        // arrive meanwhile) ...
        {"an endless chunked body", HttpUrl("/hostile/endless/4096/1"), false, "", Pattern(), 28, 2000},
        // ... or, sent as fast as it is read, by running out of memory for
        // it (a limit on every buffer stands in for the end of memory; a
        // download writes to its file and is left out).
        {"an endless chunked body at full speed, memory running out", HttpUrl("/hostile/endless/65536/0"), false,
         "", Pattern(), 23, 20000, 0, 8 * 1024 * 1024, SyncGet | AsyncGet},
        // Redirects: a loop stops at the 31st, another scheme is not followed.
        {"a redirect loop", HttpUrl("/hostile/loop"), false, "", nothing, 47, 0, 0, 0, AllModes, 31},
        {"a redirect to file:", RedirectTo(localFile), false, "", nothing, 1},
        {"a redirect to ftp:", RedirectTo("ftp://127.0.0.1:" + httpPort + "/"), false, "", nothing, 1},
        {"a redirect to dict:", RedirectTo("dict://127.0.0.1:" + httpPort + "/"), false, "", nothing, 1},
    };
    for (const Row& row : rows) {
        Run(row);
        if (HasFatalFailure()) return;  // work of that row may still be under way
    }
}

// A transfer that ends after an interim answer (1xx) and before the final
// one has no status the host can use: every kind of transfer reports 0 and
// no header lines, not the interim block's, with the failure's error.
TEST_F(HostileServers, AnInterimAnswerAloneGivesNoStatusInEveryKindOfTransfer) {
    struct Server {
        const char* what;
        std::string url;
    } servers[] = {
        {"a 103 with a header line, then close", RawUrl("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n")},
        {"a 100, then close", RawUrl("HTTP/1.1 100 Continue\r\nLink: </a.css>\r\n\r\n")},
    };
    const std::string file = directory + "-download.bin";
    using Start = ResponseHandle (*)(const std::string& url, const std::string& file);
    struct Kind {
        const char* what;
        Start start;
    } kinds[] = {
        {"zopSyncGet", [](const std::string& url, const std::string&) { return zopSyncGet(url.c_str(), nullptr); }},
        {"zopSyncPost",
         [](const std::string& url, const std::string&) { return zopSyncPost(url.c_str(), nullptr, "ab", 2); }},
        {"zopSyncRequest PUT",
         [](const std::string& url, const std::string&) {
             return zopSyncRequest("PUT", url.c_str(), nullptr, "ab", 2);
         }},
        {"zopSyncPostForm",
         [](const std::string& url, const std::string&) {
             FormHandle form = zopCreateForm();
             zopFormAddValue(form, "a", "b");
             ResponseHandle response = zopSyncPostForm(url.c_str(), nullptr, form);
             zopDeleteForm(form);
             return response;
         }},
        {"zopSyncDownload",
         [](const std::string& url, const std::string& path) {
             return zopSyncDownload(url.c_str(), nullptr, path.c_str());
         }},
        {"zopAsyncGet",
         [](const std::string& url, const std::string&) {
             ResponseHandle response = nullptr;
             auto deliver = [](ResponseHandle r, void* slot) { *static_cast<ResponseHandle*>(slot) = r; };
             EXPECT_NE(0u, zopAsyncGet(url.c_str(), nullptr, deliver, &response));
             EXPECT_TRUE(testsupport::PumpUntil([&response] { return response != nullptr; }));
             return response;
         }},
        {"zopAsyncDownload",
         [](const std::string& url, const std::string& path) {
             ResponseHandle response = nullptr;
             auto deliver = [](ResponseHandle r, void* slot) { *static_cast<ResponseHandle*>(slot) = r; };
             EXPECT_NE(0u, zopAsyncDownload(url.c_str(), nullptr, path.c_str(), deliver, &response));
             EXPECT_TRUE(testsupport::PumpUntil([&response] { return response != nullptr; }));
             return response;
         }},
    };
    for (const Server& server : servers) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(server.what) + ", " + kind.what);
            ResponseHandle response = kind.start(UrlFor(Row{server.what, server.url, false, "", Sent{}, 0},
                                                        testsupport::UniqueToken()),
                                                 file);
            ASSERT_NE(nullptr, response);
            EXPECT_EQ(0, zopIsSuccess(response));
            EXPECT_EQ(0, zopGetHttpCode(response)) << "the interim status was reported";
            EXPECT_EQ(52, zopGetHttpError(response)) << zopGetHttpErrorText(response);  // CURLE_GOT_NOTHING
            EXPECT_EQ(0u, zopGetHttpHeaderCount(response));
            EXPECT_EQ(nullptr, zopGetHttpHeader(response, "Link")) << "the interim block's lines were kept";
            zopFreeHttp(response);
        }
    }
}

// HTTP/2 answers written frame by frame (tests/support/h2server.py): the
// head and some body, the server's PING answered (so both reached the
// client), then a stream or connection that ends badly. Each row runs
// through the synchronous GET, the asynchronous GET and the synchronous
// download, whose destination holds earlier bytes. A failure keeps the
// status and what arrived, as over HTTP/1.1, and a download that received
// no body byte leaves the destination as it was; libcurl's error is 92
// (the stream reset) or that of a connection that ended inside the body.
TEST_F(HostileServers, Http2AnswersThatEndBadlyAreFailuresThatKeepWhatArrived) {
#if defined(_WIN32)
    // Wine's Schannel reports the end of the TLS stream as a receive error.
    const int32_t kClosedInBody = 56;  // CURLE_RECV_ERROR
#else
    const int32_t kClosedInBody = 18;  // CURLE_PARTIAL_FILE
#endif
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    struct H2Row {
        const char* what;
        const char* path;
        int32_t error;      // 0: a success
        std::size_t bytes;  // the body bytes sent (the /bytes pattern)
        int status = 200;
        std::size_t kept = bytes;  // the body bytes the response keeps
    } rows[] = {
        {"a body ended by END_STREAM, no content-length", "/ok/1000", 0, 1000},
        {"an empty body ended by END_STREAM", "/ok/0", 0, 0},
        {"a body with its content-length", "/ok/1000/sized", 0, 1000},
        {"END_STREAM, then GOAWAY (NO_ERROR)", "/ok-goaway/1000", 0, 1000},
        {"RST_STREAM INTERNAL_ERROR inside the body", "/rst-2/1000", 92, 1000},
        {"RST_STREAM CANCEL before any body byte", "/rst-8/0", 92, 0},
        {"GOAWAY INTERNAL_ERROR inside the body, then close", "/goaway-2/1000", kClosedInBody, 1000},
        {"a bad padding length inside a sized body", "/bad-padding/1000/sized", 18, 1000},
        // The head, the body and the reset in one TLS record: libcurl gives
        // up the head and body it had in hand with the failure it found in
        // the same read, on both builds.
        {"RST_STREAM INTERNAL_ERROR in the head's own read", "/rst-2/1000/together", 92, 1000, 0, 0},
    };
    const std::string earlier = "the destination's earlier bytes";
    const std::string file = directory + "-download.bin";
    for (const H2Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string sent = PatternBytes(row.bytes);
        struct Got {
            int success = -1, status = -1, error = -1;
            std::string body, text;
        } got[3];
        auto record = [](ResponseHandle response, Got& into, bool download) {
            ASSERT_NE(nullptr, response);
            into.success = zopIsSuccess(response);
            into.status = zopGetHttpCode(response);
            into.error = zopGetHttpError(response);
            into.text = zopGetHttpErrorText(response);
            if (!download) into.body.assign(zopGetHttpBody(response), zopGetHttpBodyLen(response));
            zopFreeHttp(response);
        };
        const std::string url = testsupport::H2FramesUrl(row.path) + "?" + testsupport::UniqueToken();
        record(zopSyncGet(url.c_str(), nullptr), got[0], false);
        ResponseHandle delivered = nullptr;
        auto deliver = [](ResponseHandle r, void* slot) { *static_cast<ResponseHandle*>(slot) = r; };
        ASSERT_NE(0u, zopAsyncGet(url.c_str(), nullptr, deliver, &delivered));
        ASSERT_TRUE(testsupport::PumpUntil([&delivered] { return delivered != nullptr; }, std::chrono::seconds(60)));
        record(delivered, got[1], false);
        ASSERT_TRUE(testsupport::WriteFileBytes(file, earlier));
        record(zopSyncDownload(url.c_str(), nullptr, file.c_str()), got[2], true);
        got[2].body = ReadFile(file);

        const char* kinds[] = {"zopSyncGet", "zopAsyncGet", "zopSyncDownload"};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(kinds[k]);
            std::printf("[ row      ] %-55s %-16s success %d, status %d, error %d (%s), %zu bytes\n", row.what,
                        kinds[k], got[k].success, got[k].status, got[k].error, got[k].text.c_str(), got[k].body.size());
            EXPECT_EQ(row.error == 0 ? 1 : 0, got[k].success);
            EXPECT_EQ(row.error, got[k].error);
            EXPECT_EQ(row.status, got[k].status);
            // A download that received no body byte leaves the destination
            // as it was, unless it completed (an empty 200: an empty file).
            const std::string expected = k == 2 && row.kept == 0 && row.error != 0 ? earlier : sent.substr(0, row.kept);
            EXPECT_TRUE(got[k].body == expected) << got[k].body.size() << " bytes";
        }
        // The download's cache never keeps a failed answer.
        if (row.error != 0) {
            EXPECT_EQ("<none>", CachedBody(url)) << "the cache";
        } else if (row.bytes > 0) {
            EXPECT_EQ(sent, CachedBody(url)) << "the cache";
        }
    }
}

}  // namespace
