// Start-up of the transport and its release at shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/Faults.h"
#include "transport/ProxySettings.h"
#include "transport/Transport.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

TEST(Transport, StartupTwiceKeepsOneShareAndReleaseIsWholeWithResponsesHeld) {
    zopHttpStartup();
    CURLSH* share = Transport::ShareHandle();
    ASSERT_NE(nullptr, share);
    ASSERT_NE(nullptr, Transport::ShareLocksOfShare());
    zopHttpStartup();
    EXPECT_EQ(share, Transport::ShareHandle()) << "a second start-up made a second share";

    // Two transfers share DNS and cookies under the share's locks.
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

    // The host still holds a response, but no handle: a finished response
    // gave its handle back to the pool, so the share is released whole.
    Transport::ReleaseTransport();
    EXPECT_EQ(nullptr, Transport::ShareHandle());
    EXPECT_EQ(nullptr, Transport::ShareLocksOfShare());
    ProxySettings cleared = Transport::LoadProxySettings();
    ProxySettings zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&zero, &cleared, sizeof zero)) << "the settings record was not zeroed";
    EXPECT_FALSE(Transport::TransportInitialized()) << "a later start-up could not initialise again";

    // The held response is still readable and releases cleanly.
    EXPECT_EQ(200, zopGetHttpCode(first));
    EXPECT_EQ(1, zopIsSuccess(first));
    zopFreeHttp(first);

    // Synchronous calls go on working without a share.
    ResponseHandle after = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    EXPECT_EQ(200, zopGetHttpCode(after));
    zopFreeHttp(after);

    Transport::InitializeTransport();
    EXPECT_NE(nullptr, Transport::ShareHandle()) << "starting again made no share";
    Transport::ReleaseTransport();
}

// Without memory for the share's locks there is no share: libcurl would
// otherwise use it from several threads with nothing to serialise them.
TEST(Transport, NoShareWithoutItsLock) {
    Transport::ReleaseTransport();
    ASSERT_EQ(nullptr, Transport::ShareLocksOfShare());
    platform::InjectFault(platform::FaultPoint::Allocation, 0, 1);
    Transport::InitializeTransport();
    platform::ClearFaults();
    EXPECT_EQ(nullptr, Transport::ShareHandle());
    ResponseHandle response = zopSyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr);
    EXPECT_EQ(1, zopIsSuccess(response)) << "transfers without a share failed";
    zopFreeHttp(response);
    Transport::ReleaseTransport();
}

}  // namespace
