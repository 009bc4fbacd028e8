/*
 * cached_download: one URL downloaded twice into a file through the cache.
 *
 *     cached_download URL FILE CACHE_DIRECTORY
 *
 * CACHE_DIRECTORY must exist; the cache keeps "httpCache.db" and one body
 * file per URL there. The first download fetches the answer (status 200) and
 * stores it; the answer stays fresh for a while (the server says so with
 * Cache-Control: max-age or Expires), so the second download is answered
 * from the cache with no network traffic, reported as status 304, and FILE
 * again holds the body. Exits 0 when that is what happened, 1 otherwise, 2
 * for a usage error. Run it with an empty cache directory: with the answer
 * already stored, the first download is a 304 too.
 */
#include <stdio.h>

#include "zophttp.h"

/* The size of the file, or -1. */
static long FileSize(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return -1;
    long size = 0;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) size += (long)n;
    fclose(file);
    return size;
}

/* Downloads url into path; the status of a completed download, or -1. */
static int Download(const char* what, const char* url, const char* path) {
    /* Runs on this thread; needs no zopHttpStartup. */
    ResponseHandle response = zopSyncDownload(url, NULL, path);
    if (response == NULL) {
        fprintf(stderr, "zopSyncDownload refused the call\n");
        return -1;
    }
    int status = -1;
    if (zopIsSuccess(response)) {
        status = zopGetHttpCode(response);
        /* The body is in the file, never in the response. */
        printf("%s: status %d, %lu header lines, %ld bytes in %s\n", what, status,
               (unsigned long)zopGetHttpHeaderCount(response), FileSize(path), path);
    } else {
        /* The file keeps what arrived. */
        fprintf(stderr, "%s: transfer failed: error %d: %s\n", what, (int)zopGetHttpError(response),
                zopGetHttpErrorText(response));
    }
    zopFreeHttp(response);
    return status;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s URL FILE CACHE_DIRECTORY\n", argv[0]);
        return 2;
    }
    const char* url = argv[1];
    const char* path = argv[2];

    /* Once per process (later calls change nothing until zopHttpShutdown);
       downloads started before it run without the cache. */
    if (zopHttpSetCachePath(argv[3]) != 1) {
        fprintf(stderr, "the cache could not be opened\n");
        return 1;
    }

    int first = Download("first download", url, path);
    /* The file is rewritten by every download: 304 from the cache included. */
    int second = Download("second download", url, path);
    if (second == 304) printf("the second download was answered from the cache\n");

    /* Closes the cache (also without zopHttpStartup). */
    zopHttpShutdown();

    if (first != 200 || second != 304) {
        fprintf(stderr, "expected 200 then 304, got %d then %d\n", first, second);
        return 1;
    }
    return 0;
}
