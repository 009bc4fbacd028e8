/*
 * async_win32: asynchronous GETs delivered inside a Win32 message loop
 * (Windows build only).
 *
 *     async_win32 URL...
 *
 * Queues one GET per URL, and one more that is cancelled at once. The
 * completion functions run on this thread, inside GetMessage; the last one
 * ends the loop with PostQuitMessage. Exits 0 when every request that was
 * not cancelled completed with a 2xx status and the cancelled one never
 * called back, 1 otherwise, 2 for a usage error.
 */
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include "zophttp.h"

struct Request {
    const char* url;
    int delivered;
    int status; /* -1: the transfer failed */
};

static int waiting = 0;

/* Runs on the thread that called zopHttpStartup, inside its message
   retrieval, with no library lock held: it may call any export but
   zopHttpShutdown (which does nothing here). */
static void ZOPHTTP_CALL Completed(ResponseHandle response, void* userData) {
    struct Request* request = (struct Request*)userData;
    request->delivered += 1;
    /* response is null only when the library ran out of memory for it;
       every accessor reads null as a failed transfer. */
    request->status = zopIsSuccess(response) ? zopGetHttpCode(response) : -1;
    printf("completed: %s: ", request->url);
    if (request->status >= 0)
        printf("status %d, %lu bytes\n", request->status, (unsigned long)zopGetHttpBodyLen(response));
    else
        printf("failed: %s\n", zopGetHttpErrorText(response) != NULL ? zopGetHttpErrorText(response) : "no response");
    zopFreeHttp(response); /* the response is the host's now */
    if (--waiting == 0) PostQuitMessage(0);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL...\n", argv[0]);
        return 2;
    }
    int count = argc - 1;
    struct Request* requests = calloc((size_t)count + 1, sizeof *requests);
    if (requests == NULL) return 1;

    /* On the thread that runs the message loop, before any asynchronous
       call: completions are posted to this thread's queue. */
    zopHttpStartup();

    for (int i = 0; i < count; ++i) {
        requests[i].url = argv[i + 1];
        /* Queued and performed one after another on the library's worker;
           any thread may queue. 0 means refused. */
        if (zopAsyncGet(argv[i + 1], "X-Example: async_win32", &Completed, &requests[i]) == 0) {
            fprintf(stderr, "zopAsyncGet refused %s\n", argv[i + 1]);
            requests[i].status = -1;
            continue;
        }
        ++waiting;
    }

    /* Once zopAsyncCancel has returned, the request's completion function
       never runs (its delivery cannot have begun: this thread has not
       retrieved a message since). */
    struct Request* cancelled = &requests[count];
    cancelled->url = argv[1];
    RequestId id = zopAsyncGet(argv[1], NULL, &Completed, cancelled);
    zopAsyncCancel(id);

    if (waiting > 0) {
        /* The host's ordinary loop. The library's completion message (thread
           message ZOPHTTP_COMPLETION_MESSAGE, no window) is handled by the library while
           GetMessage retrieves it; DispatchMessage ignores it. */
        MSG message;
        while (GetMessageW(&message, NULL, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    /* Before the library is unloaded; from any thread but a completion
       function. */
    zopHttpShutdown();

    int result = 0;
    for (int i = 0; i < count; ++i)
        if (requests[i].delivered != 1 || requests[i].status < 200 || requests[i].status > 299) result = 1;
    if (cancelled->delivered != 0) {
        fprintf(stderr, "the cancelled request called back\n");
        result = 1;
    }
    free(requests);
    return result;
}
