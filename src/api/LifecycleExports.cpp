// Start-up, shutdown and the process-wide settings.
#include "api/Library.h"
#include "transport/ProxySettings.h"
#include "zophttp.h"

extern "C" {

ZOPHTTP_API void ZOPHTTP_CALL zopHttpStartup(void) {
    try {
        Api::Startup();
    } catch (...) {
    }
}

ZOPHTTP_API void ZOPHTTP_CALL zopHttpShutdown(void) {
    try {
        // Called from inside a completion function this returns false and shuts nothing down; the
        // export returns void, so the host gets no sign of the refusal.
        Api::Shutdown();
    } catch (...) {
    }
}

ZOPHTTP_API void ZOPHTTP_CALL zopHttpSetProxy(const ProxySettings* settings) {
    if (settings == nullptr) return;
    Transport::StoreProxySettings(*settings);
}

}  // extern "C"
