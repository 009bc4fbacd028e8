// The system's trusted certificates, parsed once for the whole process.
//
// libcurl with OpenSSL builds a connection's trust store from the CA bundle
// file; it keeps the parsed store only within one multi handle, so every new
// easy handle used with curl_easy_perform (and every download's own multi
// handle) parses the whole system bundle again on its first connection. On
// the OpenSSL build a handle set up with UseSystemTrustStore instead gives
// libcurl no CA file or directory and hands OpenSSL one shared X509_STORE
// through CURLOPT_SSL_CTX_FUNCTION, loaded from libcurl's default CA file on
// the first TLS connection and again after 24 hours (libcurl's own cache
// lifetime). Verification itself is unchanged: the peer and its name are
// checked against the same certificates.
//
// Where libcurl does not use OpenSSL (the win32 build: Schannel and the
// Windows store) there is nothing to share and UseSystemTrustStore leaves
// the handle alone.
//
// Threads: any. The store is made and replaced under its own lock, which is
// held only inside the TLS set-up callback and the functions here; OpenSSL
// keeps a count of the store's users, so a replaced store lives on until
// its last connection has ended.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace Transport {

// Points the handle at the shared store (and takes away libcurl's own CA
// file and directory); false, and the handle untouched, where the build or
// libcurl cannot.
bool UseSystemTrustStore(CURL* handle);
// Takes the shared store off a handle that UseSystemTrustStore set up, so
// the CA options the caller sets next govern alone.
void LeaveSystemTrustStore(CURL* handle);
// Drops the shared store (at the release of libcurl's global state); a later
// TLS connection loads it again.
void ReleaseSystemTrustStore();

// How often the system bundle was parsed since the process started.
std::size_t SystemTrustStoreLoadsForTesting();
// Loads the store from this file instead of libcurl's default (empty: the
// default again); the current store is dropped.
void SetSystemTrustFileForTesting(const std::string& path);

}  // namespace Transport
