// The process-wide cookie jar (zopHttpSetCookies, zopHttpFlushCookies): off
// by default, so no transfer sends or stores a cookie; on, every transfer
// prepared afterwards on a handle attached to the share handle turns its
// cookie engine on (HttpResponse::ApplyCookies), and the cookies live in the
// share's cookie data, which every such handle reads and fills.
//
// The jar's file, when it has one, is in libcurl's Netscape cookie format:
// its cookie lines (Netscape lines, "#HttpOnly_" ones included, and
// Set-Cookie lines; never a line libcurl would take as a command such as
// ALL) are handed to libcurl (CURLOPT_COOKIELIST) when the jar is turned
// on, and the jar is written (CURLINFO_COOKIELIST), oldest cookie first, to
// a new file beside it, renamed over it in one step, when asked
// (FlushCookies), when the jar is changed or turned off, and at shutdown.
// The new file has a name of its own each time and is created only where
// nothing is yet (FileAccess::CreatePrivate: never through a link, the
// owner's alone where the platform allows).
// Each change of the jar ends the one in use (written to its file) and
// empties the cookie data: no cookie outlives an "off", nor passes from
// one jar to the next.
//
// The jar holds at most kMostCookiesPerDomain cookies of one domain and
// kMostCookies in all; beyond that the oldest go (a cookie set again keeps
// its age, as libcurl keeps its place). libcurl has no such limits: the jar
// keeps the age of each cookie by its name, domain and path, removes the
// oldest by adding them again expired, and is counted again only after a
// transfer whose answers carried Set-Cookie lines and only when the
// count it last found, with those lines, could pass a limit. A file is
// read from its last line back and only the cookies within the limits are
// handed over (later lines count as newer), so loading takes time linear
// in the file, not in the square of its cookies.
//
// Cookies are credentials: nothing here logs them or their file's lines.
//
// Threads: any host thread; the jar's own lock serialises the changes and
// the writes (held across the file's reading and writing and the libcurl
// calls on the jar's own easy handle, which take the share's cookie lock
// inside); CookiesOn is an atomic read for every transfer being prepared.
// Transfers already running when the jar is turned off keep their engine
// until they end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Transport {

// The most cookies the jar holds for one domain (the domain a cookie is
// for, without its leading dot) and in all, as browsers keep.
constexpr std::size_t kMostCookiesPerDomain = 180;
constexpr std::size_t kMostCookies = 3000;

// zophttp.h's ZOPHTTP_COOKIES_* values.
enum class CookieMode : std::int32_t { Off = 0, Memory = 1, File = 2 };

// Turns the jar off, on in memory, or on with the file at jarPath (UTF-8;
// only with File, where it is required). False, nothing changed, before
// start-up (no share handle), for a bad mode or path, or when libcurl
// cannot make the jar's easy handle; a jar file that does not exist yet
// starts empty, and one that cannot be read is refused.
bool SetCookies(std::int32_t mode, const char* jarPath);
// Writes the jar to its file now: true when written, or when the jar has
// no file; false when it is off or the file could not be written.
bool FlushCookies();
// At shutdown, before the share handle goes: the jar written and emptied,
// and off again.
void ReleaseCookies();
// Whether transfers prepared now turn their cookie engine on.
bool CookiesOn();
// After a transfer with the cookie engine on whose answers carried that
// many Set-Cookie lines (on the transfer's thread, holding no lock): the
// jar keeps to its limits. Cheap while they cannot have been passed.
void NoteCookiesStored(std::size_t setCookieLines);

}  // namespace Transport
