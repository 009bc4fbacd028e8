// The system's proxy for one transfer (ProxyTypeSystem): the current user's
// configuration as the platform reads it (on Windows WinHTTP's per-user
// proxy and bypass lists), applied to the URL a transfer starts with; where
// the platform keeps no such configuration (POSIX), libcurl's own reading
// of the proxy environment variables.
//
// The lists are read as Windows writes them: the proxy list holds entries
// "[scheme=][scheme://]host[:port]" apart by ';' or white space (an entry
// without "scheme=" serves every scheme; "socks=" a SOCKS proxy for the
// schemes no entry names), the bypass list entries "[scheme://]host[:port]"
// apart by ';', ',' or white space, where '*' stands for any run of
// characters, letter case does not count, and "<local>" means a host name
// without a dot.
//
// Pure functions apart from Choose, which asks the platform each time (the
// user may change the settings while the host runs).
#pragma once

#include <string>

namespace Transport {

struct SystemProxyChoice {
    // Environment: no configuration of the system's; the transfer names no
    // proxy and libcurl follows the environment variables. Direct: none.
    // Proxy: `proxy`, in libcurl's form (scheme://host[:port]).
    enum Kind { Environment, Direct, Proxy } kind = Environment;
    std::string proxy;
};

SystemProxyChoice ChooseSystemProxy(const std::string& url);

// The proxy the list names for a URL of that scheme (lower case), in
// libcurl's form; empty when it names none.
std::string ProxyForScheme(const std::string& proxyList, const std::string& scheme);
// Whether the bypass list names the URL's host (port: the URL's, or its
// scheme's default).
bool BypassesProxy(const std::string& bypassList, const std::string& scheme, const std::string& host, long port);

}  // namespace Transport
