// The process-wide connection settings: written whole by zopHttpSetProxy,
// read by every transfer's preparation. Copies in and out happen under one
// lock, so a transfer prepared during a copy sees the old or the new record
// as a whole.
#pragma once

#include "zophttp.h"

namespace Transport {

void StoreProxySettings(const ProxySettings& settings);
ProxySettings LoadProxySettings();
void ClearProxySettings();

}  // namespace Transport
