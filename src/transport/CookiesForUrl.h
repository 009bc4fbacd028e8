// The cookies of the share's cookie data that libcurl sends with a request
// of a URL, found before the request goes out: for a download answered from
// the cache, whose answer must have been drawn by the same cookies.
//
// libcurl's own rules for the cookies it sends, followed here: a cookie
// that has expired is not sent; its domain must be the host (a host-only
// cookie, and any cookie of a host that is an IP address) or a domain the
// host lies in; its path must be the request's path or a parent of it (at
// a "/"); a secure cookie goes only to https, or to localhost, 127.0.0.1
// and ::1, which libcurl counts as secure. A prediction that missed would
// only keep an answer out of the cache: the download compares it with the
// Cookie lines that really went out before it stores anything.
//
// Threads: any thread that owns the handle; libcurl takes the share's
// cookie lock inside CURLINFO_COOKIELIST.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace Transport {

// The "name=value" pairs the handle (attached to the share, its cookie
// engine on) would send to url now, in no particular order. False when the
// cookie list or the URL cannot be read.
bool CookiesForUrl(CURL* handle, const char* url, std::vector<std::string>* pairs);

}  // namespace Transport
