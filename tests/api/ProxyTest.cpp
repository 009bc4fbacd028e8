// Connection settings against real proxies: tinyproxy (HTTP, open and with
// Basic credentials) and microsocks (SOCKS5, open and with user and password).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "transport/ProxySettings.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

// A unique_ptr calls its deleter only for a non-null pointer, so a failed call frees nothing.
struct Freer {
    void operator()(zopHttpResponse* response) const { zopFreeHttp(response); }
};
using Response = std::unique_ptr<zopHttpResponse, Freer>;

ProxySettings Settings(int32_t type, const std::string& proxy, const std::string& credentials = "") {
    ProxySettings settings;
    // The zero fill also ends both texts: strncpy below copies at most one byte less than the
    // field, so the last byte stays NUL even when a text is cut.
    std::memset(&settings, 0, sizeof settings);
    settings.proxyType = type;
    std::strncpy(settings.proxy, proxy.c_str(), sizeof settings.proxy - 1);
    std::strncpy(settings.proxyUserPassword, credentials.c_str(), sizeof settings.proxyUserPassword - 1);
    return settings;
}

// The testsupport qualification is needed, as a plain Address would find this function instead.
std::string Address(const char* name) {
    testsupport::HostPort address = testsupport::Address(name);
    return address.host + ":" + std::to_string(address.port);
}

class Proxy : public ::testing::Test {
protected:
    // The settings apply to the whole process. Without this, the next test would still use the
    // last proxy set, which in the table below is an unreachable one.
    void TearDown() override { Transport::ClearProxySettings(); }

    // GETs the echo route; returns the status (-1 when the transfer failed)
    // and whether the request reached the server through tinyproxy (Via).
    int Get(bool* viaHttpProxy = nullptr) {
        std::string token = testsupport::UniqueToken();
        Response response(zopSyncGet(testsupport::HttpUrl("/echo/" + token).c_str(), nullptr));
        // Success here means that the transfer worked, whatever the status: a 407 from the proxy
        // is returned as 407, not as -1. On failure viaHttpProxy is left untouched, so callers set
        // it beforehand.
        if (response == nullptr || zopIsSuccess(response.get()) == 0) return -1;
        if (viaHttpProxy != nullptr) {
            // The token picks this request out of the server's log. The line break in the search
            // text matches Via only at the start of a header line.
            std::string seen = testsupport::FetchLog(token);
            *viaHttpProxy = seen.find("\r\nVia: ") != std::string::npos;
        }
        return zopGetHttpCode(response.get());
    }
};

TEST_F(Proxy, ProxyKindsAddressesAndCredentials) {
    const std::string http = Address("ZOP_TEST_HTTP_PROXY");
    const std::string httpAuth = Address("ZOP_TEST_HTTP_PROXY_AUTH");
    const std::string socks = Address("ZOP_TEST_SOCKS5");
    const std::string socksAuth = Address("ZOP_TEST_SOCKS5_AUTH");
    const std::string credentials = testsupport::Env("ZOP_TEST_PROXY_CRED");
    struct Case {
        const char* what;
        ProxySettings settings;
        int expectedStatus;  // -1: the transfer fails
        bool expectedVia;
    } cases[] = {
        {"no proxy", Settings(0, ""), 200, false},
        {"HTTP proxy", Settings(ProxyTypeHttp, http), 200, true},
        {"HTTP proxy, kind left to libcurl (0)", Settings(0, http), 200, true},
        {"HTTP proxy, unknown kind 4", Settings(4, http), 200, true},
        {"HTTP proxy with credentials", Settings(ProxyTypeHttp, httpAuth, credentials), 200, true},
        {"HTTP proxy needing credentials, none given", Settings(ProxyTypeHttp, httpAuth), 407, false},
        // tinyproxy answers missing credentials with 407 and wrong ones with 401.
        {"HTTP proxy, wrong credentials", Settings(ProxyTypeHttp, httpAuth, "zopuser:wrong"), 401, false},
        {"SOCKS5 proxy", Settings(ProxyTypeSocks5, socks), 200, false},
        {"SOCKS5 by scheme, kind 0", Settings(0, "socks5://" + socks), 200, false},
        {"SOCKS5 with user and password", Settings(ProxyTypeSocks5, socksAuth, credentials), 200, false},
        {"SOCKS5 needing a password, none given", Settings(ProxyTypeSocks5, socksAuth), -1, false},
        {"credentials without a proxy are ignored", Settings(0, "", credentials), 200, false},
        {"unreachable proxy", Settings(ProxyTypeHttp, "127.0.0.1:" + testsupport::Env("ZOP_TEST_DEAD_PORT")), -1, false},
    };
    for (const Case& c : cases) {
        zopHttpSetProxy(&c.settings);
        bool via = false;
        EXPECT_EQ(c.expectedStatus, Get(&via)) << c.what;
        if (c.expectedStatus == 200) {
            EXPECT_EQ(c.expectedVia, via) << c.what;
        }
    }
}

// Fills the field to its last byte and expects the reader to stop one byte before it.
TEST_F(Proxy, FieldsWithoutNulAreReadUpToTheirLastByteButOne) {
    // The proxy text fills all 512 bytes. Read as 511 characters it ends with
    // the proxy's port; a 512th character would make the port wrong.
    testsupport::HostPort proxy = testsupport::Address("ZOP_TEST_HTTP_PROXY");
    std::string tail = "@" + proxy.host + ":" + std::to_string(proxy.port);
    std::string text = "http://" + std::string(511 - 7 - tail.size(), 'u') + tail;
    ASSERT_EQ(511u, text.size());
    ProxySettings settings = Settings(ProxyTypeHttp, "");
    std::memcpy(settings.proxy, text.data(), 511);
    // Overwrites the last NUL of the field. If it were read, a port of 8888 would become 88889.
    // The credentials after it are still zero, so the text would end there.
    settings.proxy[511] = '9';
    zopHttpSetProxy(&settings);
    bool via = false;
    EXPECT_EQ(200, Get(&via));
    EXPECT_TRUE(via);
}

TEST_F(Proxy, SetProxyCopiesTheRecordAndNullChangesNothing) {
    ProxySettings settings = Settings(ProxyTypeHttp, Address("ZOP_TEST_HTTP_PROXY"));
    zopHttpSetProxy(&settings);
    std::memset(&settings, 0, sizeof settings);  // the host's record is not read later
    // Called between setting and using the proxy, so a null that cleared the settings would make
    // the Via check fail.
    zopHttpSetProxy(nullptr);
    bool via = false;
    EXPECT_EQ(200, Get(&via));
    EXPECT_TRUE(via);
    // Compares only the length of the address, without the ending NUL; it looks at the library's
    // own copy after the host's record was wiped.
    EXPECT_EQ(0, std::memcmp(Transport::LoadProxySettings().proxy, Address("ZOP_TEST_HTTP_PROXY").c_str(),
                             Address("ZOP_TEST_HTTP_PROXY").size()));
}

}  // namespace
