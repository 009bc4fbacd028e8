// What a request that may have changed what the server holds makes the
// download cache forget. A write (any method but GET, HEAD, OPTIONS and
// TRACE) that drew an answer of 200 to 399 has made the stored answers of
// its URL out of date, and those of the URLs its answer names as the new or
// changed resource (Location, Content-Location): they are removed, so the
// next download of them asks the server. A 4xx or 5xx answer changed
// nothing, and neither did a request that drew no answer.
//
// Only URLs of the origin the request was sent to are removed: a server
// has no say over another origin's entries. Entries are keyed by the URL
// text a download was given, byte for byte, so the texts removed are the
// request's URL as the host gave it, the URL of the last answer (after
// redirects) and the Location and Content-Location values resolved against
// it, plus those values as they stand when they are absolute.
#pragma once

#include <string>
#include <vector>

#include "headers/HeaderLines.h"

namespace Http {
namespace Base {
class HttpResponse;
}

namespace Data {

// The URL texts whose entries a write's answers make out of date, each
// once (empty when none): url, as the host gave it, when any answer of the
// transfer (a redirect on the way, the answer after an authentication
// challenge, the last) has a status of 200 to 399; when the last one has,
// also effectiveUrl (the URL that answer came from) and the URLs the last
// answer's Location and Content-Location name. statusCodes: the status of
// every answer in order, interim ones included; lastLines: the header lines
// of the last answer. May throw std::bad_alloc.
std::vector<std::string> UrlsMadeStale(const std::string& url, const std::string& effectiveUrl,
                                       const std::vector<int>& statusCodes, const Base::HeaderLines& lastLines);

// On the thread that ran the transfer, after its handle went back: when the
// response's request had an unsafe method and completed (whatever became of
// its body), removes the cache's entries of UrlsMadeStale; nothing without
// an open cache. Takes the cache's lock only, and throws nothing.
void ForgetAfterWrite(const Base::HttpResponse& response);

}  // namespace Data
}  // namespace Http
