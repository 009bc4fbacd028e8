// What a host set on an options object for one transfer (zopCreateOptions
// and its setters): each field either unset, so the process-wide setting or
// the library's default applies, or a value that wins for that transfer.
// The transfer exports that take an options object copy it at the call, so
// the host may change or free the object at once.
//
// A value type: copied into every request record and response that uses it;
// no thread shares one.
#pragma once

#include <cstdint>
#include <string>

#include "zophttp.h"

namespace Http {
namespace Base {

// The longest time limit, in milliseconds: libcurl takes limits as a long,
// 32 bits on Windows. An option beyond it is refused; a process-wide limit
// beyond it (zopHttpSetTimeouts takes any 32-bit count) counts as this
// long, on both builds.
constexpr std::int64_t kLongestLimitMs = INT32_MAX;

// The option identifiers of zophttp.h, checked by the setters.
enum class OptionKind { Number, Text, Function, Unknown };

struct TransferOptions {
    template <typename T>
    struct Field {
        bool set = false;
        T value{};
        void Set(const T& v) {
            value = v;
            set = true;
        }
    };

    // Time limits in milliseconds, as zopHttpSetTimeouts takes them.
    Field<std::uint32_t> connectMs, totalMs, idleMs;
    // Follow redirects (true) or not; at most this many (0: none followed).
    Field<bool> followRedirects;
    Field<long> maxRedirects;
    // A proxy in libcurl's form ("" for none, whatever the process-wide
    // setting), its kind (zophttp.h's ProxyType values; ProxyTypeSystem
    // alone, without a proxy, asks for the system's) and "user:password".
    Field<std::string> proxy, proxyCredentials;
    Field<std::int32_t> proxyType;
    // A CA file in place of the process-wide one or the system store.
    Field<std::string> caBundle;
    // False: the server's certificate and name are not checked.
    Field<bool> verifyPeer;
    // Server credentials, and the methods they may use (ZOPHTTP_AUTH_*
    // bits; unset: Basic, sent with the first request).
    Field<std::string> user, password;
    Field<long> auth;
    // True: credentials (and the host's Authorization and Cookie lines) go
    // to every host a redirect leads to.
    Field<bool> locationTrusted;
    // The User-Agent line libcurl sends ("" sends none).
    Field<std::string> userAgent;
    // True: a final answer of 400 or more fails the transfer (error 22)
    // once its head has arrived; its body is not read.
    Field<bool> failOnError;
    // 11 for HTTP/1.1 only, 2 for HTTP/2 where TLS offers it.
    Field<long> httpVersion;
    // True: every encoding libcurl decodes is asked for, and the body is
    // handed over decoded.
    Field<bool> decompress;
    // Downloads: an existing destination is completed from its length on
    // (see FileResponse).
    Field<bool> resume;
    // Attempts after the first on a transient failure (see RetryPolicy);
    // connection refused counts as one too; the longest wait between two.
    Field<std::uint32_t> retries;
    Field<bool> retryConnectionRefused;
    Field<std::uint32_t> retryMaxWaitMs;
    // The most body bytes the transfer hands to its body sink (0: no bound;
    // unset: HttpResponse's default, see HttpResponse::BoundBody).
    Field<std::uint64_t> maxBodyBytes;
    // A host function and the user data passed to it.
    template <typename F>
    struct Function {
        F function = nullptr;
        void* userData = nullptr;
        bool IsSet() const { return function != nullptr; }
    };
    // The transfer's progress (ZopProgressCallback), and the body streamed
    // to the host instead of kept (ZopBodyCallback, synchronous requests).
    Function<ZopProgressCallback> progress;
    Function<ZopBodyCallback> body;
    // The trace of the transfer (ZopDebugCallback), with the body bytes
    // when debugBodies is true, and credentials as they went when
    // debugCredentials is (see DebugChannel).
    Function<ZopDebugCallback> debug;
    Field<bool> debugBodies, debugCredentials;

    // Whether the answers of such a transfer may differ from what a plain
    // request of the URL would get, or cannot be trusted as the URL's
    // answer: credentials, a CA bundle of its own, unchecked certificates,
    // redirects not followed as the library follows them. Such downloads
    // neither use nor fill the cache.
    bool KeepsAwayFromCache() const;
    // Whether the transfer asks for the system's proxy (ProxyTypeSystem).
    bool UsesSystemProxy() const { return proxyType.set && proxyType.value == ProxyTypeSystem; }

    // The setters of the options exports; false for an identifier of
    // another kind, an unknown one or a value out of range (nothing changes).
    bool SetNumber(std::int32_t option, std::int64_t value);
    bool SetText(std::int32_t option, const char* text);
    // A null function unsets the option.
    bool SetFunction(std::int32_t option, ZopFunction function, void* userData);
    // Back to unset; false for an unknown identifier.
    bool Unset(std::int32_t option);
    static OptionKind KindOf(std::int32_t option);
};

}  // namespace Base
}  // namespace Http
