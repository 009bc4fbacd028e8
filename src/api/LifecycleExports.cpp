// Start-up and the process-wide settings.
#include "api/ProxySettings.h"
#include "api/Transport.h"
#include "zophttp.h"

extern "C" {

ZOPHTTP_API void ZOPHTTP_CALL zopHttpStartup(void) { Api::InitializeTransport(); }

ZOPHTTP_API void ZOPHTTP_CALL zopHttpSetProxy(const ProxySettings* settings) {
    if (settings == nullptr) return;
    Api::StoreProxySettings(*settings);
}

}  // extern "C"
