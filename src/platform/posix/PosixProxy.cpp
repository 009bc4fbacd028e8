// The current user's proxy configuration: on POSIX the environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy) are the
// configuration, and libcurl reads them itself for every connection of a
// transfer that names no proxy; there is nothing else to read.
#include "platform/Platform.h"

namespace platform {

bool UserProxyConfiguration(std::string* proxyList, std::string* bypassList) {
    proxyList->clear();
    bypassList->clear();
    return false;
}

}  // namespace platform
