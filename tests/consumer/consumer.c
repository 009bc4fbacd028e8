/* A user's program built against an installed zopHttp: prints the library's
 * version (which must begin with the header's), the linkage it was compiled
 * for (ZOPHTTP_STATIC, from the static library's target or .pc file) and,
 * given a URL, the status of a synchronous GET of it. */
#include <stdio.h>
#include <string.h>

#include "zophttp.h"

int main(int argc, char** argv)
{
    const char* version = zopHttpVersion();
    if (version == NULL || strncmp(version, ZOPHTTP_VERSION, strlen(ZOPHTTP_VERSION)) != 0) {
        fprintf(stderr, "consumer: library version '%s', header %s\n",
                version ? version : "(null)", ZOPHTTP_VERSION);
        return 1;
    }
    printf("version: %s\n", version);
#if defined(ZOPHTTP_STATIC)
    printf("linkage: static\n");
#else
    printf("linkage: shared\n");
#endif
    if (argc > 1) {
        ResponseHandle response;
        int code;
        zopHttpStartup();
        response = zopSyncGet(argv[1], NULL);
        code = zopGetHttpCode(response);
        printf("status: %d\n", code);
        zopFreeHttp(response);
        zopHttpShutdown();
        if (code != 200)
            return 1;
    }
    return 0;
}
