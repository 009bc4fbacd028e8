/*
 * zopHttp: a small C interface for HTTP transfers.
 *
 * Every function uses the C calling convention and an undecorated name.
 * Every function tests its arguments and refuses bad ones by returning its
 * zero value (null, 0) or by doing nothing; transfer failures are reported
 * through the response, never as a refusal.
 *
 * Every transfer follows redirects (at most 30; the 31st fails the
 * transfer) and speaks only http and https, also after a redirect: any other
 * scheme fails as a transfer failure. A POST answered with 307 or 308 is sent
 * again, with the same body, to the new location.
 */
#ifndef ZOPHTTP_H
#define ZOPHTTP_H

/* The library's version; zopHttpVersion() also names its libcurl and SQLite. */
#define ZOPHTTP_VERSION_MAJOR 0
#define ZOPHTTP_VERSION_MINOR 2
#define ZOPHTTP_VERSION_PATCH 0
#define ZOPHTTP_VERSION "0.2.0"

#include <stddef.h>
#if !defined(__cplusplus)
#include <stdbool.h>
#endif
#include <stdint.h>

#if defined(_WIN32)
#define ZOPHTTP_CALL __cdecl
#if defined(ZOPHTTP_BUILDING)
#define ZOPHTTP_API __declspec(dllexport)
#elif defined(ZOPHTTP_STATIC)
#define ZOPHTTP_API
#else
#define ZOPHTTP_API __declspec(dllimport)
#endif
#else
#define ZOPHTTP_CALL
#if defined(ZOPHTTP_BUILDING)
#define ZOPHTTP_API __attribute__((visibility("default")))
#else
#define ZOPHTTP_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A finished response; the host releases each one exactly once with zopFreeHttp. */
typedef struct zopHttpResponse* ResponseHandle;
/* A multipart form under construction. */
typedef struct zopHttpForm* FormHandle;
/* The settings of single transfers (zopCreateOptions). */
typedef struct zopHttpOptions* OptionsHandle;
/* Identifies an asynchronous request or download; 0 means "refused". */
typedef uint32_t RequestId;
typedef uint32_t DownloadId;

/*
 * The host's completion function; runs on the thread that called
 * zopHttpStartup, with no library lock held, so it may call any function of
 * the library (zopHttpShutdown excepted, which does nothing there). The
 * response is null only when the library ran out of memory for it; every
 * accessor reads null as a failed transfer.
 */
typedef void(ZOPHTTP_CALL* CompletionCallback)(ResponseHandle response, void* userData);

/* Values of ProxySettings.proxyType (and ProxyTypeSystem, below); any other
   value sets no proxy kind. */
enum { ProxyTypeHttp = 1, ProxyTypeSocks5 = 2 };

/*
 * Connection settings, copied whole by zopHttpSetProxy. 772 bytes, no gaps.
 * Each text ends at its first NUL; a field without one is read as its first
 * 511 (proxy) or 255 (proxyUserPassword) bytes. Empty texts are not set.
 */
#pragma pack(push, 1)
typedef struct ProxySettings {
    int32_t proxyType;
    char proxy[512];             /* libcurl's proxy form: [scheme://]host[:port] */
    char proxyUserPassword[256]; /* "user:password" */
} ProxySettings;
#pragma pack(pop)

/* C99 has no static assertion; a negative array size stops the build instead. */
typedef char zopProxySettingsIs772Bytes[(sizeof(ProxySettings) == 772) ? 1 : -1];

/* ---- lifecycle and settings ---- */

/* Call once, from the thread that runs the host's message loop. */
ZOPHTTP_API void ZOPHTTP_CALL zopHttpStartup(void);
/*
 * Stops the library before the host unloads it, promptly: the running
 * asynchronous request is abandoned, queued ones are never started, and no
 * completion function is called once it has begun; all of them are
 * destroyed. It waits for synchronous calls running on other threads, then
 * releases the transport (libcurl's global state included) and removes the
 * message hook. Meanwhile asynchronous calls are refused and synchronous ones
 * wait for it to end. Call it from any thread but not from inside a
 * completion function, nor from inside a body or progress function of a
 * synchronous call (it does nothing there: it would wait for that very
 * call). From a progress function of an asynchronous transfer it shuts the
 * library down (its end call, which comes with the completion, excepted).
 * Idempotent; a later zopHttpStartup starts the library again. On POSIX it
 * also runs at exit().
 */
ZOPHTTP_API void ZOPHTTP_CALL zopHttpShutdown(void);
/* Copies the record (null: nothing happens); applies to transfers prepared afterwards. */
ZOPHTTP_API void ZOPHTTP_CALL zopHttpSetProxy(const ProxySettings* settings);

/* ---- synchronous calls and response accessors ---- */

/* null when url is null. */
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncGet(const char* url, const char* headers);
/* null when url or data is null or length is 0. The bytes are read during the call only. */
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncPost(const char* url, const char* headers, const void* data,
                                                    uint32_t length);
/* HTTP status of the last response (0 when none arrived, or for a null handle). */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpCode(ResponseHandle response);
/*
 * The body followed by a NUL byte; null for a download or a null handle. A
 * body that cannot be kept in memory, or that is longer than 4 GiB - 1 bytes
 * (more than zopGetHttpBodyLen can tell), fails the transfer.
 */
ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpBody(ResponseHandle response);
/* Body length without the NUL. */
ZOPHTTP_API uint32_t ZOPHTTP_CALL zopGetHttpBodyLen(ResponseHandle response);
/*
 * Value of the first header line with that name (any letter case); null when
 * the header is absent or its value is empty (zopGetHttpHeaderLine lists
 * such a line as received). A line with nothing after the colon is passed
 * over, one with only spaces gives null.
 */
ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpHeader(ResponseHandle response, const char* name);
/* 1 when the transfer completed without a libcurl error, whatever the HTTP status. */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopIsSuccess(ResponseHandle response);
ZOPHTTP_API void ZOPHTTP_CALL zopFreeHttp(ResponseHandle response);

/* ---- multipart forms ---- */

/* A new, empty form; the host deletes it with zopDeleteForm unless it hands it over. */
ZOPHTTP_API FormHandle ZOPHTTP_CALL zopCreateForm(void);
/*
 * Deletes a form. A form that an asynchronous post (ownsForm 0) still
 * holds is deleted as soon as that request lets go of it.
 */
ZOPHTTP_API void ZOPHTTP_CALL zopDeleteForm(FormHandle form);
/*
 * Adds a text part (copied); nothing happens for a null or empty name or
 * value. A part that cannot be added for want of memory leaves the form
 * incomplete: both posts then refuse it.
 */
ZOPHTTP_API void ZOPHTTP_CALL zopFormAddValue(FormHandle form, const char* name, const char* value);
/*
 * Adds a file part named by a UTF-8 path; its size is taken now (64-bit),
 * its bytes are streamed while the form is sent, exactly that many: a file
 * that grew meanwhile is cut at that size, and one that is missing or
 * shorter when the form is sent fails the transfer. False for a null or
 * empty name or path, and when memory runs out (the form is unchanged).
 */
ZOPHTTP_API bool ZOPHTTP_CALL zopFormAddFile(FormHandle form, const char* name, const char* filePath);
/*
 * Posts the form on this thread; the form stays the host's, with its parts.
 * null when url is null or empty, or the form is incomplete.
 */
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncPostForm(const char* url, const char* headers, FormHandle form);
/*
 * Queues a post of the form. ownsForm non-zero: the library deletes the form
 * with the request (also when cancelled or at shutdown); 0: the form stays
 * the host's and is emptied after the transfer. 0 when refused (the form
 * incomplete included).
 */
ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncPostForm(const char* url, const char* headers, FormHandle form,
                                                    CompletionCallback callback, void* userData, int32_t ownsForm);

/* ---- asynchronous requests ---- */

/*
 * Queues a GET; 0 before zopHttpStartup, or when url or callback is null.
 * The callback receives the response (the host then owns it) and userData,
 * on the start-up thread, inside its message retrieval.
 */
ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncGet(const char* url, const char* headers, CompletionCallback callback,
                                               void* userData);
/* Queues a POST of a copy of the bytes; 0 also when data is null or length is 0. */
ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncPost(const char* url, const char* headers, const void* data,
                                                uint32_t length, CompletionCallback callback, void* userData);
/*
 * Cancels a request that is queued, running or finished but not yet
 * delivered: once this returns its callback never runs (unless its delivery
 * had already begun) and its response is destroyed. Returns at once; an
 * identifier that names no such request (0 included) has no effect.
 */
ZOPHTTP_API void ZOPHTTP_CALL zopAsyncCancel(RequestId id);

/* ---- downloads and the cache ---- */

/*
 * Downloads url into the file localPath (UTF-8) on this thread; null when
 * url or localPath is null. Needs no zopHttpStartup. With a cache directory
 * set: a fresh stored answer is copied into the file with no network
 * traffic and reported as status 304 (no header lines); a stale one is
 * revalidated (If-Modified-Since, If-None-Match after the host's lines); a
 * complete 200 answer is stored. The body is in the file: zopGetHttpBody
 * gives null and zopGetHttpBodyLen 0. A completed download with body bytes
 * leaves the file holding exactly them, a completed 200 without any an
 * empty file; any other completed answer without body bytes (a 304 no cache
 * served, a 204) leaves the file as it was and creates none. A failed one
 * leaves what arrived; a file that cannot be written or closed whole fails
 * the download with error 23. A request call with a method other than GET,
 * HEAD, OPTIONS or TRACE (a form post too) that draws an answer from 200 to
 * 399 removes the stored answer of its URL, and of the URLs of the same
 * origin its Location and Content-Location lines name (docs/api.md).
 */
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncDownload(const char* url, const char* headers, const char* localPath);
/*
 * The same download on a thread of its own, delivered like zopAsyncGet; 0
 * before zopHttpStartup, or when url, localPath or callback is null.
 * Identifiers count separately from those of requests.
 */
ZOPHTTP_API DownloadId ZOPHTTP_CALL zopAsyncDownload(const char* url, const char* headers, const char* localPath,
                                                     CompletionCallback callback, void* userData);
/*
 * Cancels a download and returns once its thread has ended (a running
 * transfer is abandoned at once); its callback never runs (unless its
 * delivery had already begun). The file keeps what arrived. May be called
 * from a completion function.
 */
ZOPHTTP_API void ZOPHTTP_CALL zopAsyncCancelDownload(DownloadId id);
/*
 * Opens the cache in directory ("httpCache.db" and one body file per URL
 * there, UTF-8, made absolute once and created with its parents when
 * missing); 1 when the cache is open after the call, 0 otherwise: null or ""
 * while none is open, or a directory where the database cannot be opened or
 * its table made (the cache then stays closed, and a later call may name
 * another). Once open, later calls change nothing until zopHttpShutdown
 * closes it. Works before zopHttpStartup; downloads started before it run
 * without the cache. Several processes may share one directory.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetCachePath(const char* directory);

/* ---- why a transfer failed, limits and trust, any method, every header, version ---- */

/* zopGetHttpError: a transfer that did not complete (abandoned, never run). */
#define ZOPHTTP_ERROR_NOT_COMPLETED (-2)
/*
 * zopGetHttpError: a download whose own "Cache-Control: only-if-cached" line
 * allows no request, and that the cache could not answer (status 504, the
 * destination untouched).
 */
#define ZOPHTTP_ERROR_NOT_CACHED (-3)

/*
 * The transfer's libcurl result code: 0 for a completed transfer (whatever the
 * HTTP status), a CURLE_* number of libcurl's documentation otherwise (6
 * name not resolved, 7 connection refused, 18 cut short, 28 timed out, 47 too
 * many redirects, 60 certificate refused, ...), ZOPHTTP_ERROR_NOT_COMPLETED
 * for one that did not complete, ZOPHTTP_ERROR_NOT_CACHED for a download
 * its only-if-cached ended; -1 for a null handle.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpError(ResponseHandle response);
/*
 * A readable reason for the failure (libcurl's own message for this
 * transfer when it has one): owned by the response, valid until zopFreeHttp;
 * "" for a completed transfer; null for a null handle.
 */
ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpErrorText(ResponseHandle response);
/*
 * Time limits of transfers prepared afterwards, process-wide, any thread,
 * any time: connecting (0: the default of 15 s), the whole transfer (0:
 * none, the default) and idling (no byte in either direction for that long
 * once connected, counted in whole seconds rounded up; 0: none, the
 * default). Returns 1.
 * A zopHttpShutdown after zopHttpStartup puts the defaults back.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetTimeouts(uint32_t connectMs, uint32_t totalMs, uint32_t idleMs);
/*
 * How many asynchronous requests (zopAsyncGet, zopAsyncPost,
 * zopAsyncRequest, zopAsyncPostForm) may run at once, process-wide, any
 * thread, any time: up to total in all, at most perHost of them to one
 * origin (scheme, host and port of the URL; HTTP/1.1 connections, or HTTP/2
 * streams on one connection). 1 and 1, the default, runs them one after
 * another. Whatever the numbers, requests start in the order they were
 * queued (a younger one never starts before an older one), their callbacks
 * run in that same order, each exactly once, and cancellation and shutdown
 * work as for one at a time; only a request's transfer may overlap those of
 * its neighbours, so a host whose requests depend on each other (a POST
 * the next GET must see) keeps the default. Applies from the next request
 * started, queued ones included. Returns 1, or 0 (nothing changes) when
 * total or perHost is 0; a perHost above total counts as total. A
 * zopHttpShutdown after zopHttpStartup puts the default back. Downloads run
 * on threads of their own; zopHttpSetDownloadConcurrency limits them.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetConcurrency(uint32_t total, uint32_t perHost);
/*
 * How many asynchronous downloads (zopAsyncDownload, zopAsyncDownloadWith)
 * may run at once, process-wide, any thread, any time: up to total in all,
 * at most perHost of them to one origin (scheme, host and port of the URL).
 * By default there is no limit: every download starts its thread at once.
 * Under a limit a download still gets its identifier at once, then waits,
 * in start order, until fewer than total run and fewer than perHost go to
 * its origin (one waiting for its origin lets younger ones to other origins
 * pass; none passes an older one the limits let start); a waiting download
 * holds no thread, connection or open file, sends no progress report, and
 * its cancellation or a shutdown removes it at once without a callback and
 * without touching its destination. A raised limit starts waiting downloads
 * at once. Returns 1, or 0 (nothing changes) when total or perHost is 0; a
 * perHost above total counts as total. A zopHttpShutdown after
 * zopHttpStartup puts the default (no limit) back.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetDownloadConcurrency(uint32_t total, uint32_t perHost);
/*
 * Trusts the certificates of a PEM file (UTF-8 path) instead of the system's
 * store, for transfers prepared afterwards; null or "" returns to the
 * default. Returns 1 (0 only when out of memory). A zopHttpShutdown after
 * zopHttpStartup puts the default back.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetCaBundle(const char* path);
/*
 * A request with any method ("PUT", "PATCH", "DELETE", "HEAD", "OPTIONS",
 * ...): a body of length bytes when data is not null (length 0 sends an
 * empty body), none when it is null; HEAD sends no body and reads none.
 * Refused (null): url null, method null, empty or holding anything but
 * token characters (letters, digits, !#$%&'*+-.^_`|~), data null with a
 * length, data with HEAD. The bytes are read during the call only.
 */
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncRequest(const char* method, const char* url, const char* headers,
                                                       const void* data, uint32_t length);
/*
 * The same, queued like zopAsyncGet (same worker, order, cancellation and
 * delivery); the library sends its own copy of the bytes. 0 when refused, or
 * when callback is null or before zopHttpStartup.
 */
ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncRequest(const char* method, const char* url, const char* headers,
                                                   const void* data, uint32_t length, CompletionCallback callback,
                                                   void* userData);
/*
 * The header lines of the final response, in arrival order, repeated names
 * included, each "Name: value" as received (not the status line; cookie
 * lines are not kept). zopGetHttpHeaderLine: null past the last or for a
 * null handle; the text belongs to the response.
 */
ZOPHTTP_API uint32_t ZOPHTTP_CALL zopGetHttpHeaderCount(ResponseHandle response);
ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpHeaderLine(ResponseHandle response, uint32_t index);
/* The URL finally answered, after redirects; owned by the response; null for a null handle. */
ZOPHTTP_API const char* ZOPHTTP_CALL zopGetHttpUrl(ResponseHandle response);
/*
 * Where a download's answer came from, one of ZOPHTTP_CACHE_*:
 *   ZOPHTTP_CACHE_UNUSED     no cache involved: no cache open, a download
 *                            kept away from it (credentials, its own trust,
 *                            ZOPOPT_RESUME, the host's Range or no-store...),
 *                            every response of a request call; also null
 *   ZOPHTTP_CACHE_FETCHED    answered by the server, and not stored (a status
 *                            other than 200, no-store, a failed transfer...)
 *   ZOPHTTP_CACHE_STORED     answered by the server, and stored
 *   ZOPHTTP_CACHE_HIT        answered from the cache without a request
 *   ZOPHTTP_CACHE_CONFIRMED  the stored answer, confirmed by a 304
 *   ZOPHTTP_CACHE_REFETCHED  a stored answer was asked about but could not be
 *                            confirmed: the server's new answer was fetched
 *                            (stored when the rules allow)
 *   ZOPHTTP_CACHE_MISSED     the host's only-if-cached found nothing stored it
 *                            may be given: no request (status 504, error
 *                            ZOPHTTP_ERROR_NOT_CACHED); a download kept away
 *                            from the cache gives ZOPHTTP_CACHE_UNUSED then
 */
enum {
    ZOPHTTP_CACHE_UNUSED = 0,
    ZOPHTTP_CACHE_FETCHED = 1,
    ZOPHTTP_CACHE_STORED = 2,
    ZOPHTTP_CACHE_HIT = 3,
    ZOPHTTP_CACHE_CONFIRMED = 4,
    ZOPHTTP_CACHE_REFETCHED = 5,
    ZOPHTTP_CACHE_MISSED = 6
};
ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpCacheResult(ResponseHandle response);
/* "0.2.0 libcurl/7.88.1 <TLS backend> nghttp2/1.52.0 sqlite/3.40.1" (no
 * nghttp2 part when libcurl has no HTTP/2): static text. */
ZOPHTTP_API const char* ZOPHTTP_CALL zopHttpVersion(void);

/* ---- cookies ---- */

/*
 * The cookie jar, process-wide; off by default, so no transfer sends or
 * stores a cookie. mode:
 *   ZOPHTTP_COOKIES_OFF     no cookie sent or stored (jarPath null);
 *   ZOPHTTP_COOKIES_MEMORY  a jar in memory (jarPath null): the Set-Cookie
 *       lines of every answer fill it, and every request sends the cookies
 *       that match its URL, as a browser would;
 *   ZOPHTTP_COOKIES_FILE    the same, with a jar file (UTF-8 path, libcurl's
 *       Netscape cookie format) loaded now (a file that does not exist yet
 *       starts an empty jar) and written when zopHttpFlushCookies asks, when
 *       the jar is changed or turned off, and at zopHttpShutdown. A new file
 *       is readable by its owner only (on Windows it takes its folder's
 *       access rules). Cookies are credentials: the library never logs them.
 * Each call ends the jar in use (written to its file, if it has one) and
 * starts the one asked for: cookies do not outlive an "off", nor pass from
 * one jar to the next. Applies to transfers prepared afterwards, of every
 * kind (requests, downloads, forms; their With variants); the cache keeps
 * answers as before. Header lines still leave Set-Cookie lines out (see
 * zopGetHttpHeaderLine): the jar holds the cookies. Any thread, between
 * zopHttpStartup and zopHttpShutdown (which writes the jar and puts the
 * default, off, back). Returns 1, or 0 with nothing changed: before start-up,
 * an unknown mode, a path missing with ZOPHTTP_COOKIES_FILE or given with
 * another mode, a jar file that cannot be read.
 */
enum { ZOPHTTP_COOKIES_OFF = 0, ZOPHTTP_COOKIES_MEMORY = 1, ZOPHTTP_COOKIES_FILE = 2 };
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetCookies(int32_t mode, const char* jarPath);
/*
 * Writes the jar to its file now. 1 when written, or for a jar in memory
 * (nothing to write); 0 when cookies are off or the file cannot be written.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpFlushCookies(void);

/* ---- per-transfer options ---- */

/*
 * An options object holds settings for single transfers; the transfer calls
 * whose names end in "With" take one (null: none, as the call without
 * "With"). Each setting left unset falls back to the process-wide one
 * (zopHttpSetTimeouts, zopHttpSetProxy, zopHttpSetCaBundle) or the library's
 * default; one that is set wins for that transfer. The calls copy what they
 * need, so the host may change or delete the object as soon as they return.
 * An object is used by one thread at a time.
 *
 * Options, set with zopOptionsSetNumber (N) or zopOptionsSetText (T):
 *   ZOPOPT_CONNECT_TIMEOUT_MS, ZOPOPT_TOTAL_TIMEOUT_MS, ZOPOPT_IDLE_TIMEOUT_MS
 *       (N, 0 to 2^32-1) as the three limits of zopHttpSetTimeouts, with
 *       the same meaning of 0.
 *   ZOPOPT_FOLLOW_REDIRECTS (N, 0 or 1) 0: a 3xx answer is the result.
 *   ZOPOPT_MAX_REDIRECTS (N, 0 to 1000) the redirect after this many fails
 *       the transfer with error 47 (its 3xx status kept); 0 fails the first
 *       one (ZOPOPT_FOLLOW_REDIRECTS 0 makes a 3xx answer the result). The
 *       library's default follows up to 30.
 *   ZOPOPT_PROXY (T) a proxy in libcurl's form ([scheme://]host[:port]) for
 *       this transfer instead of zopHttpSetProxy's; "" for none at all.
 *   ZOPOPT_PROXY_TYPE (N, ProxyTypeHttp or ProxyTypeSocks5) with ZOPOPT_PROXY;
 *       ProxyTypeSystem alone: the system's proxy (see ProxyTypeSystem).
 *   ZOPOPT_PROXY_CREDENTIALS (T) "user:password" for that proxy.
 *   ZOPOPT_CA_BUNDLE (T) trust the certificates of this PEM file (UTF-8
 *       path) instead of zopHttpSetCaBundle's or the system's store.
 *   ZOPOPT_VERIFY_PEER (N, 0 or 1) 0 accepts any certificate for any name:
 *       UNSAFE, anyone on the path can read and change the transfer; for
 *       tests and diagnosis only.
 *   ZOPOPT_USER, ZOPOPT_PASSWORD (T) credentials for the server, by the
 *       methods of ZOPOPT_AUTH (default: Basic, sent with the first
 *       request), only to the host of the URL given (ZOPOPT_LOCATION_TRUSTED).
 *       Never logged.
 *   ZOPOPT_HTTP_VERSION (N, ZOPHTTP_HTTP_1_1 or ZOPHTTP_HTTP_2) HTTP/1.1
 *       only, or HTTP/2 where TLS offers it (the default).
 *   ZOPOPT_DECOMPRESS (N, 0 or 1) 1 asks for every encoding this libcurl
 *       decodes (an Accept-Encoding line of its own, unless the host's lines
 *       carry one) and hands over the decoded body (Content-Length and
 *       Content-Encoding lines still say what the server sent). A download
 *       that decodes is answered from the cache only with a body the cache
 *       recorded as decoded; a stored body without that record (stored by a
 *       download that did not decode, or by an earlier version) is asked
 *       for again, conditionally. A decoded body is never served to a
 *       download that does not decode, nor to one whose own lines carry an
 *       Accept-Encoding line: those get what the server sends them. 0, the
 *       default: the body as the server sent it (encoded only when the
 *       host's own lines asked for an encoding).
 *   ZOPOPT_MAX_BODY_BYTES (N, 0 to 2^63-1) the most body bytes the
 *       transfer hands over (to memory, the destination file or the body
 *       function; decoded ones when it decodes): past it the transfer ends
 *       with error 63 (CURLE_FILESIZE_EXCEEDED), what came before kept as
 *       for any failed transfer; an answer whose Content-Length announces
 *       more ends it before its first body byte (unless it decodes). 0: no
 *       bound. Unset: none, except ZOPHTTP_DECODED_BODY_BOUND for a body
 *       decoded (ZOPOPT_DECOMPRESS 1) and kept in memory. A body in memory
 *       cannot pass 4 GiB - 1 bytes either way (error 23).
 * Set with zopOptionsSetFunction (F):
 *   ZOPOPT_PROGRESS_FUNCTION (F, a ZopProgressCallback) progress of the
 *       transfer, any kind of call.
 *   ZOPOPT_BODY_FUNCTION (F, a ZopBodyCallback) the body streamed to the
 *       host instead of kept; synchronous requests and form posts only.
 *   ZOPOPT_HEADER_FUNCTION (F, a ZopHeaderCallback) the head of every answer,
 *       line by line as it arrives; synchronous requests and form posts only.
 * A download with credentials, an unchecked certificate, or redirects not
 * followed as by default neither uses nor fills the cache (its answers are
 * not the URL's plain answer); so does any download whose own header lines
 * carry an Authorization line.
 */
enum {
    ZOPOPT_CONNECT_TIMEOUT_MS = 1,
    ZOPOPT_TOTAL_TIMEOUT_MS = 2,
    ZOPOPT_IDLE_TIMEOUT_MS = 3,
    ZOPOPT_FOLLOW_REDIRECTS = 10,
    ZOPOPT_MAX_REDIRECTS = 11,
    ZOPOPT_PROXY = 20,
    ZOPOPT_PROXY_TYPE = 21,
    ZOPOPT_PROXY_CREDENTIALS = 22,
    ZOPOPT_CA_BUNDLE = 30,
    ZOPOPT_VERIFY_PEER = 31,
    ZOPOPT_USER = 40,
    ZOPOPT_PASSWORD = 41,
    ZOPOPT_HTTP_VERSION = 50,
    ZOPOPT_DECOMPRESS = 60,
    /* Set with zopOptionsSetFunction (see ZopProgressCallback, ZopBodyCallback). */
    ZOPOPT_PROGRESS_FUNCTION = 70,
    ZOPOPT_BODY_FUNCTION = 71,
    ZOPOPT_HEADER_FUNCTION = 72,
    /* Downloads, 0 or 1: an existing destination of N bytes is completed
       with "Range: bytes=N-", only with an If-Range validator (an earlier
       attempt's answer, the host's own If-Range line, or the cache's); a
       206 from N appends, a 200 replaces, a 416 for a complete file
       succeeds and leaves it; any other answer leaves the destination
       untouched. Never answered from nor stored in the cache (docs/api.md). */
    ZOPOPT_RESUME = 80,
    /* 0 to 100 more attempts after errors 28, 6, 5 (and 7 with
       ZOPOPT_RETRY_CONNREFUSED 1) or statuses 408, 429, 500, 502, 503, 504;
       waits: Retry-After, else 1 s doubling, at most ZOPOPT_RETRY_MAX_WAIT_MS
       (default 600000). One asynchronous request at a time (the default):
       a waiting request delays those queued behind it. */
    ZOPOPT_RETRIES = 90,
    ZOPOPT_RETRY_CONNREFUSED = 91,
    ZOPOPT_RETRY_MAX_WAIT_MS = 92,
    /* 0 to 2^63-1 body bytes: more ends the transfer with error 63
       (CURLE_FILESIZE_EXCEEDED), whatever keeps the body (memory, a file,
       the body function). Counted as handed over: decoded with
       ZOPOPT_DECOMPRESS 1. Unset: no bound, except for a decoded body kept
       in memory (ZOPHTTP_DECODED_BODY_BOUND); 0: none at all. */
    ZOPOPT_MAX_BODY_BYTES = 100
};
/*
 * The bound of a body kept in memory with ZOPOPT_DECOMPRESS 1 and no
 * ZOPOPT_MAX_BODY_BYTES: a few compressed megabytes may decode to
 * gigabytes. 64 MiB on the 32-bit build (2 GiB of address space for
 * everything), 256 MiB otherwise.
 */
#define ZOPHTTP_DECODED_BODY_BOUND (sizeof(void*) > 4 ? 256 * 1024 * 1024 : 64 * 1024 * 1024)
/* Any function, for zopOptionsSetFunction: cast to the option's own type. */
typedef void(ZOPHTTP_CALL* ZopFunction)(void);
/*
 * ZOPOPT_PROGRESS_FUNCTION: the bytes of the body received so far and in
 * all, and of the request body sent so far and in all (a total is 0 while
 * unknown). Counts grow within one answer; a redirect followed starts them
 * again. Called at most every 100 ms while bytes move, and once more at the
 * end with the totals (for a completed transfer the totals are the bytes
 * that moved). A non-zero return cancels the transfer: no further call
 * comes, and it ends with error 42 (CURLE_ABORTED_BY_CALLBACK) unless it
 * had ended already; the end call's return is ignored.
 * Synchronous calls run it on the calling thread, inside the call
 * (zopHttpShutdown does nothing there). Asynchronous requests and
 * downloads run it on the start-up thread, inside its message retrieval,
 * as completion functions run: each report travels as the thread message
 * ZOPHTTP_PROGRESS_MESSAGE (no window, lParam ZOPHTTP_PROGRESS_MESSAGE),
 * which the library's hook handles and then passes on unchanged, as it
 * does with the completion message ZOPHTTP_COMPLETION_MESSAGE. A download
 * answered from the cache gets the end call alone, with the length it copied
 * (downNow = downTotal). The end call comes just before
 * the completion function; none comes after it, nor once zopAsyncCancel or
 * zopAsyncCancelDownload of the transfer has returned (unless its delivery
 * had already begun). A zopHttpShutdown there shuts the library down (the
 * transfer abandoned, no further call), except in the end call, which is
 * part of the completion's delivery (it does nothing there).
 */
typedef int32_t(ZOPHTTP_CALL* ZopProgressCallback)(void* userData, int64_t downNow, int64_t downTotal, int64_t upNow,
                                                   int64_t upTotal);
/* The thread message that carries asynchronous progress reports. */
#define ZOPHTTP_PROGRESS_MESSAGE 45007
/*
 * ZOPOPT_BODY_FUNCTION: receives the body of a synchronous request
 * (zopSyncRequestWith, zopSyncPostFormWith) on the calling thread as it
 * arrives, in pieces of any length (none for an empty body; bodies of
 * redirects followed are not passed on). Returns the bytes it took; fewer
 * than length ends the transfer with error 23 (CURLE_WRITE_ERROR). The body
 * is then not kept: zopGetHttpBody gives null and zopGetHttpBodyLen the
 * bytes the function took (at most 4 GiB - 1). ZOPOPT_MAX_BODY_BYTES, when
 * set, bounds the bytes passed to it (no piece passes it; error 63); no
 * bound applies otherwise. zopHttpShutdown does nothing inside it. The
 * asynchronous calls and the downloads refuse an options object with it (0
 * or null).
 */
typedef uint32_t(ZOPHTTP_CALL* ZopBodyCallback)(void* userData, const char* data, uint32_t length);
/*
 * ZOPOPT_HEADER_FUNCTION: receives the head of every answer a synchronous
 * request (zopSyncRequestWith, zopSyncPostFormWith) gets, one line per call
 * as it arrives, on the calling thread: the status line, each header line
 * and the empty line that ends the head, each with its line end, byte for
 * byte (Set-Cookie lines too). Every answer's head comes: interim answers
 * (100 Continue), redirects followed, authentication rounds, a proxy's
 * answer to CONNECT, each attempt of ZOPOPT_RETRIES; the trailer lines of a
 * chunked body follow that body. A head comes whole before the first piece
 * of its body (ZOPOPT_BODY_FUNCTION), so the status is known before any body
 * byte. Returns the bytes it took; anything but length ends the transfer
 * with error 23 (CURLE_WRITE_ERROR). The response keeps its status and header
 * lines as without it. The asynchronous calls and the downloads refuse an
 * options object with it (0 or null).
 */
typedef uint32_t(ZOPHTTP_CALL* ZopHeaderCallback)(void* userData, const char* line, uint32_t length);
/* Values of ZOPOPT_HTTP_VERSION. */
enum { ZOPHTTP_HTTP_1_1 = 11, ZOPHTTP_HTTP_2 = 20 };

/* A new options object with nothing set; null when out of memory. */
ZOPHTTP_API OptionsHandle ZOPHTTP_CALL zopCreateOptions(void);
/* Deletes the object (null: nothing happens); transfers already started keep their copy. */
ZOPHTTP_API void ZOPHTTP_CALL zopDeleteOptions(OptionsHandle options);
/*
 * Sets a number option; 1 when set, 0 (nothing changes) for a null object,
 * an identifier that is not a number option, or a value out of its range.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsSetNumber(OptionsHandle options, int32_t option, int64_t value);
/*
 * Sets a text option (copied; UTF-8); null unsets it. 1 when done, 0
 * (nothing changes) for a null object, an identifier that is not a text
 * option, or no memory for the copy.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsSetText(OptionsHandle options, int32_t option, const char* text);
/*
 * Sets a function option with the user data passed to it; a null function
 * unsets it. 1 when set, 0 (nothing changes) for a null object or an
 * identifier that is not a function option.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsSetFunction(OptionsHandle options, int32_t option, ZopFunction function,
                                                       void* userData);
/* Unsets an option of either kind: the process-wide setting applies again. 0 for an unknown identifier. */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsUnset(OptionsHandle options, int32_t option);

/* ---- credentials up front, the User-Agent, failing on an error status ---- */

/*
 * Options of single transfers (docs/api.md, "Options of single transfers"):
 *   ZOPOPT_AUTH (N) the methods ZOPOPT_USER and ZOPOPT_PASSWORD may use, one
 *       ZOPHTTP_AUTH_* value or several ORed. Basic alone (the default) is
 *       sent with the first request, as libcurl and curl send it; several
 *       methods (ZOPHTTP_AUTH_ANY is all of them) ask without credentials
 *       first and answer the server's challenge with the strongest method
 *       offered (so a request body may go twice); Digest alone answers the
 *       challenge; NTLM alone starts its handshake with the first request.
 *       Refused (0): 0, other bits, or only methods this libcurl lacks.
 *   ZOPOPT_LOCATION_TRUSTED (N, 0 or 1) 1 sends the credentials, and the
 *       host's own Authorization and Cookie lines, to every host a redirect
 *       leads to; 0, the default, only to the host (and port and scheme)
 *       of the URL given.
 *   ZOPOPT_USER_AGENT (T) a User-Agent line for the transfer ("" or unset:
 *       none, the library's default); a User-Agent line of the host's own
 *       header text wins.
 *   ZOPOPT_FAIL_ON_ERROR (N, 0 or 1) 1: a final answer of 400 or more
 *       fails the transfer with error 22 (ZOPHTTP_E_HTTP_RETURNED_ERROR)
 *       once its head has arrived, its status and header lines kept, its
 *       body not read: a request gives an empty body, a download leaves its
 *       destination as it was (or creates none) and nothing is stored. A
 *       401 or 407 that credentials are answering is no final answer; a 416
 *       that tells a resumed download its file is complete is no failure.
 */
enum {
    ZOPOPT_AUTH = 120,
    ZOPOPT_LOCATION_TRUSTED = 121,
    ZOPOPT_USER_AGENT = 122,
    ZOPOPT_FAIL_ON_ERROR = 123
};
/* Values of ZOPOPT_AUTH (libcurl's CURLAUTH_* bits). */
enum {
    ZOPHTTP_AUTH_BASIC = 1,
    ZOPHTTP_AUTH_DIGEST = 2,
    ZOPHTTP_AUTH_NEGOTIATE = 4,
    ZOPHTTP_AUTH_NTLM = 8,
    ZOPHTTP_AUTH_ANY = 15
};

/* ---- the system's proxy ---- */

/*
 * ProxySettings.proxyType (zopHttpSetProxy) and ZOPOPT_PROXY_TYPE (then
 * without ZOPOPT_PROXY): the current user's proxy. On Windows the proxy and
 * bypass list of WinHTTP's per-user configuration
 * (WinHttpGetIEProxyConfigForCurrentUser; automatic detection and
 * configuration scripts are not followed), read for each transfer; on Linux
 * the http_proxy, https_proxy, all_proxy and no_proxy environment
 * variables, as libcurl reads them. proxyUserPassword (ZOPOPT_PROXY_CREDENTIALS)
 * gives that proxy credentials; the proxy field is not read.
 */
enum { ProxyTypeSystem = 3 };

/* ---- named numbers ---- */

/* The thread message that carries completions (and its lParam tag). */
#define ZOPHTTP_COMPLETION_MESSAGE 45006
/* The quit message zopPostQuitMessage posts (WM_QUIT): zopGetMessage returns
   0 for it, zopPeekMessage gives it with this number. */
#define ZOPHTTP_QUIT_MESSAGE 0x0012

/* zopGetHttpError's libcurl numbers (CURLE_*) that docs/api.md names. */
#define ZOPHTTP_E_OK 0
#define ZOPHTTP_E_UNSUPPORTED_PROTOCOL 1
#define ZOPHTTP_E_COULDNT_RESOLVE_PROXY 5
#define ZOPHTTP_E_COULDNT_RESOLVE_HOST 6
#define ZOPHTTP_E_COULDNT_CONNECT 7
#define ZOPHTTP_E_PARTIAL_FILE 18
#define ZOPHTTP_E_HTTP_RETURNED_ERROR 22
#define ZOPHTTP_E_WRITE_ERROR 23
#define ZOPHTTP_E_READ_ERROR 26
#define ZOPHTTP_E_OPERATION_TIMEDOUT 28
#define ZOPHTTP_E_RANGE_ERROR 33
#define ZOPHTTP_E_SSL_CONNECT_ERROR 35
#define ZOPHTTP_E_ABORTED_BY_CALLBACK 42
#define ZOPHTTP_E_TOO_MANY_REDIRECTS 47
#define ZOPHTTP_E_GOT_NOTHING 52
#define ZOPHTTP_E_RECV_ERROR 56
#define ZOPHTTP_E_PEER_FAILED_VERIFICATION 60
#define ZOPHTTP_E_FILESIZE_EXCEEDED 63
#define ZOPHTTP_E_SSL_CACERT_BADFILE 77
#define ZOPHTTP_E_HTTP2_STREAM 92
#define ZOPHTTP_E_AUTH_ERROR 94

/* zopSyncRequest, zopAsyncRequest, zopSyncDownload, zopAsyncDownload,
 * zopSyncPostForm and zopAsyncPostForm with options; the same arguments,
 * refusals and results otherwise. */
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncRequestWith(OptionsHandle options, const char* method,
                                                           const char* url, const char* headers, const void* data,
                                                           uint32_t length);
ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncRequestWith(OptionsHandle options, const char* method, const char* url,
                                                       const char* headers, const void* data, uint32_t length,
                                                       CompletionCallback callback, void* userData);
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncDownloadWith(OptionsHandle options, const char* url,
                                                            const char* headers, const char* localPath);
ZOPHTTP_API DownloadId ZOPHTTP_CALL zopAsyncDownloadWith(OptionsHandle options, const char* url, const char* headers,
                                                         const char* localPath, CompletionCallback callback,
                                                         void* userData);
ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncPostFormWith(OptionsHandle options, const char* url,
                                                            const char* headers, FormHandle form);
ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncPostFormWith(OptionsHandle options, const char* url, const char* headers,
                                                        FormHandle form, CompletionCallback callback, void* userData,
                                                        int32_t ownsForm);

/* ---- what a transfer was, and a trace of it ---- */

/*
 * One value of zopGetHttpInfo: a number (text null), or a text owned by the
 * response, valid until zopFreeHttp (number 0). 16 bytes on both builds.
 */
typedef struct ZopInfoValue {
    int64_t number;
    const char* text;
} ZopInfoValue;
#if defined(_WIN32) || UINTPTR_MAX > 0xFFFFFFFFu
typedef char zopInfoValueIs16Bytes[(sizeof(ZopInfoValue) == 16) ? 1 : -1];
#endif

/*
 * What zopGetHttpInfo tells, libcurl's figures for the response's transfer
 * (the final attempt's, after retries; the repeat's, when a 304 the cache
 * could not serve was asked again). Times are microseconds counted from the
 * start of the transfer; with redirects followed, each phase is summed over
 * the requests of the chain, each counted from that request's start.
 *   ZOPINFO_TOTAL_TIME_US        the whole transfer, redirects included
 *   ZOPINFO_NAMELOOKUP_TIME_US   until the host name was resolved
 *   ZOPINFO_CONNECT_TIME_US      until the connection to the server (or the
 *                                proxy) was made
 *   ZOPINFO_TLS_TIME_US          until the TLS handshake with the server
 *                                ended; 0 for http://
 *   ZOPINFO_PRETRANSFER_TIME_US  until the request was about to be sent
 *   ZOPINFO_FIRST_BYTE_TIME_US   until the first byte of the answer arrived
 *   ZOPINFO_REDIRECT_TIME_US     the redirects followed before the final
 *                                request, in all (0 without any)
 *   ZOPINFO_REDIRECT_COUNT       redirects followed
 *   ZOPINFO_HTTP_VERSION         of the final answer: 10 (HTTP/1.0), 11, 20
 *                                or 30; 0 when none arrived
 *   ZOPINFO_REMOTE_ADDRESS (text) the numeric address of the last
 *                                connection (the proxy's, through one); ""
 *                                when none was made
 *   ZOPINFO_REMOTE_PORT          its port (0 when none)
 *   ZOPINFO_LOCAL_ADDRESS (text), ZOPINFO_LOCAL_PORT  this end of it
 *   ZOPINFO_BODY_BYTES_RECEIVED  body bytes of the final answer as they
 *                                arrived (before any decoding; no chunk
 *                                framing), whether kept, streamed or written
 *   ZOPINFO_HEADER_BYTES_RECEIVED  header bytes of every answer received
 *                                (status lines and interim answers included)
 *   ZOPINFO_BODY_BYTES_SENT      request body bytes sent by the final request
 *   ZOPINFO_HEADER_BYTES_SENT    header bytes of every request sent
 *   ZOPINFO_DOWNLOAD_SPEED, ZOPINFO_UPLOAD_SPEED  bytes per second over the
 *                                whole transfer, on average
 *   ZOPINFO_REDIRECT_URL (text)  where the final answer, a redirect not
 *                                followed, leads (absolute); "" otherwise
 *   ZOPINFO_CONNECTIONS_MADE     new connections made (0: one kept alive
 *                                was used)
 *   ZOPINFO_SCHEME (text)        "http" or "https", of the last connection;
 *                                "" when none was made
 * A download answered from the cache (ZOPHTTP_CACHE_HIT) made no transfer:
 * every time, count and text is zero or empty, but
 * ZOPINFO_BODY_BYTES_RECEIVED is the bytes copied into the destination. A
 * response whose transfer never ran (refused at its preparation, abandoned
 * before it started) gives zeros and "" too.
 */
enum {
    ZOPINFO_TOTAL_TIME_US = 1,
    ZOPINFO_NAMELOOKUP_TIME_US = 2,
    ZOPINFO_CONNECT_TIME_US = 3,
    ZOPINFO_TLS_TIME_US = 4,
    ZOPINFO_PRETRANSFER_TIME_US = 5,
    ZOPINFO_FIRST_BYTE_TIME_US = 6,
    ZOPINFO_REDIRECT_TIME_US = 7,
    ZOPINFO_REDIRECT_COUNT = 8,
    ZOPINFO_HTTP_VERSION = 9,
    ZOPINFO_REMOTE_ADDRESS = 10,
    ZOPINFO_REMOTE_PORT = 11,
    ZOPINFO_LOCAL_ADDRESS = 12,
    ZOPINFO_LOCAL_PORT = 13,
    ZOPINFO_BODY_BYTES_RECEIVED = 14,
    ZOPINFO_HEADER_BYTES_RECEIVED = 15,
    ZOPINFO_BODY_BYTES_SENT = 16,
    ZOPINFO_HEADER_BYTES_SENT = 17,
    ZOPINFO_DOWNLOAD_SPEED = 18,
    ZOPINFO_UPLOAD_SPEED = 19,
    ZOPINFO_REDIRECT_URL = 20,
    ZOPINFO_CONNECTIONS_MADE = 21,
    ZOPINFO_SCHEME = 22
};
/*
 * Fills *value with what the response tells of info (one of ZOPINFO_*): 1,
 * or 0 for a null handle or value, or an unknown info (*value then zeroed
 * when not null). Any thread that holds the response; needs no start-up.
 */
ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpInfo(ResponseHandle response, int32_t info, ZopInfoValue* value);
typedef int32_t(ZOPHTTP_CALL* zopGetHttpInfoFn)(ResponseHandle, int32_t, ZopInfoValue*);

/*
 * The trace of a transfer, set with zopOptionsSetFunction (F) and
 * zopOptionsSetNumber (N) on the options of any kind of call:
 *   ZOPOPT_DEBUG_FUNCTION (F, a ZopDebugCallback) receives what libcurl
 *       tells of the transfer as it happens.
 *   ZOPOPT_DEBUG_BODIES (N, 0 or 1) 1 also passes the body bytes received
 *       and sent (ZOPHTTP_DEBUG_DATA_IN, ZOPHTTP_DEBUG_DATA_OUT); 0, the
 *       default, neither.
 *   ZOPOPT_DEBUG_CREDENTIALS (N, 0 or 1) 1 passes what was sent and
 *       received as it was; 0, the default, replaces the values of the
 *       Authorization, Proxy-Authorization, Cookie and Set-Cookie lines,
 *       and the value in libcurl's text about each cookie it keeps, with
 *       ZOPHTTP_DEBUG_REDACTED. Other lines (a host's own secrets among
 *       them) and the bodies are passed as they are.
 */
enum { ZOPOPT_DEBUG_FUNCTION = 110, ZOPOPT_DEBUG_BODIES = 111, ZOPOPT_DEBUG_CREDENTIALS = 112 };
/* Kinds of ZopDebugCallback's calls (libcurl's curl_infotype numbers). */
enum {
    ZOPHTTP_DEBUG_TEXT = 0,       /* libcurl's informational text, a line with its LF */
    ZOPHTTP_DEBUG_HEADER_IN = 1,  /* one header line received, with its CR LF (status lines too) */
    ZOPHTTP_DEBUG_HEADER_OUT = 2, /* the header block of a request sent, every line with its CR LF */
    ZOPHTTP_DEBUG_DATA_IN = 3,    /* body bytes received, as they arrived */
    ZOPHTTP_DEBUG_DATA_OUT = 4    /* request body bytes sent */
};
/* What stands for a credential's value in the trace. */
#define ZOPHTTP_DEBUG_REDACTED "[redacted]"
/*
 * ZOPOPT_DEBUG_FUNCTION: one piece of the trace, of kind (ZOPHTTP_DEBUG_*),
 * length bytes at data (not NUL-terminated; valid during the call only), in
 * the order libcurl reports them: the text and the request's header block
 * before its answer's header lines, one request and answer after another
 * through redirects, retries and the repeat of a 304. Nothing is traced of
 * a download answered from the cache (no transfer). It runs on the thread
 * the progress function of that kind of call runs on (see
 * ZopProgressCallback): synchronous calls run it on the calling thread,
 * inside libcurl's call (zopHttpShutdown does nothing there); asynchronous
 * requests and downloads on the start-up thread, inside its message
 * retrieval, each piece copied and carried by the thread message
 * ZOPHTTP_PROGRESS_MESSAGE: every piece comes before the transfer's end
 * progress call and its completion function, and none after them, nor once
 * zopAsyncCancel or zopAsyncCancelDownload of the transfer has returned
 * (unless its delivery had already begun). While ZOPHTTP_DEBUG_QUEUE_BOUND
 * bytes of one transfer wait for the start-up thread, further pieces are
 * left out; the next piece delivered is then a ZOPHTTP_DEBUG_TEXT line
 * that says how many bytes of the trace were left out.
 */
typedef void(ZOPHTTP_CALL* ZopDebugCallback)(void* userData, int32_t kind, const char* data, uint32_t length);
#define ZOPHTTP_DEBUG_QUEUE_BOUND (4 * 1024 * 1024)

#if !defined(_WIN32)
/*
 * Message pumping for Linux hosts.
 *
 * On Windows the library hands finished work to the thread that called
 * zopHttpStartup through that thread's ordinary message queue. The Linux
 * build keeps an equivalent queue per thread; the host's start-up thread
 * pumps it with these calls, which stand for PeekMessage, GetMessage and
 * MsgWaitForMultipleObjects. Completion functions run inside them.
 * zopMessageFd gives a descriptor that is readable while messages wait, for
 * hosts that run their own poll or epoll loop: when it is readable, call
 * zopPeekMessage(&m, 1) until it returns 0.
 *
 * The library suspends its own threads with the real-time signal
 * SIGRTMIN + 6: it installs its handler when it starts its first thread and
 * puts the previous disposition back when it is unloaded. Hosts must not use
 * that signal while the library is loaded.
 */
typedef struct ZopMessage {
    void* window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
} ZopMessage;

/* Takes (remove non-zero) or looks at the oldest message: 1, or 0 if none. */
ZOPHTTP_API int ZOPHTTP_CALL zopPeekMessage(ZopMessage* message, int remove);
/*
 * Waits for and takes the oldest message: 1, or 0 for the quit message
 * (ZOPHTTP_QUIT_MESSAGE, which zopPostQuitMessage posts); -1, as GetMessage's error, when
 * the thread's queue cannot be made (out of memory).
 */
ZOPHTTP_API int ZOPHTTP_CALL zopGetMessage(ZopMessage* message);
#endif

/*
 * Both builds: posts the quit message to the calling thread's own queue, as
 * the window system's PostQuitMessage does (on Windows it is that call). It
 * comes after every message already waiting or posted meanwhile, with
 * exitCode as its wParam, and ends the thread's message loop: GetMessage
 * (zopGetMessage on POSIX) returns 0 for it, PeekMessage (zopPeekMessage)
 * gives it as message ZOPHTTP_QUIT_MESSAGE; taken once, whatever the number of calls
 * (the last exit code counts).
 */
ZOPHTTP_API void ZOPHTTP_CALL zopPostQuitMessage(int exitCode);

#if !defined(_WIN32)
/* 1 if a message waits now or arrives within the limit (0xFFFFFFFF: none). */
ZOPHTTP_API int ZOPHTTP_CALL zopWaitMessage(unsigned int milliseconds);
/* The calling thread's readiness descriptor; the library owns it. -1 when it cannot be made. */
ZOPHTTP_API int ZOPHTTP_CALL zopMessageFd(void);
#endif

/*
 * Function-pointer types of every export, for hosts that load the library at
 * run time (LoadLibrary/GetProcAddress, dlopen/dlsym): zopSyncGetFn for
 * zopSyncGet, and so on.
 */
typedef void(ZOPHTTP_CALL* zopHttpStartupFn)(void);
typedef void(ZOPHTTP_CALL* zopHttpShutdownFn)(void);
typedef void(ZOPHTTP_CALL* zopHttpSetProxyFn)(const ProxySettings*);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncGetFn)(const char*, const char*);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncPostFn)(const char*, const char*, const void*, uint32_t);
typedef int32_t(ZOPHTTP_CALL* zopGetHttpCodeFn)(ResponseHandle);
typedef const char*(ZOPHTTP_CALL* zopGetHttpBodyFn)(ResponseHandle);
typedef uint32_t(ZOPHTTP_CALL* zopGetHttpBodyLenFn)(ResponseHandle);
typedef const char*(ZOPHTTP_CALL* zopGetHttpHeaderFn)(ResponseHandle, const char*);
typedef int32_t(ZOPHTTP_CALL* zopIsSuccessFn)(ResponseHandle);
typedef void(ZOPHTTP_CALL* zopFreeHttpFn)(ResponseHandle);
typedef FormHandle(ZOPHTTP_CALL* zopCreateFormFn)(void);
typedef void(ZOPHTTP_CALL* zopDeleteFormFn)(FormHandle);
typedef void(ZOPHTTP_CALL* zopFormAddValueFn)(FormHandle, const char*, const char*);
typedef bool(ZOPHTTP_CALL* zopFormAddFileFn)(FormHandle, const char*, const char*);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncPostFormFn)(const char*, const char*, FormHandle);
typedef RequestId(ZOPHTTP_CALL* zopAsyncPostFormFn)(const char*, const char*, FormHandle, CompletionCallback, void*,
                                                    int32_t);
typedef RequestId(ZOPHTTP_CALL* zopAsyncGetFn)(const char*, const char*, CompletionCallback, void*);
typedef RequestId(ZOPHTTP_CALL* zopAsyncPostFn)(const char*, const char*, const void*, uint32_t, CompletionCallback,
                                                void*);
typedef void(ZOPHTTP_CALL* zopAsyncCancelFn)(RequestId);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncDownloadFn)(const char*, const char*, const char*);
typedef DownloadId(ZOPHTTP_CALL* zopAsyncDownloadFn)(const char*, const char*, const char*, CompletionCallback,
                                                     void*);
typedef void(ZOPHTTP_CALL* zopAsyncCancelDownloadFn)(DownloadId);
typedef int32_t(ZOPHTTP_CALL* zopHttpSetCachePathFn)(const char*);
typedef int32_t(ZOPHTTP_CALL* zopGetHttpErrorFn)(ResponseHandle);
typedef const char*(ZOPHTTP_CALL* zopGetHttpErrorTextFn)(ResponseHandle);
typedef int32_t(ZOPHTTP_CALL* zopHttpSetTimeoutsFn)(uint32_t, uint32_t, uint32_t);
typedef int32_t(ZOPHTTP_CALL* zopHttpSetCaBundleFn)(const char*);
typedef int32_t(ZOPHTTP_CALL* zopHttpSetConcurrencyFn)(uint32_t, uint32_t);
typedef int32_t(ZOPHTTP_CALL* zopHttpSetDownloadConcurrencyFn)(uint32_t, uint32_t);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncRequestFn)(const char*, const char*, const char*, const void*, uint32_t);
typedef RequestId(ZOPHTTP_CALL* zopAsyncRequestFn)(const char*, const char*, const char*, const void*, uint32_t,
                                                   CompletionCallback, void*);
typedef uint32_t(ZOPHTTP_CALL* zopGetHttpHeaderCountFn)(ResponseHandle);
typedef const char*(ZOPHTTP_CALL* zopGetHttpHeaderLineFn)(ResponseHandle, uint32_t);
typedef const char*(ZOPHTTP_CALL* zopGetHttpUrlFn)(ResponseHandle);
typedef int32_t(ZOPHTTP_CALL* zopGetHttpCacheResultFn)(ResponseHandle);
typedef const char*(ZOPHTTP_CALL* zopHttpVersionFn)(void);
typedef void(ZOPHTTP_CALL* zopPostQuitMessageFn)(int);
typedef OptionsHandle(ZOPHTTP_CALL* zopCreateOptionsFn)(void);
typedef void(ZOPHTTP_CALL* zopDeleteOptionsFn)(OptionsHandle);
typedef int32_t(ZOPHTTP_CALL* zopOptionsSetNumberFn)(OptionsHandle, int32_t, int64_t);
typedef int32_t(ZOPHTTP_CALL* zopOptionsSetTextFn)(OptionsHandle, int32_t, const char*);
typedef int32_t(ZOPHTTP_CALL* zopOptionsSetFunctionFn)(OptionsHandle, int32_t, ZopFunction, void*);
typedef int32_t(ZOPHTTP_CALL* zopOptionsUnsetFn)(OptionsHandle, int32_t);
typedef int32_t(ZOPHTTP_CALL* zopHttpSetCookiesFn)(int32_t, const char*);
typedef int32_t(ZOPHTTP_CALL* zopHttpFlushCookiesFn)(void);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncRequestWithFn)(OptionsHandle, const char*, const char*, const char*,
                                                           const void*, uint32_t);
typedef RequestId(ZOPHTTP_CALL* zopAsyncRequestWithFn)(OptionsHandle, const char*, const char*, const char*,
                                                       const void*, uint32_t, CompletionCallback, void*);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncDownloadWithFn)(OptionsHandle, const char*, const char*, const char*);
typedef DownloadId(ZOPHTTP_CALL* zopAsyncDownloadWithFn)(OptionsHandle, const char*, const char*, const char*,
                                                         CompletionCallback, void*);
typedef ResponseHandle(ZOPHTTP_CALL* zopSyncPostFormWithFn)(OptionsHandle, const char*, const char*, FormHandle);
typedef RequestId(ZOPHTTP_CALL* zopAsyncPostFormWithFn)(OptionsHandle, const char*, const char*, FormHandle,
                                                        CompletionCallback, void*, int32_t);
#if !defined(_WIN32)
typedef int(ZOPHTTP_CALL* zopPeekMessageFn)(ZopMessage*, int);
typedef int(ZOPHTTP_CALL* zopGetMessageFn)(ZopMessage*);
typedef int(ZOPHTTP_CALL* zopWaitMessageFn)(unsigned int);
typedef int(ZOPHTTP_CALL* zopMessageFdFn)(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOPHTTP_H */
