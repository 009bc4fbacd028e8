/* A host built the way an MSVC user builds one: compiled for the MSVC ABI,
 * linked by lld-link against zophttp.lib with /SAFESEH, no C runtime. It
 * includes only the library's header (with the compiler's freestanding
 * headers) and declares the few kernel32 functions it calls.
 *
 * It prints zopHttpVersion() and, when ZOP_TEST_HTTP names the test server,
 * the status of a synchronous GET of /status/200; the exit code is 0 when
 * both are as expected. */
#include "zophttp.h"

typedef void* HANDLE;
typedef unsigned long DWORD;
#define STD_OUTPUT_HANDLE ((DWORD)-11)

__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, DWORD size,
                                              DWORD* written, void* overlapped);
__declspec(dllimport) DWORD __stdcall GetEnvironmentVariableA(const char* name, char* value,
                                                              DWORD size);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

static DWORD length(const char* s)
{
    DWORD n = 0;
    while (s[n])
        ++n;
    return n;
}

static void put(const char* s)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, length(s), &written, 0);
}

static char* append(char* to, const char* s)
{
    while (*s)
        *to++ = *s++;
    *to = 0;
    return to;
}

void __cdecl mainCRTStartup(void)
{
    const char* version = zopHttpVersion();
    const char* expected = ZOPHTTP_VERSION;
    DWORD i;
    char server[200];
    unsigned failed = 0;

    put("version: ");
    put(version ? version : "(null)");
    put("\n");
    for (i = 0; expected[i]; ++i)
        if (!version || version[i] != expected[i])
            failed = 1;

    if (GetEnvironmentVariableA("ZOP_TEST_HTTP", server, sizeof server) - 1 < sizeof server - 1) {
        char url[300];
        char digits[12];
        char* end;
        int code, n;
        ResponseHandle response;

        end = append(url, "http://");
        end = append(end, server);
        append(end, "/status/200");
        zopHttpStartup();
        response = zopSyncGet(url, 0);
        code = zopGetHttpCode(response);
        zopFreeHttp(response);
        zopHttpShutdown();

        n = (int)sizeof digits - 1;
        digits[n] = 0;
        do {
            digits[--n] = (char)('0' + code % 10);
            code /= 10;
        } while (code > 0 && n > 0);
        put("status: ");
        put(digits + n);
        put("\n");
        if (digits[n] != '2' || digits[n + 1] != '0' || digits[n + 2] != '0' || digits[n + 3])
            failed = 1;
    }
    ExitProcess(failed);
}
