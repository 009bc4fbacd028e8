// The bound on a transfer's body (ZOPOPT_MAX_BODY_BYTES) as a host meets
// it: the host's bound in every kind of call and in the body function, the
// bytes kept when it is passed (up to the bound, or none for an answer that
// announced more), the default bound of a decoded body kept in memory and
// what lifts it, transfers side by side each with its own count; and, on
// the 32-bit build, a large decoded body in memory that ends at once when
// the address space runs out. The test server's /gzip-zeros/<n> answers n
// zero bytes gzipped, a thousand times smaller. The gtest main thread is
// the start-up thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"
#include "support/TransferKinds.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Kind;

constexpr int kFilesizeExceeded = 63;  // CURLE_FILESIZE_EXCEEDED
constexpr int kWriteError = 23;        // CURLE_WRITE_ERROR
constexpr std::uint64_t kMiB = 1024 * 1024;

// The kinds of call, and the synchronous ones with the body streamed to a
// body function.
struct Way {
    Kind kind;
    bool streamed;
};
const Way kWays[] = {{Kind::SyncRequest, false},  {Kind::AsyncRequest, false}, {Kind::SyncDownload, false},
                     {Kind::AsyncDownload, false}, {Kind::SyncForm, false},     {Kind::AsyncForm, false},
                     {Kind::SyncRequest, true},    {Kind::SyncForm, true}};

std::string NameOf(const Way& way) {
    return std::string(testsupport::Name(way.kind)) + (way.streamed ? " with a body function" : "");
}

struct Outcome {
    int error = -100;
    int status = 0;
    std::string errorText;
    // The body kept in memory, the bytes the body function took or the
    // destination's bytes (the file as it was when nothing replaced it);
    // only when the run keeps them.
    std::string body;
    std::uint64_t length = 0;  // of the body, also where it is not kept
    bool zeros = true;         // whether it is all zero bytes
};

bool AllZeros(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (bytes[i] != '\0') return false;
    return true;
}

// What a body function received.
struct Stream {
    std::string bytes;
    std::uint64_t length = 0;
    bool zeros = true;
    bool keep = true;
};

uint32_t ZOPHTTP_CALL TakePiece(void* userData, const char* data, uint32_t length) {
    auto* stream = static_cast<Stream*>(userData);
    if (stream->keep) stream->bytes.append(data, length);
    stream->length += length;
    stream->zeros = stream->zeros && AllZeros(data, length);
    return length;
}

// A file's length and whether it is all zero bytes, read piece by piece;
// its bytes too when keep.
void ReadFile(const std::string& path, bool keep, Outcome& outcome) {
    std::FILE* file = platform::OpenFile(path.c_str(), "rb");
    if (file == nullptr) {
        outcome.body = "<none>";
        return;
    }
    std::vector<char> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        if (keep) outcome.body.append(buffer.data(), n);
        outcome.length += n;
        outcome.zeros = outcome.zeros && AllZeros(buffer.data(), n);
    }
    std::fclose(file);
}

void ZOPHTTP_CALL Deliver(ResponseHandle response, void* slot) { *static_cast<ResponseHandle*>(slot) = response; }

// Options as a test sets them; bound < 0 leaves ZOPOPT_MAX_BODY_BYTES unset.
struct Options {
    OptionsHandle handle = zopCreateOptions();
    Options(bool decode, std::int64_t bound) {
        if (decode) {
            EXPECT_EQ(1, zopOptionsSetNumber(handle, ZOPOPT_DECOMPRESS, 1));
        }
        if (bound >= 0) {
            EXPECT_EQ(1, zopOptionsSetNumber(handle, ZOPOPT_MAX_BODY_BYTES, bound)) << bound;
        }
    }
    ~Options() { zopDeleteOptions(handle); }
};

// One transfer of url that way. A download's destination holds `before`
// first; keep false: a streamed body is counted, not kept.
Outcome Transfer(const Way& way, const std::string& url, bool decode, std::int64_t bound, const std::string& before = "",
            bool keep = true) {
    Options options(decode, bound);
    Stream stream;
    stream.keep = keep;
    if (way.streamed) {
        EXPECT_EQ(1, zopOptionsSetFunction(options.handle, ZOPOPT_BODY_FUNCTION,
                                           reinterpret_cast<ZopFunction>(&TakePiece), &stream));
    }
    const std::string path = "zop-bound-" + testsupport::UniqueToken() + ".bin";
    if (testsupport::IsDownload(way.kind)) {
        EXPECT_TRUE(testsupport::WriteFileBytes(path, before));
    }
    testsupport::TransferCall call;
    call.destination = path;
    call.limit = 120s;
    ResponseHandle response = testsupport::RunTransfer(way.kind, options.handle, url, call);
    Outcome outcome;
    if (response != nullptr) {
        outcome.error = zopGetHttpError(response);
        outcome.status = zopGetHttpCode(response);
        outcome.errorText = zopGetHttpErrorText(response);
        if (testsupport::IsDownload(way.kind)) {
            ReadFile(path, keep, outcome);
        } else if (way.streamed) {
            EXPECT_EQ(nullptr, zopGetHttpBody(response));
            EXPECT_EQ(static_cast<uint32_t>(stream.length), zopGetHttpBodyLen(response));
            outcome.body = stream.bytes;
            outcome.length = stream.length;
            outcome.zeros = stream.zeros;
        } else if (const char* body = zopGetHttpBody(response)) {
            outcome.length = zopGetHttpBodyLen(response);
            outcome.zeros = AllZeros(body, outcome.length);
            if (keep) outcome.body.assign(body, outcome.length);
        }
        zopFreeHttp(response);
    }
    std::remove(path.c_str());
    return outcome;
}

// The first n bytes of the test server's /bytes and /unsized bodies.
std::string Pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

std::string GzipZerosUrl(std::uint64_t n) { return testsupport::HttpUrl("/gzip-zeros/" + std::to_string(n)); }

class BodyBound : public ::testing::Test {
protected:
    void SetUp() override { zopHttpStartup(); }
    void TearDown() override { zopHttpShutdown(); }
};

TEST_F(BodyBound, TheOptionTakesABoundOfZeroOrMoreBytes) {
    Options options(false, -1);
    EXPECT_EQ(1, zopOptionsSetNumber(options.handle, ZOPOPT_MAX_BODY_BYTES, 0)) << "0: no bound";
    EXPECT_EQ(1, zopOptionsSetNumber(options.handle, ZOPOPT_MAX_BODY_BYTES, INT64_MAX));
    EXPECT_EQ(0, zopOptionsSetNumber(options.handle, ZOPOPT_MAX_BODY_BYTES, -1));
    EXPECT_EQ(0, zopOptionsSetText(options.handle, ZOPOPT_MAX_BODY_BYTES, "1000")) << "a number option";
    EXPECT_EQ(1, zopOptionsUnset(options.handle, ZOPOPT_MAX_BODY_BYTES));
}

// Every kind of call keeps to the host's bound, counting the bytes it hands
// over (decoded ones when it decodes): at the bound a body arrives whole;
// past it the transfer fails with 63 and keeps what came up to the bound,
// or nothing of an answer whose Content-Length announced more.
TEST_F(BodyBound, TheHostsBoundHoldsForEveryKindOfTransfer) {
    constexpr std::size_t kBound = 100000;
    const std::string before = "the destination as it was";
    struct Case {
        const char* what;
        std::string url;
        bool decode;
        int error;
        std::string kept;  // the body, the bytes streamed or the destination afterwards
        bool nothingArrives;
    };
    const Case cases[] = {
        {"announced, at the bound", testsupport::HttpUrl("/bytes/100000"), false, 0, Pattern(kBound), false},
        {"announced, one byte past", testsupport::HttpUrl("/bytes/100001"), false, kFilesizeExceeded, "", true},
        {"announced, far past", testsupport::HttpUrl("/bytes/50000000"), false, kFilesizeExceeded, "", true},
        {"unannounced, one byte past", testsupport::HttpUrl("/unsized/100001"), false, kFilesizeExceeded,
         Pattern(kBound), false},
        {"decoded, at the bound", GzipZerosUrl(kBound), true, 0, std::string(kBound, '\0'), false},
        {"decoded, one byte past", GzipZerosUrl(kBound + 1), true, kFilesizeExceeded, std::string(kBound, '\0'),
         false},
        {"decoded, a gigabyte from a megabyte", GzipZerosUrl(1024 * kMiB), true, kFilesizeExceeded,
         std::string(kBound, '\0'), false},
    };
    for (const Way& way : kWays) {
        for (const Case& c : cases) {
            SCOPED_TRACE(NameOf(way) + ", " + c.what);
            const Outcome outcome = Transfer(way, c.url, c.decode, kBound, before);
            EXPECT_EQ(c.error, outcome.error) << outcome.errorText;
            EXPECT_EQ(200, outcome.status);
            if (c.error != 0) {
                EXPECT_NE("", outcome.errorText);
            }
            // A download that failed keeps what arrived, and a destination
            // nothing arrived for stays as it was.
            const std::string expected =
                testsupport::IsDownload(way.kind) && c.nothingArrives ? before : c.kept;
            EXPECT_EQ(expected.size(), outcome.body.size());
            EXPECT_TRUE(expected == outcome.body) << "the bytes kept differ";
        }
    }
}

// A decoded body kept in memory stops at the default bound unless the host
// sets its own (0 lifts it); a body in a file or streamed to the host has
// no default bound.
TEST_F(BodyBound, ADecodedBodyInMemoryHasADefaultBoundTheHostCanLift) {
    const std::uint64_t bound = ZOPHTTP_DECODED_BODY_BOUND;
    const std::uint64_t size = bound + kMiB;
    struct Case {
        const char* what;
        Way way;
        std::int64_t bound;  // < 0: unset
        int error;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"in memory", {Kind::SyncRequest, false}, -1, kFilesizeExceeded, bound},
        {"in memory, asynchronously", {Kind::AsyncRequest, false}, -1, kFilesizeExceeded, bound},
        {"in memory, the bound raised to the body's size", {Kind::SyncRequest, false}, static_cast<std::int64_t>(size),
         0, size},
        {"in memory, no bound", {Kind::AsyncRequest, false}, 0, 0, size},
        {"in a file", {Kind::SyncDownload, false}, -1, 0, size},
        {"streamed to the host", {Kind::SyncRequest, true}, -1, 0, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Transfer(c.way, GzipZerosUrl(size), true, c.bound, "", false);
        EXPECT_EQ(c.error, outcome.error) << outcome.errorText;
        EXPECT_EQ(200, outcome.status);
        EXPECT_EQ(c.length, outcome.length);
        EXPECT_TRUE(outcome.zeros);
    }
}

// Transfers side by side each count their own body.
TEST_F(BodyBound, TransfersSideBySideEachKeepToTheirBound) {
    ASSERT_EQ(1, zopHttpSetConcurrency(8, 8));
    Options options(true, static_cast<std::int64_t>(kMiB));
    ResponseHandle responses[8] = {};
    for (ResponseHandle& response : responses) {
        ASSERT_NE(0u, zopAsyncRequestWith(options.handle, "GET", GzipZerosUrl(4096 * kMiB).c_str(), nullptr, nullptr,
                                          0, &Deliver, &response));
    }
    ASSERT_TRUE(testsupport::PumpUntil(
        [&] {
            for (ResponseHandle response : responses)
                if (response == nullptr) return false;
            return true;
        },
        120s));
    for (ResponseHandle response : responses) {
        EXPECT_EQ(kFilesizeExceeded, zopGetHttpError(response));
        EXPECT_EQ(kMiB, zopGetHttpBodyLen(response));
        zopFreeHttp(response);
    }
}

// On the 32-bit build a decoded body in memory grows until the address
// space has no room for it, then the transfer fails with 23 at once, as a
// plain body does; it never crawls on by a piece at a time.
TEST_F(BodyBound, ALargeDecodedBodyInMemoryEndsWhenTheAddressSpaceRunsOut) {
    if (sizeof(void*) > 4) GTEST_SKIP() << "a 64-bit build has the address space for it";
    struct Case {
        std::uint64_t size;
        bool mayFit;
    };
    const Case cases[] = {{600 * kMiB, true}, {3072 * kMiB, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Outcome outcome = Transfer({Kind::SyncRequest, false}, GzipZerosUrl(c.size), true, 0, "", false);
        EXPECT_EQ(200, outcome.status);
        if (outcome.error == 0) {
            EXPECT_TRUE(c.mayFit) << "more than the address space held";
            EXPECT_EQ(c.size, outcome.length);
        } else {
            EXPECT_EQ(kWriteError, outcome.error) << outcome.errorText;
            EXPECT_LT(outcome.length, c.size);
        }
        EXPECT_TRUE(outcome.zeros);
    }
}

}  // namespace
