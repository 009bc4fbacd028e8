// What a finished transfer was (zopGetHttpInfo): a table of the ZOPINFO_*
// constants against transfers of known shape (a redirect chain followed and
// not followed, a POST, HTTPS to the test server and HTTP/2 to nginx, a
// failed connection, a download answered from the cache and one the server
// confirmed), the same figures through every kind of call, the phases in
// their order, and what a response whose easy handle ran someone else's
// transfer before must not tell as its own. The gtest main thread is the
// start-up thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/DirectoryTest.h"
#include "support/TestServers.h"
#include "support/TransferKinds.h"
#include "zophttp.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Kind;

std::int64_t Number(ResponseHandle response, int32_t info) {
    ZopInfoValue value{-1, nullptr};
    EXPECT_EQ(1, zopGetHttpInfo(response, info, &value)) << info;
    EXPECT_EQ(nullptr, value.text) << info;
    return value.number;
}

std::string Text(ResponseHandle response, int32_t info) {
    ZopInfoValue value{-1, nullptr};
    EXPECT_EQ(1, zopGetHttpInfo(response, info, &value)) << info;
    EXPECT_EQ(0, value.number) << info;
    EXPECT_NE(nullptr, value.text) << info;
    return value.text != nullptr ? value.text : "(null)";
}

int PortOf(const char* envName) { return testsupport::Address(envName).port; }

// One transfer of url through a kind of call (a GET, or a form post with one
// field); asynchronous ones are pumped until their completion.
ResponseHandle RunOne(Kind kind, OptionsHandle options, const std::string& url, const std::string& path) {
    testsupport::TransferCall call;
    call.destination = path;
    return testsupport::RunTransfer(kind, options, url, call);
}

class TransferInfo : public testsupport::DirectoryTest {
public:
    TransferInfo() : DirectoryTest("zop-info-") {}

};

// What one constant must be after one transfer.
struct Expect {
    int32_t info;
    enum How { Exactly, Positive, AtMost, Is } how;
    std::int64_t number = 0;
    std::string text = "";
};
Expect Exactly(int32_t info, std::int64_t n) { return {info, Expect::Exactly, n}; }
Expect Positive(int32_t info) { return {info, Expect::Positive}; }
Expect AtMost(int32_t info, std::int64_t n) { return {info, Expect::AtMost, n}; }
Expect IsText(int32_t info, const std::string& text) { return {info, Expect::Is, 0, text}; }

bool IsTextInfo(int32_t info) {
    return info == ZOPINFO_REMOTE_ADDRESS || info == ZOPINFO_LOCAL_ADDRESS || info == ZOPINFO_REDIRECT_URL ||
           info == ZOPINFO_SCHEME;
}

void CheckAll(ResponseHandle response, const std::vector<Expect>& expects) {
    for (const Expect& expect : expects) {
        SCOPED_TRACE("info " + std::to_string(expect.info));
        if (IsTextInfo(expect.info)) {
            EXPECT_EQ(expect.text, Text(response, expect.info));
            continue;
        }
        const std::int64_t got = Number(response, expect.info);
        switch (expect.how) {
            case Expect::Exactly: EXPECT_EQ(expect.number, got); break;
            case Expect::Positive: EXPECT_GT(got, 0); break;
            case Expect::AtMost: EXPECT_LE(got, expect.number); break;
            case Expect::Is: break;
        }
    }
}

// The phases of a transfer come one after the other, each counted from the
// start of its request and summed over a redirect chain: the look-up, the
// connection and the handshake (none of them on a connection kept alive)
// before the request went out, that before the first byte, all within the
// whole; a phase not reached is 0.
void CheckPhaseOrder(ResponseHandle response) {
    const std::int64_t lookup = Number(response, ZOPINFO_NAMELOOKUP_TIME_US);
    const std::int64_t connect = Number(response, ZOPINFO_CONNECT_TIME_US);
    const std::int64_t tls = Number(response, ZOPINFO_TLS_TIME_US);
    const std::int64_t pretransfer = Number(response, ZOPINFO_PRETRANSFER_TIME_US);
    const std::int64_t firstByte = Number(response, ZOPINFO_FIRST_BYTE_TIME_US);
    const std::int64_t total = Number(response, ZOPINFO_TOTAL_TIME_US);
    if (pretransfer != 0) {
        EXPECT_LE(lookup, pretransfer);
        EXPECT_LE(connect, pretransfer);
        EXPECT_LE(tls, pretransfer);
    }
    if (tls != 0) {
        EXPECT_LE(connect, tls);
    }
    if (firstByte != 0) {
        EXPECT_LE(pretransfer, firstByte);
    }
    for (std::int64_t phase : {lookup, connect, tls, pretransfer, firstByte})
        EXPECT_LE(phase, total);
    EXPECT_LE(Number(response, ZOPINFO_REDIRECT_TIME_US), total);
}

TEST_F(TransferInfo, TheConstantsAgainstTransfersOfKnownShape) {
    const std::int64_t httpPort = PortOf("ZOP_TEST_HTTP");
    const std::string cache = Path("cache");
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    const std::string fresh = token + "fresh";
    testsupport::SetResource(fresh, std::string(1234, 'c'), {"Cache-Control: max-age=3600"});
    const std::string stale = token + "stale";
    testsupport::SetResource(stale, std::string(999, 's'), {"Cache-Control: max-age=0", "ETag: \"s1\""});
    const std::string fileForCache = Path("cached.bin");
    // Each download is made once before its row, so the cache holds it.
    ResponseHandle warm = zopSyncDownload(testsupport::ResourceUrl(fresh).c_str(), nullptr, fileForCache.c_str());
    ASSERT_EQ(ZOPHTTP_CACHE_STORED, zopGetHttpCacheResult(warm));
    zopFreeHttp(warm);
    warm = zopSyncDownload(testsupport::ResourceUrl(stale).c_str(), nullptr, fileForCache.c_str());
    ASSERT_EQ(ZOPHTTP_CACHE_STORED, zopGetHttpCacheResult(warm));
    zopFreeHttp(warm);

    const std::vector<Expect> plainHttp = {Exactly(ZOPINFO_TLS_TIME_US, 0),  Exactly(ZOPINFO_HTTP_VERSION, 11),
                                           IsText(ZOPINFO_REMOTE_ADDRESS, "127.0.0.1"),
                                           Exactly(ZOPINFO_REMOTE_PORT, httpPort),
                                           IsText(ZOPINFO_LOCAL_ADDRESS, "127.0.0.1"), Positive(ZOPINFO_LOCAL_PORT),
                                           AtMost(ZOPINFO_CONNECTIONS_MADE, 1), IsText(ZOPINFO_SCHEME, "http")};
    // Every figure of a transfer that never reached a server, or of one
    // the cache answered, but for the body bytes.
    auto nothing = [](std::int64_t bodyBytes) {
        std::vector<Expect> zeros;
        for (int32_t info = ZOPINFO_TOTAL_TIME_US; info <= ZOPINFO_SCHEME; ++info) {
            if (IsTextInfo(info))
                zeros.push_back(IsText(info, ""));
            else
                zeros.push_back(Exactly(info, info == ZOPINFO_BODY_BYTES_RECEIVED ? bodyBytes : 0));
        }
        return zeros;
    };
    struct Row {
        const char* what;
        std::function<ResponseHandle(OptionsHandle)> run;
        std::vector<std::vector<Expect>> expects;
    };
    const std::string chain = testsupport::HttpUrl("/redirect/3");
    const std::string post(1000, 'p');
    const std::vector<Row> rows = {
        {"a chain of three redirects, followed",
         [&](OptionsHandle options) {
             return zopSyncRequestWith(options, "GET", chain.c_str(), nullptr, nullptr, 0);
         },
         {plainHttp,
          {Exactly(ZOPINFO_REDIRECT_COUNT, 3), Positive(ZOPINFO_REDIRECT_TIME_US), Positive(ZOPINFO_TOTAL_TIME_US),
           Positive(ZOPINFO_FIRST_BYTE_TIME_US), Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 4),
           Exactly(ZOPINFO_BODY_BYTES_SENT, 0), Positive(ZOPINFO_HEADER_BYTES_RECEIVED),
           Positive(ZOPINFO_HEADER_BYTES_SENT), Positive(ZOPINFO_DOWNLOAD_SPEED), Exactly(ZOPINFO_UPLOAD_SPEED, 0),
           IsText(ZOPINFO_REDIRECT_URL, "")}}},
        {"the same chain, redirects not followed",
         [&](OptionsHandle options) {
             zopOptionsSetNumber(options, ZOPOPT_FOLLOW_REDIRECTS, 0);
             return zopSyncRequestWith(options, "GET", chain.c_str(), nullptr, nullptr, 0);
         },
         {plainHttp,
          {Exactly(ZOPINFO_REDIRECT_COUNT, 0), Exactly(ZOPINFO_REDIRECT_TIME_US, 0),
           Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 0), IsText(ZOPINFO_REDIRECT_URL, testsupport::HttpUrl("/redirect/2"))}}},
        {"a POST of 1000 bytes, mirrored",
         [&](OptionsHandle options) {
             return zopSyncRequestWith(options, "POST", testsupport::HttpUrl("/mirror").c_str(), nullptr, post.data(),
                                       1000);
         },
         {plainHttp,
          {Exactly(ZOPINFO_BODY_BYTES_SENT, 1000), Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 1000),
           Positive(ZOPINFO_UPLOAD_SPEED), Exactly(ZOPINFO_REDIRECT_COUNT, 0)}}},
        {"HTTPS to the test server",
         [&](OptionsHandle options) {
             zopOptionsSetText(options, ZOPOPT_CA_BUNDLE, testsupport::CertPath().c_str());
             return zopSyncRequestWith(options, "GET", testsupport::HttpsUrl("/bytes/100").c_str(), nullptr, nullptr, 0);
         },
         {{Positive(ZOPINFO_TLS_TIME_US), Exactly(ZOPINFO_HTTP_VERSION, 11),
           Exactly(ZOPINFO_REMOTE_PORT, PortOf("ZOP_TEST_HTTPS")), Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 100),
           IsText(ZOPINFO_SCHEME, "https")}}},
        {"HTTP/2 over TLS to nginx",
         [&](OptionsHandle options) {
             zopOptionsSetText(options, ZOPOPT_CA_BUNDLE, testsupport::CertPath().c_str());
             return zopSyncRequestWith(options, "GET", testsupport::NginxH2Url("/hello.txt").c_str(), nullptr, nullptr,
                                       0);
         },
         {{Positive(ZOPINFO_TLS_TIME_US), Exactly(ZOPINFO_HTTP_VERSION, 20),
           Exactly(ZOPINFO_REMOTE_PORT, PortOf("ZOP_TEST_NGINX_H2")), Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 17)}}},
        {"a refused connection",
         [&](OptionsHandle options) {
             return zopSyncRequestWith(options, "GET", testsupport::DeadUrl("/").c_str(), nullptr, nullptr, 0);
         },
         {{Exactly(ZOPINFO_HTTP_VERSION, 0), Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 0),
           Exactly(ZOPINFO_HEADER_BYTES_RECEIVED, 0), Exactly(ZOPINFO_HEADER_BYTES_SENT, 0),
           Exactly(ZOPINFO_FIRST_BYTE_TIME_US, 0), IsText(ZOPINFO_REDIRECT_URL, "")}}},
        {"a download answered from the cache",
         [&](OptionsHandle options) {
             return zopSyncDownloadWith(options, testsupport::ResourceUrl(fresh).c_str(), nullptr, Path("hit.bin").c_str());
         },
         {nothing(1234)}},
        {"a download the server confirmed (304), served from the cache",
         [&](OptionsHandle options) {
             return zopSyncDownloadWith(options, testsupport::ResourceUrl(stale).c_str(), nullptr,
                                        Path("confirmed.bin").c_str());
         },
         {plainHttp,
          {Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 0), Positive(ZOPINFO_HEADER_BYTES_RECEIVED),
           Positive(ZOPINFO_HEADER_BYTES_SENT)}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OptionsHandle options = zopCreateOptions();
        ResponseHandle response = row.run(options);
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, response);
        for (const std::vector<Expect>& expects : row.expects) CheckAll(response, expects);
        CheckPhaseOrder(response);
        zopFreeHttp(response);
    }
    // The cache rows were what they claim.
    ResponseHandle hit = zopSyncDownload(testsupport::ResourceUrl(fresh).c_str(), nullptr, Path("again.bin").c_str());
    EXPECT_EQ(ZOPHTTP_CACHE_HIT, zopGetHttpCacheResult(hit));
    zopFreeHttp(hit);
    ResponseHandle confirmed =
        zopSyncDownload(testsupport::ResourceUrl(stale).c_str(), nullptr, Path("again2.bin").c_str());
    EXPECT_EQ(ZOPHTTP_CACHE_CONFIRMED, zopGetHttpCacheResult(confirmed));
    zopFreeHttp(confirmed);
}

// The same figures through each of the six kinds of call.
TEST_F(TransferInfo, EveryKindOfCall) {
    const std::int64_t httpPort = PortOf("ZOP_TEST_HTTP");
    for (Kind kind : testsupport::kKinds) {
        SCOPED_TRACE(testsupport::Name(kind));
        OptionsHandle options = zopCreateOptions();
        const std::string url = testsupport::HttpUrl("/redirect/2?" + token);
        ResponseHandle response = RunOne(kind, options, url, Path("kind.bin"));
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(200, zopGetHttpCode(response));
        CheckAll(response, {Exactly(ZOPINFO_REDIRECT_COUNT, 2), Exactly(ZOPINFO_BODY_BYTES_RECEIVED, 4),
                            Exactly(ZOPINFO_HTTP_VERSION, 11), Exactly(ZOPINFO_REMOTE_PORT, httpPort),
                            Positive(ZOPINFO_TOTAL_TIME_US), Positive(ZOPINFO_HEADER_BYTES_SENT)});
        CheckPhaseOrder(response);
        zopFreeHttp(response);
    }
}

// A pooled easy handle still holds the figures of the last transfer it ran:
// a download the cache answers on it tells none of them as its own (not its
// URL, not its sizes), and its end progress call gives the bytes copied.
struct EndCall {
    int64_t downNow = -1, downTotal = -1;
};
int32_t ZOPHTTP_CALL NoteEnd(void* userData, int64_t downNow, int64_t downTotal, int64_t, int64_t) {
    auto* end = static_cast<EndCall*>(userData);
    end->downNow = downNow;
    end->downTotal = downTotal;
    return 0;
}

TEST_F(TransferInfo, ADownloadFromTheCacheTellsNothingOfTheHandlesLastTransfer) {
    ASSERT_EQ(1, zopHttpSetCachePath(Path("cache").c_str()));
    const std::string name = token + "hit";
    testsupport::SetResource(name, std::string(321, 'h'), {"Cache-Control: max-age=3600"});
    const std::string url = testsupport::ResourceUrl(name);
    ResponseHandle stored = zopSyncDownload(url.c_str(), nullptr, Path("first.bin").c_str());
    ASSERT_EQ(ZOPHTTP_CACHE_STORED, zopGetHttpCacheResult(stored));
    zopFreeHttp(stored);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        // Another transfer on this thread, so the handle the download takes
        // ran it last (a thread gets back the handle it gave back).
        const std::string other = testsupport::HttpUrl("/redirect/1?" + token);
        ResponseHandle before = zopSyncGet(other.c_str(), nullptr);
        ASSERT_EQ(200, zopGetHttpCode(before));
        zopFreeHttp(before);
        EndCall end;
        OptionsHandle options = zopCreateOptions();
        zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, reinterpret_cast<ZopFunction>(&NoteEnd), &end);
        ResponseHandle hit =
            RunOne(async ? Kind::AsyncDownload : Kind::SyncDownload, options, url, Path(async ? "a.bin" : "s.bin"));
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, hit);
        EXPECT_EQ(ZOPHTTP_CACHE_HIT, zopGetHttpCacheResult(hit));
        EXPECT_EQ(url, zopGetHttpUrl(hit));
        EXPECT_EQ(321, Number(hit, ZOPINFO_BODY_BYTES_RECEIVED));
        EXPECT_EQ(0, Number(hit, ZOPINFO_REDIRECT_COUNT));
        EXPECT_EQ(0, Number(hit, ZOPINFO_TOTAL_TIME_US));
        EXPECT_EQ(321, end.downNow);
        EXPECT_EQ(321, end.downTotal);
        zopFreeHttp(hit);
    }
}

TEST_F(TransferInfo, RefusalsAndUnknownConstants) {
    ZopInfoValue value{7, "x"};
    EXPECT_EQ(0, zopGetHttpInfo(nullptr, ZOPINFO_TOTAL_TIME_US, &value));
    EXPECT_EQ(0, value.number);
    EXPECT_EQ(nullptr, value.text);
    ResponseHandle response = zopSyncGet(testsupport::HttpUrl("/bytes/10").c_str(), nullptr);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(0, zopGetHttpInfo(response, ZOPINFO_TOTAL_TIME_US, nullptr));
    for (int32_t unknown : {0, -1, ZOPINFO_SCHEME + 1, 1000}) {
        value = {7, "x"};
        EXPECT_EQ(0, zopGetHttpInfo(response, unknown, &value)) << unknown;
        EXPECT_EQ(0, value.number);
        EXPECT_EQ(nullptr, value.text);
    }
    EXPECT_EQ(10, Number(response, ZOPINFO_BODY_BYTES_RECEIVED));
    zopFreeHttp(response);
}

}  // namespace
