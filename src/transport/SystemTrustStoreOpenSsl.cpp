// SystemTrustStore on the OpenSSL build. The store is made on the first TLS
// connection that needs it, inside libcurl's SSL_CTX callback (the
// connection's thread, within curl_easy_perform or a multi loop), and handed
// to each new SSL_CTX with a reference of its own.
#include "transport/SystemTrustStore.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/Immortal.h"
#include "system/thread/CriticalSection.h"

namespace Transport {

namespace {

// libcurl's default lifetime of a cached CA store (CURLOPT_CA_CACHE_TIMEOUT).
constexpr std::chrono::hours kStoreLifetime{24};

struct Store {
    CriticalSection lock;
    X509_STORE* store GUARDED_BY(lock) = nullptr;
    std::chrono::steady_clock::time_point loadedAt GUARDED_BY(lock);
    std::string fileForTesting GUARDED_BY(lock);
};

Store& TheStore() {
    static Immortal<Store> store;
    return store.Get();
}

std::atomic<std::size_t> loads{0};

// libcurl's built-in CA file, read from a new handle once; empty when it has
// none.
const std::string& DefaultCaFile() {
    static const std::string file = [] {
        std::string name;
        if (CURL* probe = curl_easy_init()) {
            char* path = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) name = path;
            curl_easy_cleanup(probe);
        }
        return name;
    }();
    return file;
}

// Whether this libcurl hands OpenSSL's SSL_CTX to the callback: only then
// is the pointer it passes an SSL_CTX of the OpenSSL linked here.
bool CurlUsesOpenSsl() {
    static const bool openSsl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->ssl_version != nullptr &&
               std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
    }();
    return openSsl;
}

// The flags libcurl sets on a store it fills itself; set here first, so
// libcurl's own setting of them on the shared store changes nothing.
X509_STORE* LoadStore(const std::string& file) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (X509_STORE_load_file(store, file.c_str()) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // OpenSSL sorts a store's certificates at its first look-up, and does so
    // under its read lock, so two connections verifying at once would both
    // write the list. Sorted here, before any other thread can see the
    // store, every later look-up only reads it.
    if (STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store)) sk_X509_OBJECT_sort(objects);
    ++loads;
    return store;
}

// The current store with a reference for the caller, loaded when there is
// none or it has outlived its lifetime; null when the file cannot be read.
X509_STORE* AcquireStore() {
    Store& shared = TheStore();
    CriticalSectionGuard guard(shared.lock);
    const auto now = std::chrono::steady_clock::now();
    if (shared.store != nullptr && now - shared.loadedAt >= kStoreLifetime) {
        X509_STORE_free(shared.store);
        shared.store = nullptr;
    }
    if (shared.store == nullptr) {
        const std::string& file = shared.fileForTesting.empty() ? DefaultCaFile() : shared.fileForTesting;
        if (file.empty()) return nullptr;
        shared.store = LoadStore(file);
        if (shared.store == nullptr) return nullptr;
        shared.loadedAt = now;
    }
    if (X509_STORE_up_ref(shared.store) != 1) return nullptr;
    return shared.store;
}

// libcurl calls this for every new TLS connection of a handle set up by
// UseSystemTrustStore, before the handshake; it throws nothing. Without a
// store the connection fails as it would with an unreadable CA file.
CURLcode InstallStore(CURL*, void* context, void*) {
    X509_STORE* store = AcquireStore();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    // The SSL_CTX takes over the reference.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), store);
    return CURLE_OK;
}

}  // namespace

bool UseSystemTrustStore(CURL* handle) {
    if (!CurlUsesOpenSsl() || DefaultCaFile().empty()) return false;
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &InstallStore) != CURLE_OK) return false;
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    return true;
}

void LeaveSystemTrustStore(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, static_cast<curl_ssl_ctx_callback>(nullptr));
}

void ReleaseSystemTrustStore() {
    Store& shared = TheStore();
    CriticalSectionGuard guard(shared.lock);
    if (shared.store != nullptr) X509_STORE_free(shared.store);
    shared.store = nullptr;
}

std::size_t SystemTrustStoreLoadsForTesting() { return loads.load(); }

void SetSystemTrustFileForTesting(const std::string& path) {
    Store& shared = TheStore();
    CriticalSectionGuard guard(shared.lock);
    if (shared.store != nullptr) X509_STORE_free(shared.store);
    shared.store = nullptr;
    shared.fileForTesting = path;
}

}  // namespace Transport
