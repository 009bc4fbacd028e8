// The synchronous exports and the accessors, called as a host calls them,
// against the test server (exact bytes) and nginx.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curlstream/BufferWriter.h"
#include "platform/Faults.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using testsupport::HttpUrl;
using testsupport::RawUrl;

// Lets a unique_ptr give the response back through zopFreeHttp, so it is released even when an
// ASSERT leaves a test early. A unique_ptr doesn't call its deleter for null, which is why the
// null case is called directly in RefusalsAndNullHandles.
struct Freer {
    void operator()(zopHttpResponse* response) const { zopFreeHttp(response); }
};
using Response = std::unique_ptr<zopHttpResponse, Freer>;

// Builds the text from the pointer and the reported length, not up to the first NUL, so NUL bytes
// inside a body survive. A null body and an empty one both come back as "", so tests that must
// tell them apart call zopGetHttpBody themselves.
std::string Body(ResponseHandle response) {
    const char* body = zopGetHttpBody(response);
    return body == nullptr ? std::string() : std::string(body, zopGetHttpBodyLen(response));
}

// The header lines of a raw request, without the request line.
std::vector<std::string> RequestHeaderLines(const std::string& raw) {
    std::vector<std::string> lines;
    // Index of the CR LF that ends the last header line, as the blank line follows at once. In
    // "GET / HTTP/1.1\r\nA: b\r\n\r\n" the first line starts at 16 and end is 20: the loop stores
    // 4 characters, moves to 22 and stops. Without header lines the start is already past end and
    // the result is empty. The text must hold a complete header block, since neither search is
    // checked here.
    std::size_t end = raw.find("\r\n\r\n");
    std::size_t position = raw.find("\r\n") + 2;
    while (position < end) {
        std::size_t next = raw.find("\r\n", position);
        lines.push_back(raw.substr(position, next - position));
        position = next + 2;
    }
    return lines;
}

TEST(SyncExports, RefusalsAndNullHandles) {
    // A refused call returns null, unlike a failed transfer, which returns a response with
    // zopIsSuccess 0. The two POSTs with a URL each break one rule: null data with a size of 1,
    // then valid data with a size of 0.
    const char data[] = "x";
    EXPECT_EQ(nullptr, zopSyncGet(nullptr, nullptr));
    EXPECT_EQ(nullptr, zopSyncGet(nullptr, "A: b"));
    EXPECT_EQ(nullptr, zopSyncPost(nullptr, nullptr, data, 1));
    EXPECT_EQ(nullptr, zopSyncPost("http://127.0.0.1/", nullptr, nullptr, 1));
    EXPECT_EQ(nullptr, zopSyncPost("http://127.0.0.1/", nullptr, data, 0));

    EXPECT_EQ(0, zopGetHttpCode(nullptr));
    EXPECT_EQ(nullptr, zopGetHttpBody(nullptr));
    EXPECT_EQ(0u, zopGetHttpBodyLen(nullptr));
    EXPECT_EQ(nullptr, zopGetHttpHeader(nullptr, "Content-Type"));
    EXPECT_EQ(0, zopIsSuccess(nullptr));
    zopFreeHttp(nullptr);
    zopHttpSetProxy(nullptr);

    // A live response is needed here so that the null header name is what gets tested and not a
    // null handle.
    Response response(zopSyncGet(HttpUrl("/status/200").c_str(), nullptr));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(nullptr, zopGetHttpHeader(response.get(), nullptr));
}

TEST(SyncExports, GetReturnsStatusHeadersAndBody) {
    Response response(zopSyncGet(testsupport::NginxUrl("/hello.txt").c_str(), nullptr));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(1, zopIsSuccess(response.get()));
    EXPECT_EQ(200, zopGetHttpCode(response.get()));
    EXPECT_EQ("hello from nginx\n", Body(response.get()));
    // The lookup ignores case: the same header is found under both spellings. The 17 is the length
    // of the body above, its newline included.
    ASSERT_NE(nullptr, zopGetHttpHeader(response.get(), "content-length"));
    EXPECT_STREQ("17", zopGetHttpHeader(response.get(), "Content-Length"));
    EXPECT_NE(nullptr, zopGetHttpHeader(response.get(), "etag"));
}

TEST(SyncExports, NullHeadersSendNoExtraLinesAndGivenLinesArriveUnchanged) {
    // The echo answers with the raw request as its body, so Body() shows what went over the wire.
    // The suffixes a, b and c keep the paths of the three kinds of request apart; the differing
    // request line is dropped by RequestHeaderLines and doesn't disturb the comparison.
    std::string token = testsupport::UniqueToken();
    Response plain(zopSyncGet(HttpUrl("/echo/" + token + "a").c_str(), nullptr));
    ASSERT_NE(nullptr, plain);
    std::vector<std::string> baseline = RequestHeaderLines(Body(plain.get()));

    // The cases pin down how the header text is split: CR and LF each end a line, pieces left
    // empty send nothing, and spaces inside a line are not trimmed. The last line needs no line
    // end.
    struct Case {
        const char* what;
        const char* headers;
        std::vector<std::string> added;
    } cases[] = {
        {"CR LF lines", "X-One: 1\r\nX-Two: 2\r\n", {"X-One: 1", "X-Two: 2"}},
        {"bare LF and blank lines", "\n\nX-One: 1\n\n\rX-Two: 2", {"X-One: 1", "X-Two: 2"}},
        {"leading spaces kept", "X-Spaced:   padded  ", {"X-Spaced:   padded  "}},
        {"only line ends", "\r\n\r\n", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        Response response(zopSyncGet(HttpUrl("/echo/" + token + "b").c_str(), c.headers));
        ASSERT_NE(nullptr, response) << c.what;
        std::vector<std::string> lines = RequestHeaderLines(Body(response.get()));
        // Comparing whole vectors checks the order too: the caller's lines come after the ones
        // sent without them, and none of those is changed, lost or doubled.
        std::vector<std::string> expected = baseline;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(expected, lines) << c.what;
    }

    // "Name:" with nothing after it removes a header libcurl would send itself.
    Response removed(zopSyncGet(HttpUrl("/echo/" + token + "c").c_str(), "Accept:"));
    // rfind with position 0 can match only at the start of the line, so a result other than 0
    // means the line doesn't begin with "Accept:". With the colon in the prefix, a header such as
    // Accept-Encoding would not count as a match.
    for (const std::string& line : RequestHeaderLines(Body(removed.get())))
        EXPECT_NE(0u, line.rfind("Accept:", 0)) << line;
}

TEST(SyncExports, PostSendsExactlyTheCallersBytes) {
    std::string token = testsupport::UniqueToken();
    std::vector<char> bytes(70000);
    // As 7 and 256 share no factor, any 256 bytes in a row hold each byte value once, NUL, CR and
    // LF among them. Text handling anywhere on the way would therefore show as a difference.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    // The call gets its own heap copy, which can be deleted straight after it, while bytes stays
    // alive for the comparison with the server's log.
    auto* copy = new std::vector<char>(bytes);

    Response response(zopSyncPost(HttpUrl("/echo/" + token).c_str(), "Content-Type: application/x-test",
                                  copy->data(), static_cast<uint32_t>(copy->size())));
    delete copy;  // the library keeps no reference to the caller's bytes
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(1, zopIsSuccess(response.get()));
    EXPECT_EQ(200, zopGetHttpCode(response.get()));

    // The log holds the request as the server received it, so the check doesn't depend on what the
    // library says it sent.
    std::string raw = testsupport::FetchLog(token);
    ASSERT_EQ(0u, raw.rfind("POST /echo/" + token + " HTTP/1.1\r\n", 0)) << raw.substr(0, 80);
    std::size_t end = raw.find("\r\n\r\n");
    // Must hold before end + 4 is used to skip the blank line and reach the body.
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), raw.substr(end + 4));
    std::vector<std::string> lines = RequestHeaderLines(raw);
    // The size is known before sending, so it is announced and the body is not chunked. The
    // comparison is with whole lines, spelling and spacing included.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Content-Length: 70000"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Content-Type: application/x-test"));
    EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), "Transfer-Encoding: chunked"));
}

TEST(SyncExports, BodiesArriveWholeWithNulBytesOrEmpty) {
    Response nul(zopSyncGet(HttpUrl("/nul").c_str(), nullptr));
    ASSERT_NE(nullptr, nul);
    EXPECT_EQ(5u, zopGetHttpBodyLen(nul.get()));
    // The length 5 must be given, because a std::string made from the literal alone would end at
    // the first NUL. For the same reason the STREQ below sees just "a".
    EXPECT_EQ(std::string("a\0b\0c", 5), Body(nul.get()));
    EXPECT_STREQ("a", zopGetHttpBody(nul.get()));

    // A 204 has no body by definition. It still counts as a success, and its headers can be read
    // as usual.
    Response empty(zopSyncGet(RawUrl("HTTP/1.1 204 No Content\r\nX-Kind: none\r\n\r\n").c_str(), nullptr));
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(1, zopIsSuccess(empty.get()));
    EXPECT_EQ(204, zopGetHttpCode(empty.get()));
    ASSERT_NE(nullptr, zopGetHttpBody(empty.get())) << "an empty body is an empty text, not null";
    EXPECT_STREQ("", zopGetHttpBody(empty.get()));
    EXPECT_EQ(0u, zopGetHttpBodyLen(empty.get()));
    EXPECT_STREQ("none", zopGetHttpHeader(empty.get(), "x-kind"));
}

TEST(SyncExports, ExactResponseBytesAreReadAsSent) {
    // Odd spacing, an interim 100 block and cookies, byte for byte.
    Response response(zopSyncGet(RawUrl("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                                        "HTTP/1.1 201 Created\r\n"
                                        "X-Spaced   :   value  \r\n"
                                        "Set-Cookie: id=1\r\n"
                                        "Content-Length: 2\r\n\r\nok")
                                     .c_str(),
                                 nullptr));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(201, zopGetHttpCode(response.get()));
    EXPECT_EQ("ok", Body(response.get()));
    // Spaces before the colon don't belong to the name and spaces after it are dropped, but those
    // at the end of the value stay: "X-Spaced   :   value  " reads as "value  ".
    EXPECT_STREQ("value  ", zopGetHttpHeader(response.get(), "X-SPACED"));
    EXPECT_EQ(nullptr, zopGetHttpHeader(response.get(), "X-Interim")) << "the interim block was kept";
    // The cookie line was in the final block, yet the lookup doesn't give it out.
    EXPECT_EQ(nullptr, zopGetHttpHeader(response.get(), "Set-Cookie"));
}

// An empty value reads as no header through zopGetHttpHeader, which hosts
// may test for; the line itself is listed as received.
TEST(SyncExports, AnEmptyHeaderValueReadsAsAbsentButItsLineIsListed) {
    Response response(zopSyncGet(
        RawUrl("HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Blank:   \r\nX-Blank: later\r\n"
               "X-Skipped:\r\nX-Skipped: v\r\nContent-Length: 0\r\n\r\n")
            .c_str(),
        nullptr));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(nullptr, zopGetHttpHeader(response.get(), "X-Empty"));
    // A line with only spaces after the colon ends the search, so the later "X-Blank: later" is
    // not reached. A line with nothing at all after the colon doesn't end it, which is why
    // X-Skipped gives "v" from its second line.
    EXPECT_EQ(nullptr, zopGetHttpHeader(response.get(), "X-Blank")) << "only spaces after the colon";
    EXPECT_STREQ("v", zopGetHttpHeader(response.get(), "X-Skipped")) << "nothing after the colon is passed over";
    std::vector<std::string> lines;
    // The enumeration runs from 0 to the count minus 1 in the order received, repeated names
    // included, with the spaces after the colon untouched.
    for (uint32_t i = 0; i < zopGetHttpHeaderCount(response.get()); ++i)
        lines.push_back(zopGetHttpHeaderLine(response.get(), i));
    EXPECT_EQ((std::vector<std::string>{"X-Empty:", "X-Blank:   ", "X-Blank: later", "X-Skipped:", "X-Skipped: v",
                                        "Content-Length: 0"}),
              lines);
}

TEST(SyncExports, RedirectsKeepOnlyTheLastBlock) {
    Response response(zopSyncGet(HttpUrl("/redirect/3").c_str(), nullptr));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(1, zopIsSuccess(response.get()));
    EXPECT_EQ(200, zopGetHttpCode(response.get()));
    EXPECT_EQ("done", Body(response.get()));
    EXPECT_STREQ("yes", zopGetHttpHeader(response.get(), "X-Final"));
    // Headers of the hops before the last must not show through, or a host could take a redirect's
    // header for one of the final answer. The Location check against nginx below tests the same
    // rule.
    EXPECT_EQ(nullptr, zopGetHttpHeader(response.get(), "X-Hop"));

    Response nginx(zopSyncGet(testsupport::NginxUrl("/redirect").c_str(), nullptr));
    ASSERT_NE(nullptr, nginx);
    EXPECT_EQ(200, zopGetHttpCode(nginx.get()));
    EXPECT_EQ("hello from nginx\n", Body(nginx.get()));
    EXPECT_EQ(nullptr, zopGetHttpHeader(nginx.get(), "Location"));
}

TEST(SyncExports, HttpErrorsAreSuccessfulTransfers) {
    Response missing(zopSyncGet(testsupport::NginxUrl("/no-such-file").c_str(), nullptr));
    ASSERT_NE(nullptr, missing);
    // zopIsSuccess tells whether the transfer completed, not whether the server was content. A
    // host has to look at the code as well to notice a 404 or a 500.
    EXPECT_EQ(1, zopIsSuccess(missing.get()));
    EXPECT_EQ(404, zopGetHttpCode(missing.get()));
    EXPECT_NE(std::string::npos, Body(missing.get()).find("404 Not Found")) << "the error page is the body";

    Response failed(zopSyncGet(HttpUrl("/status/500").c_str(), nullptr));
    EXPECT_EQ(1, zopIsSuccess(failed.get()));
    EXPECT_EQ(500, zopGetHttpCode(failed.get()));
}

TEST(SyncExports, TransferFailuresAreReportedThroughTheResponse) {
    // In none of these cases does a status line arrive, so the code stays 0. The caller still gets
    // a response with an empty, non-null body and can use the accessors without a special case.
    struct Case {
        const char* what;
        std::string url;
    } cases[] = {
        {"connection refused", testsupport::DeadUrl("/")},
        {"connection closed without an answer", HttpUrl("/gone")},
        {"empty URL", ""},
        {"unsupported scheme", "gopherx://127.0.0.1/"},
    };
    for (const Case& c : cases) {
        Response response(zopSyncGet(c.url.c_str(), nullptr));
        ASSERT_NE(nullptr, response) << c.what;
        EXPECT_EQ(0, zopIsSuccess(response.get())) << c.what;
        EXPECT_EQ(0, zopGetHttpCode(response.get())) << c.what;
        ASSERT_NE(nullptr, zopGetHttpBody(response.get())) << c.what;
        EXPECT_STREQ("", zopGetHttpBody(response.get())) << c.what;
        EXPECT_EQ(nullptr, zopGetHttpHeader(response.get(), "Content-Length")) << c.what;
    }

    // A connection cut inside the body: the status arrived, the transfer failed.
    Response cut(zopSyncGet(HttpUrl("/cut").c_str(), nullptr));
    ASSERT_NE(nullptr, cut);
    // Status and success disagree here: the code is 200 and 10 bytes were kept, but only
    // zopIsSuccess shows that the body is incomplete.
    EXPECT_EQ(0, zopIsSuccess(cut.get()));
    EXPECT_EQ(200, zopGetHttpCode(cut.get()));
    EXPECT_EQ(10u, zopGetHttpBodyLen(cut.get()));
}

TEST(SyncExports, RunningOutOfMemoryForTheBodyFailsTheTransfer) {
    // 256 KiB is 262144 bytes, far below the 2000000 requested, so the body can't be stored whole.
    CurlStream::SetBufferAllocationLimitForTesting(256 * 1024);
    Response response(zopSyncGet(HttpUrl("/bytes/2000000").c_str(), nullptr));
    // Put back before the first ASSERT, which would leave the test at once and let the limit reach
    // into the tests that follow.
    CurlStream::SetBufferAllocationLimitForTesting(0);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(0, zopIsSuccess(response.get())) << "a body that could not be kept was reported as a success";
    EXPECT_EQ(200, zopGetHttpCode(response.get()));
    // What was stored before the failure may remain, so the test asks only that it is less than
    // the whole.
    EXPECT_LT(zopGetHttpBodyLen(response.get()), 2000000u);
}

// A body longer than the 32-bit length can express fails instead of
// reporting its length modulo 2^32; a lower limit stands in for 4 GiB.
TEST(SyncExports, ABodyBeyondTheLengthLimitFailsTheTransfer) {
    struct Case {
        const char* what;
        std::string url;
        // Compared only when kept is true; the refused cases are held to the limit instead.
        std::uint32_t bodyLength;
        bool kept;
    };
    // Without a Content-Length the body ends when the connection closes, so its size can't be
    // judged from the headers and the limit has to act while bytes arrive. The announced cases
    // cover the other way, where the length is known beforehand.
    std::string unannounced1000 = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1000, 'u');
    std::string unannounced1001 = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1001, 'u');
    const Case cases[] = {
        {"announced, at the limit", HttpUrl("/bytes/1000"), 1000, true},
        {"announced, one byte beyond", HttpUrl("/bytes/1001"), 0, false},
        {"announced, far beyond", HttpUrl("/bytes/3000000"), 0, false},
        {"unannounced, at the limit", RawUrl(unannounced1000), 1000, true},
        {"unannounced, one byte beyond", RawUrl(unannounced1001), 0, false},
    };
    CurlStream::SetBufferLengthLimitForTesting(1000);
    for (const Case& c : cases) {
        Response response(zopSyncGet(c.url.c_str(), nullptr));
        ASSERT_NE(nullptr, response) << c.what;
        EXPECT_EQ(200, zopGetHttpCode(response.get())) << c.what;
        EXPECT_EQ(c.kept ? 1 : 0, zopIsSuccess(response.get())) << c.what;
        if (c.kept) {
            EXPECT_EQ(c.bodyLength, zopGetHttpBodyLen(response.get())) << c.what;
        } else {
            // The code libcurl gives when the receiver of the body doesn't accept the data. The
            // status is still 200 because the header block came before it.
            EXPECT_EQ(CURLE_WRITE_ERROR, zopGetHttpError(response.get())) << c.what;
            EXPECT_LE(zopGetHttpBodyLen(response.get()), 1000u) << c.what;
        }
    }
    // Zero ends the test limit for the tests that follow.
    CurlStream::SetBufferLengthLimitForTesting(0);
}

// An announced body beyond the one-allocation size lives in reserved
// address space: every byte arrives where it belongs.
TEST(SyncExports, ALargeAnnouncedBodyArrivesWhole) {
    // The extra 3 MiB and 7 bytes put the size clearly past the limit and keep it off a round
    // boundary, so the last piece is a partial one.
    const std::uint32_t size = CurlStream::BufferWriter::kReserveLimit + 3 * 1024 * 1024 + 7;
    Response response(zopSyncGet(HttpUrl("/bytes/" + std::to_string(size)).c_str(), nullptr));
    ASSERT_NE(nullptr, response);
    ASSERT_EQ(1, zopIsSuccess(response.get()));
    ASSERT_EQ(size, zopGetHttpBodyLen(response.get()));
    const char* body = zopGetHttpBody(response.get());
    // The server's byte at i is i % 251. As 251 is prime, the pattern doesn't repeat in step with
    // blocks of a power of two: data shifted by 4096 bytes would be off by 80. Counting the wrong
    // bytes gives one failure instead of one for each byte.
    std::uint32_t wrong = 0;
    for (std::uint32_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(body[i]) != i % 251) ++wrong;
    EXPECT_EQ(0u, wrong);
    // A terminator follows the body and is not part of the reported length, so index size can be
    // read.
    EXPECT_EQ('\0', body[size]);
}

// A request that cannot be made whole for want of memory is not sent: the
// response reports a transfer that did not complete (libcurl would otherwise
// send the request without the lost header line, or write the body to its
// own default sink while the response read as a success). The allocations
// in order: the response (without it the call is refused), the copy of the
// host's line, the header sink, the body sink.
TEST(SyncExports, ARequestThatCannotBePreparedIsNotSent) {
    // Skips no allocation and fails one, which hits the response itself. With no object to report
    // through, the call can only return null.
    platform::InjectFault(platform::FaultPoint::Allocation, 0, 1);
    EXPECT_EQ(nullptr, zopSyncGet(HttpUrl("/status/200").c_str(), "X-A: b"));
    platform::ClearFaults();
    // skip is the number of allocations let through before one fails. With 1 the response is made
    // and the copy of the header line fails; with 3 the response, the line and the header sink are
    // made and the body sink fails. A change in the order of allocations in the library changes
    // what each row tests.
    const struct {
        int skip;
        const char* lost;
    } cases[] = {{1, "the host's header line"}, {2, "the header sink"}, {3, "the body sink"}};
    for (const auto& c : cases) {
        const std::string token = testsupport::UniqueToken();
        const char data[] = "body";
        platform::InjectFault(platform::FaultPoint::Allocation, c.skip, 1);
        Response get(zopSyncGet(HttpUrl("/echo/" + token).c_str(), "X-A: b"));
        // Armed anew, as the one failure was meant for the GET, and counting starts again with the
        // response of the POST.
        platform::InjectFault(platform::FaultPoint::Allocation, c.skip, 1);
        Response post(zopSyncPost(HttpUrl("/echo/" + token).c_str(), "X-A: b", data, 4));
        // Cleared before the checks, so that no fault is left for the accessors or for the request
        // to the test server in FetchCount.
        platform::ClearFaults();
        for (const Response* response : {&get, &post}) {
            ASSERT_NE(nullptr, *response) << "without " << c.lost;
            EXPECT_EQ(0, zopIsSuccess(response->get())) << "without " << c.lost;
            EXPECT_EQ(ZOPHTTP_ERROR_NOT_COMPLETED, zopGetHttpError(response->get())) << "without " << c.lost;
            EXPECT_STREQ("the transfer did not complete", zopGetHttpErrorText(response->get())) << "without " << c.lost;
            EXPECT_EQ(0, zopGetHttpCode(response->get())) << "without " << c.lost;
        }
        // GET and POST share the token, so a count of 0 covers both.
        EXPECT_EQ(0, testsupport::FetchCount(token)) << "a request went out without " << c.lost;
    }
}

TEST(SyncExports, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The start value -1 differs from the 0 stored for a failed check.
    std::vector<int> codes(8, -1);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &codes] {
            // Each thread asks for a different size, 1000 to 1007 bytes, so a response handed to
            // the wrong thread shows in its length.
            Response response(zopSyncGet(HttpUrl("/bytes/" + std::to_string(1000 + i)).c_str(), nullptr));
            codes[i] = zopIsSuccess(response.get()) == 1 && zopGetHttpBodyLen(response.get()) == 1000u + i
                           ? zopGetHttpCode(response.get())
                           : 0;
        });
    for (std::thread& thread : threads) thread.join();
    for (int code : codes) EXPECT_EQ(200, code);
}

// A response's header lines are parsed when they are first asked for: many
// threads asking at once (lookups and the enumeration, of a response nobody
// read before) all see the same lines, the same pointers, and the interim
// block and the cookies left out. ThreadSanitizer watches the first parse.
TEST(SyncExports, HeaderLinesAskedFromManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    const std::string url = RawUrl("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\nSet-Cookie: id=1\r\nX-A: one\r\n"
                                   "X-B: two\r\nContent-Length: 2\r\n\r\nok");
    for (int round = 0; round < kRounds; ++round) {
        // A fresh response for each round, because the first parse can happen only once per
        // response. The rounds give the threads more chances to meet in it.
        Response response(zopSyncGet(url.c_str(), nullptr));
        ASSERT_EQ(1, zopIsSuccess(response.get()));
        std::atomic<int> ready{0};
        std::vector<std::string> seen(kThreads);
        std::vector<const char*> pointers(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // The threads wait for each other here, so that their first accessor calls fall as
                // close together as possible instead of one thread finishing before the next has
                // started.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                // Half the threads look one up first, half enumerate first.
                std::string text;
                // Stays null in the odd threads until they have enumerated; they do the lookup
                // afterwards, so all threads end with a value to compare.
                const char* b = nullptr;
                if (t % 2 == 0) b = zopGetHttpHeader(response.get(), "x-b");
                const uint32_t count = zopGetHttpHeaderCount(response.get());
                for (uint32_t i = 0; i < count; ++i) text += std::string(zopGetHttpHeaderLine(response.get(), i)) + "|";
                if (b == nullptr) b = zopGetHttpHeader(response.get(), "x-b");
                const char* interim = zopGetHttpHeader(response.get(), "X-Interim");
                text += std::string(b != nullptr ? b : "<none>") + (interim != nullptr ? "|interim" : "");
                // Each thread writes only its own elements, and the main thread reads them after
                // the joins, so the test adds no race of its own.
                seen[t] = text;
                pointers[t] = b;
            });
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) {
            // Three lines, each followed by "|", then the looked-up value of X-B. A cookie line
            // would appear among them, and a kept interim header would add "|interim" at the end.
            EXPECT_EQ("X-A: one|X-B: two|Content-Length: 2|two", seen[t]) << "thread " << t;
            // Equal text could come from separate parses; equal pointers show that the threads
            // read the same stored lines.
            EXPECT_EQ(pointers[0], pointers[t]) << "thread " << t << " read other lines";
        }
    }
}

TEST(SyncExports, RedirectsStopAfterThirty) {
    // Exactly at the limit: thirty redirects are followed and the page after them arrives.
    Response thirty(zopSyncGet(HttpUrl("/redirect/30").c_str(), nullptr));
    EXPECT_EQ(1, zopIsSuccess(thirty.get()));
    EXPECT_EQ("done", Body(thirty.get()));
    // The 31st redirect, and a chain that would not end, fail the transfer.
    for (const char* path : {"/redirect/31", "/redirect/1000000"}) {
        Response response(zopSyncGet(HttpUrl(path).c_str(), nullptr));
        ASSERT_NE(nullptr, response) << path;
        EXPECT_EQ(0, zopIsSuccess(response.get())) << path;
        // The code is that of the redirect that was not followed any more, so a 302 together with
        // zopIsSuccess 0 is what a host sees in this case.
        EXPECT_EQ(302, zopGetHttpCode(response.get())) << path;
    }
}

TEST(SyncExports, OnlyHttpAndHttpsAreSpokenAlsoAfterARedirect) {
#if defined(_WIN32)
    // A file that systems of this kind normally have, so that reading it would give a body and be
    // noticed.
    const std::string localFile = "file:///C:/windows/win.ini";
#else
    const std::string localFile = "file:///etc/hostname";
#endif
    // The ftp and dict URLs use the port of the running test server, so something does listen
    // there and the failure can't be put down to a refused connection. The last case reaches the
    // file through a redirect, where the scheme has to be checked again.
    const std::string cases[] = {
        localFile,
        "ftp://127.0.0.1:" + std::to_string(testsupport::Address("ZOP_TEST_HTTP").port) + "/",
        "dict://127.0.0.1:" + std::to_string(testsupport::Address("ZOP_TEST_HTTP").port) + "/",
        RawUrl("HTTP/1.1 302 Found\r\nLocation: " + localFile + "\r\nContent-Length: 0\r\n\r\n"),
    };
    for (const std::string& url : cases) {
        Response response(zopSyncGet(url.c_str(), nullptr));
        ASSERT_NE(nullptr, response) << url;
        EXPECT_EQ(0, zopIsSuccess(response.get())) << url;
        EXPECT_EQ("", Body(response.get())) << url << ": something was read";
    }
}

TEST(SyncExports, PostsAreSentAgainWithTheirBodyAfter307And308) {
    // 307 and 308 require the method and body to be kept, while libcurl by default turns a POST
    // into a GET after a 301 or 302. The body therefore has to be readable from its start a second
    // time.
    std::string bytes(70000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 241);
    for (const char* code : {"307", "308"}) {
        std::string token = testsupport::UniqueToken();
        Response response(zopSyncPost(HttpUrl(std::string("/moved/") + code + "/echo/" + token).c_str(), nullptr,
                                      bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_EQ(1, zopIsSuccess(response.get())) << code;
        EXPECT_EQ(200, zopGetHttpCode(response.get())) << code;
        std::string raw = testsupport::FetchLog(token);
        // The first request went to a path starting with /moved/, so this prefix shows that the
        // log holds the second one, and that it is still a POST.
        ASSERT_EQ(0u, raw.rfind("POST /echo/" + token, 0)) << code << ": the redirect was not followed with a POST";
        // EXPECT_TRUE on the comparison keeps a failure from printing both 70000-byte strings.
        EXPECT_TRUE(bytes == raw.substr(raw.find("\r\n\r\n") + 4)) << code << ": the body sent again differs";
    }
}

}  // namespace
