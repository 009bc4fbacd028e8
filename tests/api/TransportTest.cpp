// Start-up of the transport and its release at shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "api/ProxySettings.h"
#include "api/Transport.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

TEST(Transport, StartupTwiceKeepsOneShareAndReleaseWaitsForHeldResponses) {
    zopHttpStartup();
    CURLSH* share = Api::ShareHandle();
    ASSERT_NE(nullptr, share);
    ASSERT_NE(nullptr, Api::ShareLock());
    zopHttpStartup();
    EXPECT_EQ(share, Api::ShareHandle()) << "a second start-up made a second share";

    // Two transfers share DNS and cookies under the share's lock.
    ResponseHandle first = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    ResponseHandle second = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    ASSERT_EQ(1, zopIsSuccess(first));
    ASSERT_EQ(1, zopIsSuccess(second));
    zopFreeHttp(second);

    ProxySettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.proxyType = ProxyTypeHttp;
    std::strcpy(settings.proxy, "127.0.0.1:1");
    zopHttpSetProxy(&settings);

    // The host still holds a response: libcurl refuses to clean the share up.
    Api::ReleaseTransport();
    EXPECT_EQ(share, Api::ShareHandle());
    EXPECT_NE(nullptr, Api::ShareLock());
    ProxySettings cleared = Api::LoadProxySettings();
    ProxySettings zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&zero, &cleared, sizeof zero)) << "the settings record was not zeroed";

    // The held response is still readable and releases cleanly; then the
    // share goes.
    EXPECT_EQ(200, zopGetHttpCode(first));
    zopFreeHttp(first);
    Api::ReleaseTransport();
    EXPECT_EQ(nullptr, Api::ShareHandle());
    EXPECT_EQ(nullptr, Api::ShareLock());
    EXPECT_FALSE(Api::TransportInitialized()) << "a later start-up could not initialise again";

    // Synchronous calls go on working without a share.
    ResponseHandle after = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    EXPECT_EQ(200, zopGetHttpCode(after));
    zopFreeHttp(after);

    Api::InitializeTransport();
    EXPECT_NE(nullptr, Api::ShareHandle()) << "starting again made no share";
    Api::ReleaseTransport();
}

}  // namespace
