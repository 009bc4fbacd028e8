// Certificate verification against a local HTTPS server whose certificate
// (for localhost) is self-signed, and HTTP/2 over TLS.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Downloads.h"
#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

TEST(Tls, SelfSignedCertificateFailsPeerVerification) {
#if defined(_WIN32)
    GTEST_SKIP() << "not applicable under Wine: its Schannel accepts any server certificate, "
                    "so peer verification cannot fail here (real Windows rejects it)";
#endif
    ResponseHandle response = zopSyncGet(testsupport::HttpsUrl("/status/200").c_str(), nullptr);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(0, zopIsSuccess(response));
    EXPECT_EQ(0, zopGetHttpCode(response));
    zopFreeHttp(response);
}

TEST(Tls, TheSameServerAnswersWhenItsCertificateIsTrusted) {
    // The server itself works: with its certificate as the CA a raw libcurl
    // transfer succeeds, so the failure above is the verification.
    CURL* handle = curl_easy_init();
    ASSERT_NE(nullptr, handle);
    std::string url = testsupport::HttpsUrl("/status/200");
    std::string cert = testsupport::CertPath();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    EXPECT_EQ(CURLE_OK, curl_easy_perform(handle));
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(200, code);
    curl_easy_cleanup(handle);
}

// What an answer of nginx's /protocol says: the protocol the request arrived
// in ("HTTP/2.0", "HTTP/1.1"), its body, when the X-Protocol header agrees;
// otherwise a description of what went wrong. Frees the response.
std::string ProtocolOf(ResponseHandle response) {
    if (response == nullptr) return "<no response>";
    std::string seen;
    if (zopGetHttpError(response) != 0) {
        seen = std::string("<error> ") + zopGetHttpErrorText(response);
    } else if (zopGetHttpCode(response) != 200) {
        seen = "<status> " + std::to_string(zopGetHttpCode(response));
    } else {
        seen.assign(zopGetHttpBody(response), zopGetHttpBodyLen(response));
        // Found whatever the case of the name (HTTP/2 sends it lower case).
        const char* header = zopGetHttpHeader(response, "X-Protocol");
        if (header == nullptr || seen != header) seen += " <X-Protocol: " + std::string(header ? header : "none") + ">";
        // The status line ("HTTP/2 200", "HTTP/1.1 200 OK") is no header line.
        for (uint32_t i = 0; i < zopGetHttpHeaderCount(response); ++i) {
            if (std::string(zopGetHttpHeaderLine(response, i)).rfind("HTTP/", 0) == 0)
                seen += " <status line as header>";
        }
    }
    zopFreeHttp(response);
    return seen;
}

std::vector<std::string> delivered;

void ZOPHTTP_CALL CollectProtocol(ResponseHandle response, void*) { delivered.push_back(ProtocolOf(response)); }

// HTTP/2 is agreed on through ALPN in the TLS handshake: an HTTPS request to
// the nginx that offers it travels as HTTP/2, a plain HTTP one as HTTP/1.1
// (libcurl's default asks for h2 over TLS only). The win32 build gets this
// from its own libcurl: nghttp2 built in, and Schannel's ALPN switched on for
// mingw-w64 and Wine (scripts/deps).
TEST(Tls, HttpsSpeaksHttp2WhereTheServerOffersItPlainHttpStaysHttp11) {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(0, curl->features & CURL_VERSION_HTTP2) << "libcurl without HTTP/2: " << curl_version();
    EXPECT_NE(std::string::npos, std::string(zopHttpVersion()).find(" nghttp2/")) << zopHttpVersion();

    const std::string cache = "zop-h2-cache-" + testsupport::UniqueToken();
    struct Started {
        const std::string& cache;
        explicit Started(const std::string& c) : cache(c) { zopHttpStartup(); }
        ~Started() {
            zopHttpShutdown();  // closes the cache, puts the default trust back
            std::error_code ignored;
            std::filesystem::remove_all(cache, ignored);
        }
    } started(cache);
    ASSERT_EQ(1, zopHttpSetCaBundle(testsupport::CertPath().c_str()));
    ASSERT_EQ(1, zopHttpSetCachePath(cache.c_str()));
    struct Case {
        const char* what;
        std::string (*on)(const std::string& path);
        std::string protocol;
    } cases[] = {
        {"https, h2 offered", &testsupport::NginxH2Url, "HTTP/2.0"},
        {"plain http", &testsupport::NginxUrl, "HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = c.on("/protocol");
        EXPECT_EQ(c.protocol, ProtocolOf(zopSyncGet(url.c_str(), nullptr)));

        // Queued requests run through the worker's multi handle, which may
        // put several HTTP/2 streams on one connection.
        delivered.clear();
        for (int i = 0; i < 3; ++i) EXPECT_NE(0u, zopAsyncGet(url.c_str(), nullptr, &CollectProtocol, nullptr));
        ASSERT_TRUE(testsupport::PumpUntil([] { return delivered.size() == 3; }));
        EXPECT_EQ(std::vector<std::string>(3, c.protocol), delivered);

        // A download, on a thread of its own: the file holds the protocol.
        const std::string path = "zop-h2-" + testsupport::UniqueToken() + ".txt";
        testsupport::DownloadOutcome download = testsupport::RunDownload(true, url, path);
        EXPECT_EQ(0, download.error);
        EXPECT_EQ(200, download.status);
        EXPECT_EQ(c.protocol, download.file.value_or("<no file>"));

        // The cache finds validators and lifetimes in HTTP/2's lower-case
        // header lines: hello.txt (ETag, Last-Modified) is asked for again
        // conditionally and nginx answers 304, with header lines; expires.txt
        // (max-age=3600) comes from the cache without asking, with the
        // lines stored.
        EXPECT_EQ(200, testsupport::RunDownload(false, c.on("/hello.txt"), path).status);
        EXPECT_EQ(200, testsupport::RunDownload(false, c.on("/expires.txt"), path).status);
        testsupport::DownloadOutcome revalidated = testsupport::RunDownload(false, c.on("/hello.txt"), path);
        EXPECT_EQ(304, revalidated.status);
        EXPECT_NE(0, revalidated.headerLines) << "answered by nginx";
        EXPECT_EQ("hello from nginx\n", revalidated.file.value_or("<no file>"));
        testsupport::DownloadOutcome stored = testsupport::RunDownload(false, c.on("/expires.txt"), path);
        EXPECT_EQ(304, stored.status);
        EXPECT_EQ(ZOPHTTP_CACHE_HIT, stored.cacheResult) << "answered by the cache";
        EXPECT_NE(0, stored.headerLines) << "the stored lines";
        EXPECT_EQ("expires in an hour\n", stored.file.value_or("<no file>"));
        std::remove(path.c_str());
    }
}

}  // namespace
