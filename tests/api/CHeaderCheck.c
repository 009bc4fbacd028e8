/* The public header compiles as C99 and describes the record's layout. */
#include <stddef.h>

#include "zophttp.h"

size_t zopCheckProxySettingsSize(void) { return sizeof(ProxySettings); }
size_t zopCheckProxyOffset(void) { return offsetof(ProxySettings, proxy); }
size_t zopCheckCredentialsOffset(void) { return offsetof(ProxySettings, proxyUserPassword); }

/* Every export is reachable from C with its declared type. */
int zopCheckExportsFromC(void) {
    ResponseHandle response = zopSyncGet(NULL, NULL);
    void (*startup)(void) = zopHttpStartup;
    (void)startup;
    zopHttpSetProxy(NULL);
    response = zopSyncPost(NULL, NULL, NULL, 0);
    return zopGetHttpCode(response) + (zopGetHttpBody(response) != NULL) + (int)zopGetHttpBodyLen(response) +
           (zopGetHttpHeader(response, NULL) != NULL) + zopIsSuccess(response);
}
