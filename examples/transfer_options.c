/*
 * transfer_options: settings for single transfers, one example per option.
 *
 *     transfer_options redirects REDIRECTING_URL
 *     transfer_options timeout SLOW_URL
 *     transfer_options proxy URL PROXY
 *     transfer_options trust HTTPS_URL CA_FILE
 *     transfer_options credentials URL USER PASSWORD
 *     transfer_options http-version HTTPS_URL CA_FILE
 *     transfer_options decompress GZIPPING_URL
 *     transfer_options cookies SETTING_URL ECHO_URL
 *     transfer_options resume URL DESTINATION
 *     transfer_options retries FLAKY_URL
 *     transfer_options progress SLOW_URL
 *     transfer_options body URL
 *     transfer_options bound GZIP_BOMB_URL
 *     transfer_options trace URL
 *     transfer_options info REDIRECTING_URL
 *
 * Each makes one transfer with an options object (the "With" calls), prints
 * what came back, and exits 0 when the option had its effect, 1 otherwise,
 * 2 for a usage error. The options object may be deleted as soon as the
 * call has returned: the call keeps its own copy.
 */
#include <stdio.h>
#include <string.h>

#include "zophttp.h"

static void Report(ResponseHandle response) {
    printf("  status %d, error %d", (int)zopGetHttpCode(response), (int)zopGetHttpError(response));
    if (zopGetHttpBody(response) != NULL)
        printf(", body \"%.*s\"", (int)zopGetHttpBodyLen(response), zopGetHttpBody(response));
    printf("\n");
}

/* A GET with the options; the object is deleted at once. */
static ResponseHandle Get(OptionsHandle options, const char* url) {
    ResponseHandle response = zopSyncRequestWith(options, "GET", url, NULL, NULL, 0);
    zopDeleteOptions(options);
    if (response != NULL) Report(response);
    return response;
}

/* Redirects not followed: the 3xx answer itself is the result. */
static int Redirects(const char* url) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetNumber(options, ZOPOPT_FOLLOW_REDIRECTS, 0);
    ResponseHandle response = Get(options, url);
    int ok = response != NULL && zopGetHttpCode(response) / 100 == 3;
    zopFreeHttp(response);
    /* At most one redirect: a longer chain fails with error 47. */
    options = zopCreateOptions();
    zopOptionsSetNumber(options, ZOPOPT_MAX_REDIRECTS, 1);
    response = Get(options, url);
    ok = ok && response != NULL && zopGetHttpError(response) == ZOPHTTP_E_TOO_MANY_REDIRECTS;
    zopFreeHttp(response);
    return ok;
}

/* A time limit for this transfer alone: the slow answer fails with 28. */
static int Timeout(const char* url) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetNumber(options, ZOPOPT_TOTAL_TIMEOUT_MS, 200);
    ResponseHandle response = Get(options, url);
    int ok = response != NULL && zopGetHttpError(response) == ZOPHTTP_E_OPERATION_TIMEDOUT;
    zopFreeHttp(response);
    return ok;
}

/* A proxy for this transfer, whatever zopHttpSetProxy says. */
static int Proxy(const char* url, const char* proxy) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetText(options, ZOPOPT_PROXY, proxy);
    ResponseHandle response = Get(options, url);
    int ok = response != NULL && zopGetHttpCode(response) == 200;
    zopFreeHttp(response);
    return ok;
}

/* Trust one CA file for this transfer, instead of the system's store. */
static int Trust(const char* url, const char* caFile) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetText(options, ZOPOPT_CA_BUNDLE, caFile);
    ResponseHandle response = Get(options, url);
    int ok = response != NULL && zopGetHttpCode(response) == 200;
    zopFreeHttp(response);
    return ok;
}

/* Credentials for the server: Basic, sent with the first request (one
   round trip); with ZOPHTTP_AUTH_ANY the library asks without them first
   and answers the server's challenge with the strongest method it offers.
   Either way they go only to the URL's own host, not to where a redirect
   leads (ZOPOPT_LOCATION_TRUSTED 1 would send them along). */
static int Credentials(const char* url, const char* user, const char* password) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetText(options, ZOPOPT_USER, user);
    zopOptionsSetText(options, ZOPOPT_PASSWORD, password);
    ResponseHandle response = Get(options, url);
    int ok = response != NULL && zopGetHttpCode(response) == 200;
    zopFreeHttp(response);
    options = zopCreateOptions();
    zopOptionsSetText(options, ZOPOPT_USER, user);
    zopOptionsSetText(options, ZOPOPT_PASSWORD, password);
    zopOptionsSetNumber(options, ZOPOPT_AUTH, ZOPHTTP_AUTH_ANY);
    response = Get(options, url);
    ok = ok && response != NULL && zopGetHttpCode(response) == 200;
    zopFreeHttp(response);
    return ok;
}

/* HTTP/1.1 only, from a server that would speak HTTP/2 (its answer names
   the protocol it saw). */
static int HttpVersion(const char* url, const char* caFile) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetText(options, ZOPOPT_CA_BUNDLE, caFile);
    zopOptionsSetNumber(options, ZOPOPT_HTTP_VERSION, ZOPHTTP_HTTP_1_1);
    ResponseHandle response = Get(options, url);
    const char* body = response != NULL ? zopGetHttpBody(response) : NULL;
    int ok = body != NULL && zopGetHttpBodyLen(response) == 8 && memcmp(body, "HTTP/1.1", 8) == 0;
    zopFreeHttp(response);
    return ok;
}

/* The body decoded: every encoding libcurl knows is asked for, and the
   answer (gzip from the server) is handed over decoded. */
static int Decompress(const char* url) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetNumber(options, ZOPOPT_DECOMPRESS, 1);
    ResponseHandle response = Get(options, url);
    const char* body = response != NULL ? zopGetHttpBody(response) : NULL;
    int ok = body != NULL && zopGetHttpBodyLen(response) > 2 && !(body[0] == '\x1f' && body[1] == '\x8b');
    zopFreeHttp(response);
    return ok;
}

/* A download cut short is completed: the rest is asked for, tied to the
   version the file holds by its ETag (If-Range), and appended. */
static int Resume(const char* url, const char* destination) {
    ResponseHandle whole = zopSyncDownload(url, NULL, destination);
    const char* etag = whole != NULL ? zopGetHttpHeader(whole, "ETag") : NULL;
    char line[256];
    int ok = etag != NULL && snprintf(line, sizeof line, "If-Range: %s", etag) < (int)sizeof line;
    zopFreeHttp(whole);
    /* Keep the first half of the file, as an interrupted download would. */
    char bytes[4096];
    size_t length = 0;
    FILE* file = ok ? fopen(destination, "rb") : NULL;
    if (file != NULL) {
        length = fread(bytes, 1, sizeof bytes, file);
        fclose(file);
    }
    file = length > 1 ? fopen(destination, "wb") : NULL;
    ok = ok && file != NULL && fwrite(bytes, 1, length / 2, file) == length / 2;
    if (file != NULL) fclose(file);
    if (!ok) return 0;

    OptionsHandle options = zopCreateOptions();
    zopOptionsSetNumber(options, ZOPOPT_RESUME, 1);
    ResponseHandle response = zopSyncDownloadWith(options, url, line, destination);
    zopDeleteOptions(options);
    if (response != NULL) Report(response);
    ok = response != NULL && zopGetHttpCode(response) == 206;
    zopFreeHttp(response);
    /* The file is whole again. */
    file = fopen(destination, "rb");
    char again[4096];
    size_t lengthAgain = file != NULL ? fread(again, 1, sizeof again, file) : 0;
    if (file != NULL) fclose(file);
    remove(destination);
    return ok && lengthAgain == length && memcmp(again, bytes, length) == 0;
}

/* Up to three more attempts after transient failures (here 503 answers
   whose Retry-After asks for no wait). */
static int Retries(const char* url) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetNumber(options, ZOPOPT_RETRIES, 3);
    zopOptionsSetNumber(options, ZOPOPT_RETRY_MAX_WAIT_MS, 2000);
    ResponseHandle response = Get(options, url);
    int ok = response != NULL && zopGetHttpCode(response) == 200;
    zopFreeHttp(response);
    return ok;
}

/* Cookies (process-wide, off by default): a jar in memory; what the first
   answer sets, the second request (an echo of itself) sends. */
static int Cookies(const char* settingUrl, const char* echoUrl) {
    static const char wanted[] = "Cookie: example=";
    const size_t wantedLength = sizeof wanted - 1;
    int ok = 0;
    zopHttpStartup(); /* the jar lives between start-up and shutdown */
    if (zopHttpSetCookies(ZOPHTTP_COOKIES_MEMORY, NULL)) {
        zopFreeHttp(zopSyncGet(settingUrl, NULL));
        ResponseHandle echo = zopSyncGet(echoUrl, NULL);
        const char* body = echo != NULL ? zopGetHttpBody(echo) : NULL;
        uint32_t length = body != NULL ? zopGetHttpBodyLen(echo) : 0;
        for (uint32_t at = 0; !ok && at + wantedLength <= length; ++at)
            ok = memcmp(body + at, wanted, wantedLength) == 0;
        zopFreeHttp(echo);
    }
    zopHttpShutdown(); /* cookies off again */
    return ok;
}

/* Progress: what has arrived and what will, at most every 100 ms and once
 * more at the end. Here a synchronous call, so the function runs on this
 * thread; for asynchronous calls it runs in the start-up thread's message
 * loop, as completion functions do. */
struct Progress {
    int reports;
    int64_t lastDown, lastTotal;
    int64_t stopAt; /* a non-zero return past this many bytes cancels */
};

static int32_t ZOPHTTP_CALL ShowProgress(void* userData, int64_t downNow, int64_t downTotal, int64_t upNow,
                                         int64_t upTotal) {
    struct Progress* progress = (struct Progress*)userData;
    (void)upNow;
    (void)upTotal;
    progress->reports++;
    progress->lastDown = downNow;
    progress->lastTotal = downTotal;
    printf("  progress: %lld of %lld bytes\n", (long long)downNow, (long long)downTotal);
    return progress->stopAt != 0 && downNow >= progress->stopAt;
}

static int ProgressExample(const char* url) {
    struct Progress progress = {0, 0, 0, 0};
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, (ZopFunction)ShowProgress, &progress);
    ResponseHandle response = Get(options, url);
    int ok = response != NULL && zopGetHttpError(response) == 0 && progress.reports >= 2 &&
             progress.lastDown > 0 && progress.lastDown == progress.lastTotal;
    zopFreeHttp(response);
    /* Returning non-zero cancels: the transfer ends with error 42. */
    struct Progress cancelling = {0, 0, 0, 1};
    options = zopCreateOptions();
    zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, (ZopFunction)ShowProgress, &cancelling);
    response = Get(options, url);
    ok = ok && response != NULL && zopGetHttpError(response) == ZOPHTTP_E_ABORTED_BY_CALLBACK;
    zopFreeHttp(response);
    return ok;
}

/* The body handed over as it arrives instead of kept in memory: here only
 * counted; a host would write it out (the command-line tool streams its
 * standard output this way). */
static uint32_t ZOPHTTP_CALL CountBody(void* userData, const char* data, uint32_t length) {
    (void)data;
    *(uint64_t*)userData += length;
    return length; /* fewer bytes than length ends the transfer with error 23 */
}

static int Body(const char* url) {
    uint64_t received = 0;
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetFunction(options, ZOPOPT_BODY_FUNCTION, (ZopFunction)CountBody, &received);
    ResponseHandle response = Get(options, url);
    printf("  %llu bytes streamed\n", (unsigned long long)received);
    int ok = response != NULL && zopGetHttpError(response) == 0 && received > 0 && zopGetHttpBody(response) == NULL &&
             zopGetHttpBodyLen(response) == received;
    zopFreeHttp(response);
    return ok;
}

/* A bound on the body: an answer of a few kilobytes of gzip that decodes
   to far more than the host wants in memory ends with error 63 once the
   decoded bytes pass it, keeping the bytes up to the bound. (Without the
   option a decoded body in memory stops at ZOPHTTP_DECODED_BODY_BOUND.) */
static int Bound(const char* url) {
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetNumber(options, ZOPOPT_DECOMPRESS, 1);
    zopOptionsSetNumber(options, ZOPOPT_MAX_BODY_BYTES, 1000000);
    ResponseHandle response = Get(options, url);
    printf("  error %d (%s), %u bytes kept\n", (int)zopGetHttpError(response), zopGetHttpErrorText(response),
           (unsigned)zopGetHttpBodyLen(response));
    int ok = response != NULL && zopGetHttpError(response) == 63 && zopGetHttpBodyLen(response) == 1000000;
    zopFreeHttp(response);
    return ok;
}

/* A trace of the transfer: the request as it went out and the answer's
   lines, one piece per call (synchronous: on this thread, inside the call).
   The Authorization line's value shows as the mark, not the token. */
struct Trace {
    int requests, answerLines;
    int secretShown, markShown;
};
static void ZOPHTTP_CALL ShowPiece(void* userData, int32_t kind, const char* data, uint32_t length) {
    struct Trace* trace = (struct Trace*)userData;
    if (kind == ZOPHTTP_DEBUG_HEADER_OUT) {
        ++trace->requests;
        printf("  sent:\n%.*s", (int)length, data);
    } else if (kind == ZOPHTTP_DEBUG_HEADER_IN) {
        ++trace->answerLines;
        printf("  received: %.*s", (int)length, data);
    }
    for (uint32_t i = 0; i + 12 <= length; ++i) {
        if (memcmp(data + i, "token-s3cret", 12) == 0) trace->secretShown = 1;
        if (i + sizeof ZOPHTTP_DEBUG_REDACTED - 1 <= length &&
            memcmp(data + i, ZOPHTTP_DEBUG_REDACTED, sizeof ZOPHTTP_DEBUG_REDACTED - 1) == 0)
            trace->markShown = 1;
    }
}

static int TraceExample(const char* url) {
    struct Trace trace = {0, 0, 0, 0};
    OptionsHandle options = zopCreateOptions();
    zopOptionsSetFunction(options, ZOPOPT_DEBUG_FUNCTION, (ZopFunction)ShowPiece, &trace);
    ResponseHandle response =
        zopSyncRequestWith(options, "GET", url, "Authorization: Bearer token-s3cret", NULL, 0);
    zopDeleteOptions(options);
    int ok = response != NULL && zopGetHttpError(response) == 0 && trace.requests >= 1 && trace.answerLines >= 1 &&
             trace.markShown && !trace.secretShown;
    zopFreeHttp(response);
    return ok;
}

/* What the transfer was: its times, redirects and bytes (zopGetHttpInfo). */
static int Info(const char* url) {
    ResponseHandle response = Get(zopCreateOptions(), url);
    ZopInfoValue redirects, total, firstByte, version, address, body;
    int ok = response != NULL && zopGetHttpInfo(response, ZOPINFO_REDIRECT_COUNT, &redirects) &&
             zopGetHttpInfo(response, ZOPINFO_TOTAL_TIME_US, &total) &&
             zopGetHttpInfo(response, ZOPINFO_FIRST_BYTE_TIME_US, &firstByte) &&
             zopGetHttpInfo(response, ZOPINFO_HTTP_VERSION, &version) &&
             zopGetHttpInfo(response, ZOPINFO_REMOTE_ADDRESS, &address) &&
             zopGetHttpInfo(response, ZOPINFO_BODY_BYTES_RECEIVED, &body);
    if (ok)
        printf("  %d redirects, first byte after %lld us, %lld us in all, HTTP version %d, from %s, %lld body bytes\n",
               (int)redirects.number, (long long)firstByte.number, (long long)total.number, (int)version.number,
               address.text, (long long)body.number);
    ok = ok && redirects.number > 0 && total.number >= firstByte.number && version.number >= 10;
    zopFreeHttp(response);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s redirects|timeout|proxy|trust|credentials|http-version|decompress|cookies|resume|retries|progress|body|bound|trace|info URL [...]\n", argv[0]);
        return 2;
    }
    const char* what = argv[1];
    int ok;
    if (strcmp(what, "redirects") == 0 && argc == 3)
        ok = Redirects(argv[2]);
    else if (strcmp(what, "timeout") == 0 && argc == 3)
        ok = Timeout(argv[2]);
    else if (strcmp(what, "proxy") == 0 && argc == 4)
        ok = Proxy(argv[2], argv[3]);
    else if (strcmp(what, "trust") == 0 && argc == 4)
        ok = Trust(argv[2], argv[3]);
    else if (strcmp(what, "credentials") == 0 && argc == 5)
        ok = Credentials(argv[2], argv[3], argv[4]);
    else if (strcmp(what, "http-version") == 0 && argc == 4)
        ok = HttpVersion(argv[2], argv[3]);
    else if (strcmp(what, "decompress") == 0 && argc == 3)
        ok = Decompress(argv[2]);
    else if (strcmp(what, "cookies") == 0 && argc == 4)
        ok = Cookies(argv[2], argv[3]);
    else if (strcmp(what, "resume") == 0 && argc == 4)
        ok = Resume(argv[2], argv[3]);
    else if (strcmp(what, "retries") == 0 && argc == 3)
        ok = Retries(argv[2]);
    else if (strcmp(what, "progress") == 0 && argc == 3)
        ok = ProgressExample(argv[2]);
    else if (strcmp(what, "body") == 0 && argc == 3)
        ok = Body(argv[2]);
    else if (strcmp(what, "bound") == 0 && argc == 3)
        ok = Bound(argv[2]);
    else if (strcmp(what, "trace") == 0 && argc == 3)
        ok = TraceExample(argv[2]);
    else if (strcmp(what, "info") == 0 && argc == 3)
        ok = Info(argv[2]);
    else {
        fprintf(stderr, "%s: bad arguments for %s\n", argv[0], what);
        return 2;
    }
    printf("%s: %s\n", what, ok ? "as expected" : "NOT as expected");
    return ok ? 0 : 1;
}
