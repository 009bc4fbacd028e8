// Addresses of the servers that tests/support/with-servers starts, and the
// test server's request log.
//
// Every test runs under with-servers, which exports the ZOP_TEST_* variables;
// a missing variable aborts the test program with a message naming it.
//
// All functions may be called from any thread. FetchLog and FetchCount make
// a blocking request with their own libcurl easy handle.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// The value of environment variable `name`; aborts when it is unset or empty.
std::string Env(const char* name);

// URLs on the servers. `path` should start with '/' (one is added otherwise)
// and may carry a query: HttpUrl("/echo/x?a=1").
std::string HttpUrl(const std::string& path);   // http://127.0.0.1:PORT...
std::string HttpsUrl(const std::string& path);  // https://localhost:PORT... (trust CertPath())
std::string NginxUrl(const std::string& path);  // http://127.0.0.1:PORT...
// https://localhost:PORT... of an nginx serving NginxUrl's files and routes
// over TLS 1.2, offering HTTP/2 through ALPN (trust CertPath()).
std::string NginxH2Url(const std::string& path);
std::string DeadUrl(const std::string& path);   // a port where connecting is refused
// https://localhost:PORT... of h2server.py, which answers over HTTP/2 (TLS
// 1.2, ALPN h2; trust CertPath()) frame by frame, misbehaving on request
// (its file lists the routes).
std::string H2FramesUrl(const std::string& path);

// URL of the test server's /raw route: the response is exactly
// `responseBytes` (NULs allowed), after which the server closes.
std::string RawUrl(const std::string& responseBytes);

// base64url without padding, as /raw expects.
std::string Base64Url(const std::string& bytes);

// The self-signed certificate of the HTTPS server (PEM), usable as a CA
// file. In the Windows build it is written as a Wine drive-Z path
// (Z:\tmp\...), which Wine maps to the same Linux file.
std::string CertPath();
// A certificate that signed nothing the servers use (same path form).
std::string OtherCertPath();
// A CA bundle whose use changes the outcome of an HTTPS request to the test
// server, with the error each way (0: success): natively the server's own
// certificate, which the default store does not know (60 without it);
// under Wine, whose default store accepts any certificate, one that signed
// nothing (60 with it).
struct DecidingBundle {
    std::string path;
    int withBundle;
    int withDefaultStore;
};
DecidingBundle BundleThatDecides();

struct HostPort {
    std::string host;
    int port = 0;
};
// Splits a "host:port" variable such as ZOP_TEST_SOCKS5.
HostPort Address(const char* envName);

// Raw bytes of the latest request the test server recorded whose request
// target contains `token`; empty when there is none. Control requests are
// never recorded.
std::string FetchLog(const std::string& token);

// How many recorded requests have a target containing `token`.
int FetchCount(const std::string& token);

// Sets the test server's /resource/<name>: its body, and the header lines
// it answers with ("Name: value" each, e.g. "ETag: \"v1\""). Replaces an
// earlier setting of that name. held: each answer is chosen when its request
// arrives and sent only when ReleaseHeld lets it go.
void SetResource(const std::string& name, const std::string& body, const std::vector<std::string>& headerLines,
                 bool held = false);
std::string ResourceUrl(const std::string& name);
// Sets what /resource/<name> answers to every method but GET and HEAD (the
// answer to those stays SetResource's): status, a number, or "none" (no
// HTTP answer, then the connection closed) or "cut" (a 200 whose body ends
// early); the header lines and the body as for SetResource.
void SetWriteAnswer(const std::string& name, const std::string& status, const std::vector<std::string>& headerLines,
                    const std::string& body = std::string());
// How many answers of the resource are being held.
int HeldCount(const std::string& name);
// The most answers of the name held at once so far: each a request on a
// connection of its own, so a client's concurrency as the server sees it.
int HeldPeak(const std::string& name);
// Sends the oldest held answer of the resource; aborts when none is held.
void ReleaseHeld(const std::string& name);
// Sends every answer held under the name (of /resource/<name> or
// /held/<name>/...); the count released.
int ReleaseAllHeld(const std::string& name);
// URL of the test server's /held route: a 200 of size bytes unique to the
// URL (its path and query, then the /bytes pattern; storable), of which the
// first `first` go out at once and the rest once ReleaseAllHeld(name) lets
// the answer go; HeldCount(name) counts the answers waiting. size at most
// 65536.
std::string HeldUrl(const std::string& name, std::size_t size, std::size_t first, const std::string& query);
// The body HeldUrl's answer carries, for a URL made by HeldUrl.
std::string HeldBody(const std::string& url, std::size_t size);

// How many connections the test server has accepted whose first request was
// not a control request (FetchLog, FetchCount and this call are not counted).
int ConnectionCount();

// A token no other call of this process returns, made of [a-z0-9] only, to
// put in a path or query so that FetchLog/FetchCount see just one test's
// requests.
std::string UniqueToken();

}  // namespace testsupport
