// SystemTrustStore for builds whose libcurl does not use OpenSSL (Schannel
// on win32): the TLS library keeps the system's store itself.
#include "transport/SystemTrustStore.h"

namespace Transport {

bool UseSystemTrustStore(CURL*) { return false; }
void LeaveSystemTrustStore(CURL*) {}
void ReleaseSystemTrustStore() {}
std::size_t SystemTrustStoreLoadsForTesting() { return 0; }
void SetSystemTrustFileForTesting(const std::string&) {}

}  // namespace Transport
