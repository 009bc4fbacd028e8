/*
 * form_upload: a multipart form with a text part and a file part, posted
 * synchronously.
 *
 *     form_upload URL FILE
 *
 * Posts the text part "greeting" (value "hello") and FILE as the part
 * "upload", prints the status and the answer's body. Exits 0 when the
 * transfer completed with a 2xx status, 1 otherwise, 2 for a usage error.
 */
#include <stdio.h>

#include "zophttp.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 2;
    }
    const char* url = argv[1];
    const char* path = argv[2]; /* UTF-8 */

    FormHandle form = zopCreateForm();
    if (form == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    /* Text parts are copied at once. */
    zopFormAddValue(form, "greeting", "hello");
    /* A file part: its size is taken now, its bytes are read while the form
       is sent. The part's file name is what follows the path's last / or \.
       False only for a null or empty name or path: a missing file fails the
       transfer later, not this call. */
    if (!zopFormAddFile(form, "upload", path)) {
        fprintf(stderr, "zopFormAddFile refused the part\n");
        zopDeleteForm(form);
        return 1;
    }

    /* Sent as multipart/form-data; the host's own header lines go along. */
    ResponseHandle response = zopSyncPostForm(url, "X-Example: form_upload", form);
    /* A synchronous post leaves the form as it was, with its parts: it could
       be sent again. It stays the host's to delete. */
    zopDeleteForm(form);
    if (response == NULL) {
        fprintf(stderr, "zopSyncPostForm refused the call\n");
        return 1;
    }

    int result = 0;
    if (!zopIsSuccess(response)) {
        fprintf(stderr, "transfer failed: error %d: %s\n", (int)zopGetHttpError(response),
                zopGetHttpErrorText(response));
        result = 1;
    } else {
        int status = zopGetHttpCode(response);
        printf("status: %d\n", status);
        fwrite(zopGetHttpBody(response), 1, zopGetHttpBodyLen(response), stdout);
        printf("\n");
        if (status < 200 || status > 299) result = 1;
    }
    zopFreeHttp(response);
    return result;
}
