/*
 * errors: how a host tells a failed transfer from an HTTP error status.
 *
 *     errors REFUSED_URL NOT_FOUND_URL
 *
 * REFUSED_URL points at a port where connecting is refused; NOT_FOUND_URL
 * is answered 404. Exits 0 when the first is reported as a failed transfer
 * (zopIsSuccess 0, zopGetHttpError 7, a reason given) and the second as a
 * completed one with status 404 (zopIsSuccess 1, zopGetHttpError 0, no
 * reason), and the same 404 as a failure when the host asks for one
 * (ZOPOPT_FAIL_ON_ERROR: error 22, the status kept, no body), 1 otherwise,
 * 2 for a usage error.
 */
#include <stdio.h>
#include <string.h>

#include "zophttp.h"

static void Report(const char* what, ResponseHandle response) {
    printf("%s:\n", what);
    printf("  zopIsSuccess        %d\n", (int)zopIsSuccess(response));
    printf("  zopGetHttpCode      %d\n", (int)zopGetHttpCode(response));
    printf("  zopGetHttpError     %d\n", (int)zopGetHttpError(response));
    printf("  zopGetHttpErrorText \"%s\"\n", zopGetHttpErrorText(response));
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s REFUSED_URL NOT_FOUND_URL\n", argv[0]);
        return 2;
    }
    int failures = 0;

    /* A failure of the transfer itself: no answer arrived, so the status is
       0; the error code is libcurl's CURLE_* number and the text says why.
       The text belongs to the response and is valid until zopFreeHttp. */
    ResponseHandle refused = zopSyncGet(argv[1], NULL);
    if (refused == NULL) {
        fprintf(stderr, "zopSyncGet refused the call\n");
        return 1;
    }
    Report("refused connection", refused);
    if (zopIsSuccess(refused) != 0 || zopGetHttpCode(refused) != 0 ||
        zopGetHttpError(refused) != ZOPHTTP_E_COULDNT_CONNECT || strlen(zopGetHttpErrorText(refused)) == 0) {
        fprintf(stderr, "the refused connection was not reported as a failed transfer\n");
        ++failures;
    }
    zopFreeHttp(refused);

    /* An HTTP error status is a completed transfer: zopIsSuccess is 1, the
       error code 0 and the text empty; the status tells what the server
       said, and the body holds its error page. */
    ResponseHandle missing = zopSyncGet(argv[2], NULL);
    if (missing == NULL) {
        fprintf(stderr, "zopSyncGet refused the call\n");
        return 1;
    }
    Report("missing resource", missing);
    if (zopIsSuccess(missing) != 1 || zopGetHttpCode(missing) != 404 || zopGetHttpError(missing) != 0 ||
        strcmp(zopGetHttpErrorText(missing), "") != 0) {
        fprintf(stderr, "the 404 was not reported as a completed transfer\n");
        ++failures;
    }
    zopFreeHttp(missing);

    /* A host that wants an error status as a failure asks for it: the
       status and header lines stay, the body is not read (a download would
       leave its file as it was), and the error is libcurl's 22. */
    OptionsHandle failing = zopCreateOptions();
    zopOptionsSetNumber(failing, ZOPOPT_FAIL_ON_ERROR, 1);
    ResponseHandle failed = zopSyncRequestWith(failing, "GET", argv[2], NULL, NULL, 0);
    zopDeleteOptions(failing);
    if (failed == NULL) {
        fprintf(stderr, "zopSyncRequestWith refused the call\n");
        return 1;
    }
    Report("missing resource, failing on an error status", failed);
    if (zopIsSuccess(failed) != 0 || zopGetHttpCode(failed) != 404 ||
        zopGetHttpError(failed) != ZOPHTTP_E_HTTP_RETURNED_ERROR || zopGetHttpBodyLen(failed) != 0) {
        fprintf(stderr, "the 404 was not reported as a failure with its status\n");
        ++failures;
    }
    zopFreeHttp(failed);

    /* A null handle (a refused call) reads as a failure everywhere. */
    if (zopIsSuccess(NULL) != 0 || zopGetHttpError(NULL) != -1 || zopGetHttpErrorText(NULL) != NULL) {
        fprintf(stderr, "a null handle did not read as a failure\n");
        ++failures;
    }

    printf("%s\n", failures == 0 ? "as expected" : "NOT as expected");
    return failures == 0 ? 0 : 1;
}
