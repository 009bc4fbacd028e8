/*
 * async_poll: asynchronous GETs delivered in a Linux host's own poll() loop
 * (native build only).
 *
 *     async_poll URL...
 *
 * Queues one GET per URL, and one more that is cancelled at once. The loop
 * polls the descriptor of zopMessageFd; when it is readable, zopPeekMessage
 * drains the thread's queue, and the completion functions run inside it.
 * Exits 0 when every request that was not cancelled completed with a 2xx
 * status and the cancelled one never called back, 1 otherwise, 2 for a
 * usage error.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include "zophttp.h"

struct Request {
    const char* url;
    int delivered;
    int status; /* -1: the transfer failed */
};

static int waiting = 0;

/* Runs on the thread that called zopHttpStartup, inside zopPeekMessage, with
   no library lock held: it may call any export but zopHttpShutdown (which
   does nothing here). */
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
    /* The last answer ends the loop: the quit message comes after every
       message already waiting. */
    if (--waiting == 0) zopPostQuitMessage(0);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL...\n", argv[0]);
        return 2;
    }
    int count = argc - 1;
    struct Request* requests = calloc((size_t)count + 1, sizeof *requests);
    if (requests == NULL) return 1;

    /* On the thread that runs the loop, before any asynchronous call:
       completions are posted to this thread's queue. */
    zopHttpStartup();

    for (int i = 0; i < count; ++i) {
        requests[i].url = argv[i + 1];
        /* Queued and performed one after another on the library's worker;
           any thread may queue. 0 means refused. */
        if (zopAsyncGet(argv[i + 1], "X-Example: async_poll", &Completed, &requests[i]) == 0) {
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

    /* This thread's queue descriptor: readable while messages wait. The
       library owns it; the host only polls it (it could add it to an epoll
       set alongside its own descriptors). */
    struct pollfd ready;
    ready.fd = zopMessageFd();
    ready.events = POLLIN;
    int result = 0;
    int running = waiting > 0;
    while (running) {
        ready.revents = 0;
        int n = poll(&ready, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            perror("poll");
            result = 1;
            break;
        }
        /* Take every waiting message; the library's own
           (ZOPHTTP_COMPLETION_MESSAGE, window null, wParam the service,
           lParam ZOPHTTP_COMPLETION_MESSAGE) are delivered in here. A
           host's own thread messages would be handled here too, and the
           quit message of zopPostQuitMessage ends the loop. */
        ZopMessage message;
        while (zopPeekMessage(&message, 1)) {
            if (message.message == ZOPHTTP_QUIT_MESSAGE) running = 0;
        }
    }

    /* Before the library is unloaded; from any thread but a completion
       function. */
    zopHttpShutdown();

    for (int i = 0; i < count; ++i)
        if (requests[i].delivered != 1 || requests[i].status < 200 || requests[i].status > 299) result = 1;
    if (cancelled->delivered != 0) {
        fprintf(stderr, "the cancelled request called back\n");
        result = 1;
    }
    free(requests);
    return result;
}
