// The process-wide cookie jar (zopHttpSetCookies, zopHttpFlushCookies): off
// by default, so no transfer sends or stores a cookie; on, every transfer
// prepared afterwards on a handle attached to the share handle turns its
// cookie engine on (HttpResponse::ApplyCookies), and the cookies live in the
// share's cookie data, which every such handle reads and fills.
//
// The jar's file, when it has one, is in libcurl's Netscape cookie format:
// its lines are handed to libcurl (CURLOPT_COOKIELIST) when the jar is
// turned on, and the jar is written (CURLINFO_COOKIELIST) to a new file
// beside it, renamed over it in one step, when asked (FlushCookies), when
// the jar is changed or turned off, and at shutdown. A new file is the
// owner's alone where the platform allows (FileAccess::WritePrivate).
// Each change of the jar ends the one in use (written to its file) and
// empties the cookie data: no cookie outlives an "off", nor passes from
// one jar to the next.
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

#include <cstdint>

namespace Transport {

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

}  // namespace Transport
