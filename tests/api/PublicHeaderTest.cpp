/*
 * Checks that C and C++ agree on the layout of ProxySettings: 4 bytes, then 512 for the proxy and
 * 256 for the credentials, 772 in all. The C side also makes library calls that must be refused.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "zophttp.h"

extern "C" {
std::size_t zopCheckProxySettingsSize(void);
std::size_t zopCheckProxyOffset(void);
std::size_t zopCheckCredentialsOffset(void);
int zopCheckExportsFromC(void);
}

namespace {

static_assert(sizeof(ProxySettings) == 772, "ProxySettings must be exactly 772 bytes");

TEST(PublicHeader, ProxySettingsLayoutIsTheSameInCAndCpp) {
    EXPECT_EQ(772u, zopCheckProxySettingsSize());
    EXPECT_EQ(4u, zopCheckProxyOffset());
    EXPECT_EQ(516u, zopCheckCredentialsOffset());
    EXPECT_EQ(offsetof(ProxySettings, proxy), zopCheckProxyOffset());
    EXPECT_EQ(offsetof(ProxySettings, proxyUserPassword), zopCheckCredentialsOffset());
    EXPECT_EQ(0, zopCheckExportsFromC()) << "refused calls from C returned non-zero values";
}

}  // namespace
