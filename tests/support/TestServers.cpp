/*
 * Builds the URLs and certificate paths tests use, and steers the test server through its control
 * routes. Server addresses come from environment variables read through Env on each call, so a
 * missing one stops the program at its first use. ControlGet carries the queries and releases,
 * PostControl the settings; each makes one blocking transfer on a curl handle of its own. An
 * answer the callers don't expect ends in Fail, which aborts, so returned values need no error
 * check. The only changing state kept between calls is UniqueToken's prefix and counter.
 */
#include "TestServers.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace testsupport {
namespace {

// Never returns, so callers carry on after a failed check without a return of their own. This ends
// the whole test program, not just the current test.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "testsupport: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// "echo/x" becomes "/echo/x" and an empty path becomes "/", so a path never runs into the port
// number before it.
std::string WithSlash(const std::string& path) {
    return (!path.empty() && path[0] == '/') ? path : "/" + path;
}

// libcurl may call this several times for one body, so it appends. Returning any other number than
// the bytes offered would make libcurl fail the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct Response {
    long status = 0;
    std::string body;
};

// GET on the test server with a plain easy handle; aborts when the control
// request itself fails, since every later check would be meaningless.
Response ControlGet(const std::string& route, const std::string& token) {
    CURL* curl = curl_easy_init();
    if (!curl) Fail("curl_easy_init failed");
    // Escaping keeps a '/', '?' or '%' in the token from changing the route. With an empty token
    // the length is 0, which makes libcurl measure the string itself; the result is an empty
    // string, as ConnectionCount needs.
    char* escaped = curl_easy_escape(curl, token.c_str(), static_cast<int>(token.size()));
    if (!escaped) Fail("curl_easy_escape failed");
    const std::string url = HttpUrl(route + escaped);
    curl_free(escaped);

    Response response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never through a proxy from the environment
    // Keeps libcurl from using signals for its timeouts, which matters because these functions may
    // run on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) Fail("GET " + url + " failed: " + curl_easy_strerror(rc));
    return response;
}

}  // namespace

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        Fail(std::string("environment variable ") + name +
             " is not set; run the tests under tests/support/with-servers");
    }
    return value;
}

std::string HttpUrl(const std::string& path) {
    return "http://" + Env("ZOP_TEST_HTTP") + WithSlash(path);
}

std::string HttpsUrl(const std::string& path) {
    return "https://" + Env("ZOP_TEST_HTTPS") + WithSlash(path);
}

std::string NginxUrl(const std::string& path) {
    return "http://" + Env("ZOP_TEST_NGINX") + WithSlash(path);
}

std::string NginxH2Url(const std::string& path) {
    return "https://" + Env("ZOP_TEST_NGINX_H2") + WithSlash(path);
}

std::string H2FramesUrl(const std::string& path) {
    return "https://" + Env("ZOP_TEST_H2FRAMES") + WithSlash(path);
}

// This variable holds a port alone, unlike the host and port of the other URLs, so the host is
// written here.
std::string DeadUrl(const std::string& path) {
    return "http://127.0.0.1:" + Env("ZOP_TEST_DEAD_PORT") + WithSlash(path);
}

std::string Base64Url(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Room for the padded length, an upper bound: one byte reserves 4 characters and uses 2.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the unsigned casts, a byte above 0x7F could be sign-extended where char is
        // signed and overwrite the bits of its neighbours.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left gives two characters, two give three. For "M" (0x4D), v is 0x4D0000: the
        // top six bits are 19, 'T', and the next six are 16, 'Q', so the result is "TQ".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string RawUrl(const std::string& responseBytes) {
    return HttpUrl("/raw/" + Base64Url(responseBytes));
}

namespace {
// Declared ahead for the two functions below; the definition further down is in the same unnamed
// namespace, so both name one function.
std::string WinePath(std::string path);
}

std::string CertPath() { return WinePath(Env("ZOP_TEST_CERT")); }
std::string OtherCertPath() { return WinePath(Env("ZOP_TEST_OTHER_CERT")); }

DecidingBundle BundleThatDecides() {
#if defined(_WIN32)
    return {OtherCertPath(), 60, 0};
#else
    return {CertPath(), 0, 60};
#endif
}

namespace {
std::string WinePath(std::string path) {
#ifdef _WIN32
    // with-servers runs on Linux; Wine's drive Z: is the Linux root.
    if (!path.empty() && path[0] == '/') {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        path = "Z:" + path;
    }
#endif
    return path;
}
}  // namespace

HostPort Address(const char* envName) {
    const std::string value = Env(envName);
    // Splits at the last colon, so a host containing colons stays whole: "[::1]:1080" gives
    // "[::1]" and 1080.
    const size_t colon = value.rfind(':');
    HostPort address;
    if (colon != std::string::npos) {
        address.host = value.substr(0, colon);
        address.port = std::atoi(value.c_str() + colon + 1);
    }
    // Also catches a missing colon, which leaves the host empty, and a port that isn't a number,
    // which atoi reads as 0.
    if (address.host.empty() || address.port <= 0 || address.port > 65535) {
        Fail(std::string(envName) + "=" + value + " is not host:port");
    }
    return address;
}

namespace {

// POSTs body to a control route of the test server with these request
// lines; the status it answered (0 when the transfer failed).
long PostControl(const std::string& path, curl_slist* lines, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl) Fail("curl_easy_init failed");
    // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" with larger bodies and
    // waiting for the reply. The append also starts the list when lines is null.
    lines = curl_slist_append(lines, "Expect:");
    const std::string url = HttpUrl(path);
    std::string ignored;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    // libcurl keeps only the pointer, so body must outlive the transfer. The explicit size below
    // lets it contain NULs.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ignored);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // This function owns the caller's list. It can be freed only after the transfer, because the
    // handle refers to it without copying.
    curl_slist_free_all(lines);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK ? status : 0;
}

}  // namespace

void SetResource(const std::string& name, const std::string& body, const std::vector<std::string>& headerLines,
                 bool held) {
    curl_slist* lines = nullptr;
    // "ETag: x" travels as "X-Set-ETag: x", which keeps it apart from the control request's own
    // headers. curl_slist_append copies the string, so the temporary may go.
    for (const std::string& line : headerLines) lines = curl_slist_append(lines, ("X-Set-" + line).c_str());
    if (held) lines = curl_slist_append(lines, "X-Hold: 1");
    // A failed transfer returns 0 and so aborts here too. The name goes into the path unescaped,
    // unlike the tokens ControlGet sends.
    if (PostControl("/_set/" + name, lines, body) != 204) Fail("setting resource " + name + " failed");
}

std::string ResourceUrl(const std::string& name) { return HttpUrl("/resource/" + name); }

void SetWriteAnswer(const std::string& name, const std::string& status, const std::vector<std::string>& headerLines,
                    const std::string& body) {
    curl_slist* lines = curl_slist_append(nullptr, ("X-Status: " + status).c_str());
    for (const std::string& line : headerLines) lines = curl_slist_append(lines, ("X-Set-" + line).c_str());
    if (PostControl("/_set-write/" + name, lines, body) != 204)
        Fail("setting the write answer of " + name + " failed");
}

int HeldCount(const std::string& name) {
    const Response response = ControlGet("/_held/", name);
    if (response.status != 200) Fail("/_held/" + name + " answered " + std::to_string(response.status));
    return std::atoi(response.body.c_str());
}

int HeldPeak(const std::string& name) {
    const Response response = ControlGet("/_held-peak/", name);
    if (response.status != 200) Fail("/_held-peak/" + name + " answered " + std::to_string(response.status));
    return std::atoi(response.body.c_str());
}

void ReleaseHeld(const std::string& name) {
    const Response response = ControlGet("/_release/", name);
    if (response.status != 204) Fail("/_release/" + name + " answered " + std::to_string(response.status));
}

int ReleaseAllHeld(const std::string& name) {
    const Response response = ControlGet("/_release-all/", name);
    if (response.status != 200) Fail("/_release-all/" + name + " answered " + std::to_string(response.status));
    return std::atoi(response.body.c_str());
}

std::string HeldUrl(const std::string& name, std::size_t size, std::size_t first, const std::string& query) {
    return HttpUrl("/held/" + name + "/" + std::to_string(size) + "/" + std::to_string(first) +
                   (query.empty() ? "" : "?" + query));
}

std::string HeldBody(const std::string& url, std::size_t size) {
    // The request target: what follows the authority.
    std::string body = url.substr(url.find('/', url.find("//") + 2));
    // i counts from the end of the target, not from the start of the body. For "/held/a/100/10"
    // (14 characters) and size 100, byte 14 is 0 and byte 99 is 85; after 250 the values start
    // again at 0.
    for (std::size_t i = 0; body.size() < size; ++i) body.push_back(static_cast<char>(i % 251));
    // Matters only when the target is longer than size: the body is then the target cut short.
    body.resize(size);
    return body;
}

std::string FetchLog(const std::string& token) {
    Response response = ControlGet("/_log/", token);
    // 404 means no recorded request matches, an ordinary result for a test to check, so it doesn't
    // abort.
    if (response.status == 404) return std::string();
    if (response.status != 200) {
        Fail("/_log/" + token + " answered " + std::to_string(response.status));
    }
    return response.body;
}

int FetchCount(const std::string& token) {
    const Response response = ControlGet("/_count/", token);
    const std::string& text = response.body;
    // The digits are checked because atoi would turn other text into 0, which a test would take
    // for "no requests".
    if (response.status != 200 || text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        Fail("/_count/" + token + " answered " + std::to_string(response.status) + " '" +
             text + "'");
    }
    return std::atoi(text.c_str());
}

int ConnectionCount() {
    const Response response = ControlGet("/_connections", "");
    if (response.status != 200) Fail("/_connections answered " + std::to_string(response.status));
    return std::atoi(response.body.c_str());
}

std::string UniqueToken() {
    // A random prefix per process keeps tokens apart even if two processes
    // ever share a server; the counter keeps them apart within one.
    static const unsigned long long prefix = [] {
        std::random_device device;
        const unsigned long long clock = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        // The shift binds tighter than ^, so one draw fills the upper 32 bits and the other the
        // lower; the clock is then mixed in.
        return (static_cast<unsigned long long>(device()) << 32 ^ device()) ^ clock;
    }();
    static std::atomic<unsigned long> counter{0};
    char buffer[48];
    // The count ends with a letter, so no token is the start of another
    // (n2 and n21) nor of a name a test makes from one (n2 + "1").
    std::snprintf(buffer, sizeof buffer, "zt%016llxn%luz", prefix, ++counter);
    return buffer;
}

}  // namespace testsupport
