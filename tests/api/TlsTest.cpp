// Certificate verification against a local HTTPS server whose certificate
// (for localhost) is self-signed.
#include <gtest/gtest.h>

#include <curl/curl.h>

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

}  // namespace
