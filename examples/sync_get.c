/*
 * sync_get: one synchronous GET, then everything the response carries.
 *
 *     sync_get URL [EXPECTED_STATUS]
 *
 * Prints the status, the final URL, every header line and the body. Exits 0
 * when the transfer completed and the status is EXPECTED_STATUS (200 unless
 * given), 1 otherwise, 2 for a usage error.
 */
#include <stdio.h>
#include <stdlib.h>

#include "zophttp.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s URL [EXPECTED_STATUS]\n", argv[0]);
        return 2;
    }
    const char* url = argv[1];
    int expected = argc == 3 ? atoi(argv[2]) : 200;

    /* No zopHttpStartup is needed for synchronous calls. Extra request
       header lines go in one text, separated by CR LF (or LF). */
    ResponseHandle response = zopSyncGet(url, "Accept: text/plain\r\nX-Example: sync_get");
    if (response == NULL) {
        /* Only refused arguments (a null URL) or lack of memory give null. */
        fprintf(stderr, "zopSyncGet refused the call\n");
        return 1;
    }

    if (!zopIsSuccess(response)) {
        /* The transfer failed: no complete answer arrived. */
        fprintf(stderr, "transfer failed: error %d: %s\n", (int)zopGetHttpError(response),
                zopGetHttpErrorText(response));
        zopFreeHttp(response);
        return 1;
    }

    /* Any HTTP status is a completed transfer, 404 and 500 included. */
    int status = zopGetHttpCode(response);
    printf("status: %d\n", status);
    printf("final URL: %s\n", zopGetHttpUrl(response));

    /* Every header line of the final answer, in arrival order. The texts
       belong to the response: they are valid until zopFreeHttp. */
    uint32_t count = zopGetHttpHeaderCount(response);
    for (uint32_t i = 0; i < count; ++i) printf("header: %s\n", zopGetHttpHeaderLine(response, i));

    /* One header by name, in any letter case (null when absent). */
    const char* type = zopGetHttpHeader(response, "content-type");
    printf("content type: %s\n", type != NULL ? type : "(none)");

    /* The body may hold NUL bytes: use its length. A NUL follows it, so a
       text body can also be used as a C string. */
    uint32_t length = zopGetHttpBodyLen(response);
    printf("body (%lu bytes):\n", (unsigned long)length);
    fwrite(zopGetHttpBody(response), 1, length, stdout);
    printf("\n");

    zopFreeHttp(response); /* every response exactly once */

    if (status != expected) {
        fprintf(stderr, "expected status %d, got %d\n", expected, status);
        return 1;
    }
    return 0;
}
