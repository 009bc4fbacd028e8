#include "Transfer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Download.h"
#include "Files.h"
#include "Glob.h"
#include "Stream.h"
#include "Trace.h"
#include "WriteOut.h"
#include "zophttp.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// The most redirects the library follows: --max-redirs -1 and larger numbers
// stand for it.
const long kMostRedirects = 1000;

// Error messages are silenced by -s unless -S asks for them.
void Error(const Options& options, const std::string& text) {
    if (options.silent && !options.showError) return;
    std::fprintf(stderr, "zophttp: %s\n", text.c_str());
}

// Warnings are silenced by -s, as curl's (-S does not bring them back).
void Warn(const Options& options, const std::string& text) {
    if (!options.silent) std::fprintf(stderr, "zophttp: warning: %s\n", text.c_str());
}

void Verbose(const Options& options, char mark, const std::string& text) {
    if (options.verbose) std::fprintf(stderr, "%c %s\n", mark, text.c_str());
}

const char* Reason(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

// The library reports the status code, not the status line: this one is
// rebuilt from it.
std::string StatusLine(int code) {
    std::string line = "HTTP/1.1 " + std::to_string(code);
    const char* reason = Reason(code);
    if (*reason != '\0') line += std::string(" ") + reason;
    return line;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    std::size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// A URL or proxy as messages show it: a password in it ("user:password@")
// left out, the user name kept ("user@"). The credentials are what comes
// before the last '@' ahead of the path, so none of a password with an '@'
// in it shows either. Everything the tool prints of a URL, a proxy
// included, goes through here; -w prints the URL as given, as it is asked.
std::string WithoutPassword(const std::string& url) {
    std::size_t scheme = url.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t at = url.rfind('@', url.find('/', start));
    if (at == std::string::npos || at < start) return url;
    std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + url.substr(at);
}

namespace {

// Windows opens these names, with any extension, as devices: NUL, CON,
// COM1, ... A name from a URL is the server's choice, so they are refused on
// every build alike.
bool IsDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// The file name of -O: the URL's last path segment, without query or
// fragment. Empty when there is none or when it could name anything but a
// file in the current directory.
std::string RemoteName(const std::string& url) {
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t pathStart = url.find('/', start);
    if (pathStart == std::string::npos) return std::string();
    std::size_t pathEnd = url.find_first_of("?#", pathStart);
    std::string path = url.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
    std::string name = path.substr(path.rfind('/') + 1);
    if (name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos) return std::string();
    return name;
}

// True when a -H line sets the header name (so -A or -e gives way to it, as in curl).
bool HasHeader(const Options& options, const char* name) {
    std::string prefix = std::string(name) + ":";
    for (const std::string& line : options.headers)
        if (StartsWithNoCase(line, prefix.c_str())) return true;
    return false;
}

// The -e line, then the -H lines (-A is the transfer's ZOPOPT_USER_AGENT).
// An empty -e sends none.
// -b's argument is cookies to send when it holds '=', a file otherwise (as curl).
bool IsCookieText(const std::string& cookie) { return cookie.find('=') != std::string::npos; }

std::string HeaderText(const Options& options) {
    std::string text;
    if (!options.referer.empty() && !HasHeader(options, "referer")) text += "Referer: " + options.referer + "\r\n";
    // -b name=value: sent as it is (a -b file goes into the cookie jar).
    if (IsCookieText(options.cookie) && !HasHeader(options, "cookie")) text += "Cookie: " + options.cookie + "\r\n";
    // -r: the ranges as curl asks for them (a -H line of that name wins).
    if (!options.range.empty() && !HasHeader(options, "range")) text += "Range: bytes=" + options.range + "\r\n";
    for (const std::string& line : options.headers) text += line + "\r\n";
    // --json: after the -H lines, as curl adds them, unless one names them.
    if (options.json && !HasHeader(options, "content-type")) text += "Content-Type: application/json\r\n";
    if (options.json && !HasHeader(options, "accept")) text += "Accept: application/json\r\n";
    return text;
}

// --data-urlencode's encoding: letters, digits and -._~ stay, a space
// becomes '+', every other byte %XX.
std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return encoded;
}

std::string FileLabel(const std::string& path) { return path == "-" ? std::string("standard input") : path; }

// One --data-urlencode argument: "content" and "=content" give the encoded
// content, "name=content" name=encoded content; "@file" and "name@file"
// encode the file's bytes (the first '=' decides, else the first '@').
int UrlEncodedPiece(const Options& options, const std::string& argument, std::string& piece) {
    std::size_t separator = argument.find('=');
    if (separator == std::string::npos) separator = argument.find('@');
    std::string name, content;
    if (separator == std::string::npos) {
        content = argument;
    } else {
        name = argument.substr(0, separator);
        content = argument.substr(separator + 1);
        if (argument[separator] == '@') {
            std::string path = content;
            if (!ReadFile(path, content)) {
                // As curl: an empty piece (without its name either).
                Warn(options, "cannot read " + FileLabel(path) + " (--data-urlencode " + argument +
                                  "): an empty piece is sent for it");
                piece.clear();
                return ExitOk;
            }
        }
    }
    piece = name.empty() ? UrlEncode(content) : name + "=" + UrlEncode(content);
    return ExitOk;
}

int BuildBodyOnce(const Options& options, std::string& body) {
    body.clear();
    for (std::size_t i = 0; i < options.data.size(); ++i) {
        const DataPiece& piece = options.data[i];
        // --json pieces are joined to the one before them as they are.
        if (i > 0 && !piece.json) body += '&';
        if (piece.kind == DataPiece::Text) {
            body += piece.value;
            continue;
        }
        if (piece.kind == DataPiece::UrlEncoded) {
            std::string encoded;
            int code = UrlEncodedPiece(options, piece.value, encoded);
            if (code != ExitOk) return code;
            body += encoded;
            continue;
        }
        std::string contents;
        if (!ReadFile(piece.value, contents)) {
            // As curl: the piece is empty, and the request goes as it is.
            Warn(options, "cannot read " + FileLabel(piece.value) + " (@" + piece.value +
                              "): an empty piece is sent for it");
            continue;
        }
        if (piece.kind == DataPiece::TextFile) {
            for (char c : contents)
                if (c != '\r' && c != '\n') body += c;
        } else {
            body += contents;
        }
    }
    if (body.size() > 0xFFFFFFFFu) {
        Error(options, "the body is larger than 4 GiB");
        return ExitInit;
    }
    return ExitOk;
}

// The body of -d, --data-raw and --data-binary: the pieces joined with '&'.
// Built once for every URL, since standard input can be read only once.
int BuildBody(const Options& options, std::string& body) {
    static bool built = false;
    static int builtCode = ExitOk;
    static std::string builtBody;
    if (built) {
        body = builtBody;
        return builtCode;
    }
    built = true;
    builtCode = BuildBodyOnce(options, builtBody);
    body = builtBody;
    return builtCode;
}

bool WriteAll(std::FILE* file, const void* data, std::size_t size) {
    return size == 0 || std::fwrite(data, 1, size, file) == size;
}

// The response's head as -i and -I print it: the status line, every header
// line, an empty line, each ended by CR LF as they arrived.
std::string HeadText(ResponseHandle response) {
    std::string text = StatusLine(zopGetHttpCode(response)) + "\r\n";
    uint32_t count = zopGetHttpHeaderCount(response);
    for (uint32_t i = 0; i < count; ++i)
        if (const char* line = zopGetHttpHeaderLine(response, i)) text += std::string(line) + "\r\n";
    return text + "\r\n";
}

}  // namespace

namespace {

// The settings of every transfer, made once for the run; the cache's
// downloads (--cache) take the second, which leaves redirects at the
// library's default so that the cache serves them.
OptionsHandle gTransferOptions = nullptr;
OptionsHandle gCacheOptions = nullptr;
std::FILE* gHeaderDump = nullptr;  // -D FILE, opened at the first head written

OptionsHandle MakeTransferOptions(const Options& options, bool redirects) {
    OptionsHandle handle = zopCreateOptions();
    if (handle == nullptr) return nullptr;
    bool ok = true;
    if (options.connectMs != 0) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_CONNECT_TIMEOUT_MS, options.connectMs) == 1;
    if (options.totalMs != 0) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_TOTAL_TIMEOUT_MS, options.totalMs) == 1;
    if (!options.caBundle.empty()) ok = ok && zopOptionsSetText(handle, ZOPOPT_CA_BUNDLE, options.caBundle.c_str()) == 1;
    if (options.insecure) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_VERIFY_PEER, 0) == 1;
    if (!options.user.empty()) {
        std::size_t colon = options.user.find(':');
        ok = ok && zopOptionsSetText(handle, ZOPOPT_USER, options.user.substr(0, colon).c_str()) == 1 &&
             zopOptionsSetText(handle, ZOPOPT_PASSWORD, options.user.substr(colon + 1).c_str()) == 1;
    }
    if (options.authMethods != 0) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_AUTH, options.authMethods) == 1;
    if (options.locationTrusted) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_LOCATION_TRUSTED, 1) == 1;
    // The tool names itself, as curl does; -A replaces it ("" sends none).
    const std::string agent = options.hasUserAgent ? options.userAgent : std::string("zophttp/") + ZOPHTTP_VERSION;
    ok = ok && zopOptionsSetText(handle, ZOPOPT_USER_AGENT, agent.c_str()) == 1;
    if (options.httpVersion != 0) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_HTTP_VERSION, options.httpVersion) == 1;
    if (options.compressed) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_DECOMPRESS, 1) == 1;
    if (options.retries != 0) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_RETRIES, options.retries) == 1;
    if (options.retryConnectionRefused) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_RETRY_CONNREFUSED, 1) == 1;
    // Resuming applies to downloads into files only (the library ignores it
    // for requests whose body stays in memory).
    if (options.continueAt) ok = ok && zopOptionsSetNumber(handle, ZOPOPT_RESUME, 1) == 1;
    if (redirects) {
        // Without -L the 3xx answer is the result. --max-redirs 0 follows
        // none either: Finish reports a redirect met as error 47.
        bool follow = options.location && options.maxRedirects != 0;
        ok = ok && zopOptionsSetNumber(handle, ZOPOPT_FOLLOW_REDIRECTS, follow ? 1 : 0) == 1;
        if (follow) {
            long most = options.maxRedirects < 0 || options.maxRedirects > kMostRedirects ? kMostRedirects
                                                                                           : options.maxRedirects;
            ok = ok && zopOptionsSetNumber(handle, ZOPOPT_MAX_REDIRECTS, most) == 1;
        }
    }
    // -v and --trace-ascii: the library's trace of what really went out and came back.
    ok = ok && TraceTransfer(handle);
    if (!ok) {
        zopDeleteOptions(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace

namespace {

// The tool's own directory in the system's temporary directory (see
// MakePrivateDirectory), made when first needed and removed at the end:
// the copy of a -b file, and downloads whose place beside their file was
// refused. Files in it are safe from other users' links and eyes.
std::string gPrivateDirectory;
bool gPrivateDirectoryTried = false;

const std::string& PrivateDirectory() {
    if (!gPrivateDirectoryTried) {
        gPrivateDirectoryTried = true;
        gPrivateDirectory = MakePrivateDirectory();
    }
    return gPrivateDirectory;
}

std::string gCookieCopy;  // -b FILE without -c: the library's jar is a copy of it

bool WriteWhole(std::FILE* file, const std::string& bytes) {
    bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

// The cookie engine as curl's -b FILE and -c FILE turn it on. The library's
// jar is one file, read when the jar starts and written at the end: with -c
// it is the -c file (a -b file copied into it first; without one, an old -c
// file is not read, as curl does not read it), with -b alone a copy of the
// -b file, so that file itself is never written. The copy is a new file of
// the tool's private directory, readable by its owner alone: cookies are
// credentials, and the library writes the jar back beside it at the end.
int StartCookies(const Options& options) {
    const bool cookieFile = !options.cookie.empty() && !IsCookieText(options.cookie);
    if (!cookieFile && options.cookieJar.empty()) return ExitOk;
    std::string jar = options.cookieJar;
    std::string loaded;
    // A -b file that cannot be read starts an empty jar, as in curl.
    const bool read = cookieFile && ReadFile(options.cookie, loaded);
    if (jar.empty()) {
        const std::string& directory = PrivateDirectory();
        std::FILE* copy = directory.empty() ? nullptr : CreateNewFile(directory, "cookies-", ".txt", true, gCookieCopy);
        if (copy == nullptr || !WriteWhole(copy, loaded)) {
            Error(options, "cannot make a private copy of the cookie file " + options.cookie);
            return ExitWriteError;
        }
        jar = gCookieCopy;
    } else if (jar != options.cookie || !read) {
        std::FILE* file = OpenFile(jar, "wb");
        if (file == nullptr || !WriteWhole(file, read ? loaded : std::string())) {
            Error(options, "cannot write the cookie jar " + jar);
            return ExitWriteError;
        }
    }
    if (zopHttpSetCookies(ZOPHTTP_COOKIES_FILE, jar.c_str()) != 1) {
        Error(options, "cannot use the cookie jar " + (gCookieCopy.empty() ? jar : options.cookie));
        return ExitInit;
    }
    Verbose(options, '*', "cookies: " + (options.cookieJar.empty() ? options.cookie : options.cookieJar));
    return ExitOk;
}

void EndSettings() {
    // The jar is written here (and by the shutdown); a -b-only copy goes.
    if (!gCookieCopy.empty()) {
        zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr);
        RemoveFile(gCookieCopy);
        gCookieCopy.clear();
    } else {
        zopHttpFlushCookies();
    }
    // Empty by now: every file the tool put there is gone.
    if (!gPrivateDirectory.empty()) RemoveEmptyDirectory(gPrivateDirectory.substr(0, gPrivateDirectory.size() - 1));
    gPrivateDirectory.clear();
    zopDeleteOptions(gTransferOptions);
    zopDeleteOptions(gCacheOptions);
    gTransferOptions = gCacheOptions = nullptr;
    if (gHeaderDump != nullptr && gHeaderDump != stdout) std::fclose(gHeaderDump);
    gHeaderDump = nullptr;
    EndTrace();
}

int ApplySettings(const Options& options) {
    if (!options.proxy.empty()) {
        ProxySettings settings;
        std::memset(&settings, 0, sizeof settings);
        const std::string& proxy = options.proxy;
        std::string address;
        if (StartsWithNoCase(proxy, "http://")) {
            settings.proxyType = ProxyTypeHttp;
            address = proxy.substr(7);
        } else if (StartsWithNoCase(proxy, "socks5://")) {
            settings.proxyType = ProxyTypeSocks5;
            address = proxy.substr(9);
        } else if (StartsWithNoCase(proxy, "socks5h://")) {
            // The scheme stays: libcurl then lets the proxy resolve names.
            settings.proxyType = ProxyTypeSocks5;
            address = proxy;
        } else if (proxy.find("://") == std::string::npos) {
            settings.proxyType = ProxyTypeHttp;
            address = proxy;
        } else {
            Error(options, "proxy " + WithoutPassword(proxy) +
                               ": only http://, socks5:// and socks5h:// proxies are supported");
            return ExitInit;
        }
        std::size_t scheme = proxy.find("://");
        if (proxy.size() == (scheme == std::string::npos ? 0 : scheme + 3)) {
            Error(options, "proxy " + WithoutPassword(proxy) + ": names no host");
            return ExitInit;
        }
        if (address.size() >= sizeof settings.proxy) {
            Error(options, "proxy " + WithoutPassword(proxy) + ": longer than 511 bytes");
            return ExitInit;
        }
        std::memcpy(settings.proxy, address.data(), address.size());
        std::memcpy(settings.proxyUserPassword, options.proxyUser.data(), options.proxyUser.size());
        zopHttpSetProxy(&settings);
        Verbose(options, '*',
                std::string("proxy: ") + (settings.proxyType == ProxyTypeHttp ? "HTTP " : "SOCKS5 ") +
                    WithoutPassword(address));
    } else if (!options.proxyUser.empty()) {
        Error(options, "-U gives proxy credentials: it needs -x");
        return ExitInit;
    }
    if (options.authMethods != 0) {
        // A method this build's libcurl lacks (--ntlm, --negotiate) is
        // refused by the library, as curl refuses it.
        OptionsHandle probe = zopCreateOptions();
        const bool known = probe != nullptr && zopOptionsSetNumber(probe, ZOPOPT_AUTH, options.authMethods) == 1;
        zopDeleteOptions(probe);
        if (!known) {
            Error(options, "the library's libcurl has none of the authentication methods asked for");
            return ExitInit;
        }
    }
    if (int code = StartCookies(options)) return code;
    // As curl: a trace file that cannot be made is warned about, and the
    // transfers go on without it.
    if (!StartTrace(options.verbose, options.traceAscii))
        std::fprintf(stderr, "zophttp: warning: cannot write the trace to %s\n", options.traceAscii.c_str());
    gTransferOptions = MakeTransferOptions(options, true);
    gCacheOptions = MakeTransferOptions(options, false);
    if (gTransferOptions == nullptr || gCacheOptions == nullptr) {
        Error(options, "out of memory");
        return ExitInit;
    }
    StartWriteOut(options);
    if (!options.cacheDirectory.empty()) {
        if (!MakeDirectory(options.cacheDirectory) || zopHttpSetCachePath(options.cacheDirectory.c_str()) != 1) {
            Error(options, "cannot open a cache in " + options.cacheDirectory);
            return ExitInit;
        }
        Verbose(options, '*', "cache: " + options.cacheDirectory + " (for downloads into files of GET requests)");
    }
    return ExitOk;
}

namespace {

// One URL's transfer: what to send, where the answer goes, and the answer.
struct Job {
    std::string requested;  // the URL as given (a pattern's expansion)
    std::string url;        // as asked for: the -G query and the -T file name added
    Output output;
    std::string method;
    std::string headers;
    std::string body;
    bool hasBody = false;   // -d (without -G) or -T: body is sent, even when empty
    bool download = false;
    // --fail: the download goes into this new file first (empty: straight
    // into output.path), and into output.path only once its status is known
    // (PlaceDownload).
    std::string partPath;
    OptionsHandle settings = nullptr;
    // The answer went to the output as it arrived (StreamAnswer); null
    // when it was kept whole (-Z) or went into a file (a download).
    std::unique_ptr<AnswerStream> stream;
    ResponseHandle response = nullptr;
    bool done = false;      // -Z: finished (delivered, or failed before starting)
    int code = ExitOk;      // -Z: the exit code of a job that failed before starting
    Clock::time_point started, ended;
    std::vector<Job*>* delivered = nullptr;  // -Z: where the completion puts the job
};

// -T FILE to a URL without a path, or whose path ends with '/': the file's
// name is added, as curl does.
std::string UploadUrl(const std::string& url, const std::string& file) {
    if (file == "-" || url.find_first_of("?#") != std::string::npos) return url;
    std::size_t slash = file.find_last_of("/\\");
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t path = url.find('/', start);
    if (path == std::string::npos) return url + "/" + name;
    return url.back() == '/' ? url + name : url;
}

// -G: the data becomes the query (after one the URL has), before any fragment.
std::string WithQuery(const std::string& url, const std::string& data) {
    std::size_t fragment = url.find('#');
    std::string base = url.substr(0, fragment);
    std::string rest = fragment == std::string::npos ? std::string() : url.substr(fragment);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + data + rest;
}

// --fail (without -C -, whose downloads leave their file alone after an
// error status): a new file for the download, beside its file (so that it
// can take the file's name without a copy, on the file's own disk), or else
// (a device such as /dev/null, a directory that refuses it) in the tool's
// private directory. curl writes nothing for a status >= 400, and so the
// file named is left as it was, or not made. ExitOk, or 23 when no file can
// be made.
int MakePartFile(const Options& options, Job& job) {
    std::FILE* file = IsSpecialFile(job.output.path)
                          ? nullptr
                          : CreateNewFile(DirectoryOf(job.output.path), ".zophttp-", ".part", false, job.partPath);
    if (file == nullptr && !PrivateDirectory().empty())
        file = CreateNewFile(PrivateDirectory(), "download-", ".part", true, job.partPath);
    if (file == nullptr) {
        Error(options, "(23) cannot make a file to download " + job.output.path + " into");
        return ExitWriteError;
    }
    std::fclose(file);
    Verbose(options, '*', "the answer goes into " + job.partPath + " until its status is known (--fail)");
    return ExitOk;
}

// The download's answer into its file when it is to be written (a status
// below 400 with body bytes, or a complete 200, whose empty body empties the
// file, as a download without --fail writes it): under the file's name when
// nothing has it yet, otherwise copied into the file (so a link or an
// existing file's permissions are kept as a direct download keeps them).
// The part file goes either way. False when the file could not be written.
bool PlaceDownload(Job& job, bool keep, int error, int status) {
    if (job.partPath.empty()) return true;
    bool ok = true;
    if (keep && status != 0 && status < 400 && (FileSize(job.partPath) > 0 || (error == 0 && status == 200)) &&
        !MoveToNewName(job.partPath, job.output.path))
        ok = CopyFileBytes(job.partPath, job.output.path);
    RemoveFile(job.partPath);
    job.partPath.clear();
    return ok;
}

const std::string& DownloadPath(const Job& job) { return job.partPath.empty() ? job.output.path : job.partPath; }

// Everything but the transfer: the output's name, the body, the method; the
// request lines for -v. Returns the exit code of a failure, or ExitOk.
int Prepare(const Options& options, const Target& target, Job& job) {
    job.requested = job.url = target.url;
    job.output = target.output;
    const std::string& upload = target.upload;
    if (job.output.kind == Output::RemoteName) {
        job.output.path = RemoteName(job.url);
        if (job.output.path.empty()) {
            Error(options, "(23) -O: " + WithoutPassword(job.url) + " names no file to write");
            return ExitWriteError;
        }
        if (IsDeviceName(job.output.path)) {
            Error(options, "(23) -O: " + WithoutPassword(job.url) + " names a device (" + job.output.path +
                               "), not a file: use -o");
            return ExitWriteError;
        }
    }
    if (job.output.kind != Output::Stdout) {
        // --output-dir goes before every -o and -O name, as in curl.
        if (!options.outputDir.empty()) {
            const char last = options.outputDir.back();
            job.output.path = options.outputDir + (last == '/' || last == '\\' ? "" : "/") + job.output.path;
        }
        std::string failed;
        if (options.createDirs && !MakeParentDirectories(job.output.path, failed)) {
            Error(options, "(23) --create-dirs: cannot make the directory " + failed);
            return ExitWriteError;
        }
    }
    job.headers = HeaderText(options);
    if (!options.data.empty()) {
        int code = BuildBody(options, job.body);
        if (code != ExitOk) return code;
        if (options.get) {
            job.url = WithQuery(job.url, job.body);
            job.body.clear();
        } else {
            job.hasBody = true;
        }
    }
    if (!upload.empty()) {
        // The file is read into memory whole (up to 4 GiB - 1 bytes).
        if (!ReadFile(upload, job.body)) {
            Error(options, "(26) cannot read " + FileLabel(upload));
            return ExitReadError;
        }
        if (job.body.size() > 0xFFFFFFFFu) {
            Error(options, "-T " + upload + ": larger than 4 GiB - 1 bytes");
            return ExitInit;
        }
        job.hasBody = true;
        job.url = UploadUrl(job.url, upload);
        // A file is no form: no Content-Type unless a -H line gives one
        // (an empty line of the name keeps the library from adding its own).
        if (!HasHeader(options, "content-type")) job.headers += "Content-Type:\r\n";
    }
    for (const FormPart& part : options.form) {
        if (part.isFile && !IsReadableFile(part.value)) {
            Error(options, "(26) cannot read " + part.value);
            return ExitReadError;
        }
    }
    job.method = !options.method.empty() ? options.method
                 : options.head          ? "HEAD"
                 : !upload.empty()       ? "PUT"
                 : !options.form.empty() || job.hasBody ? "POST"
                                                        : "GET";
    job.download = job.output.kind != Output::Stdout && !job.hasBody && options.form.empty() && !options.include &&
                   !options.head && job.method == "GET";
    job.settings = job.download && !options.cacheDirectory.empty() ? gCacheOptions : gTransferOptions;
    if (job.download && options.fail && !options.continueAt) return MakePartFile(options, job);
    return ExitOk;
}

const char* HeadersOrNull(const Job& job) { return job.headers.empty() ? nullptr : job.headers.c_str(); }
const void* BodyOrNull(const Job& job) { return job.hasBody ? job.body.data() : nullptr; }

// -D: the response's head, into the file (opened at the first one, each
// later head added after it) or standard output. False when it could not be
// written.
bool DumpText(const Options& options, const std::string& text) {
    if (gHeaderDump == nullptr) gHeaderDump = options.dumpHeader == "-" ? stdout : OpenFile(options.dumpHeader, "wb");
    if (gHeaderDump == nullptr) return false;
    return WriteAll(gHeaderDump, text.data(), text.size()) && std::fflush(gHeaderDump) == 0;
}

bool DumpHead(const Options& options, ResponseHandle response) {
    if (options.dumpHeader.empty() || zopGetHttpCode(response) == 0) return true;
    return DumpText(options, HeadText(response));
}

// The stream's way to the -D file: each head as it arrives.
bool DumpStreamedHead(const void* options, const std::string& head) {
    return DumpText(*static_cast<const Options*>(options), head);
}

// The answer's output: the head for -i and -I, then the body (unless
// withBody is false: --fail's error answer), to standard output or the -o file (a download is in its file already). What arrived
// is written also when the transfer failed midway, as it would have been
// while streaming. Returns code, or ExitWriteError when nothing failed
// before and the output could not be written.
int WriteOutput(const Options& options, Job& job, ResponseHandle response, int code, bool withBody = true) {
    const Output& output = job.output;
    int error = zopGetHttpError(response);
    int status = zopGetHttpCode(response);
    if (job.download) {
        if (error == 0) Verbose(options, '*', std::to_string(FileSize(output.path)) + " bytes in " + output.path);
    } else if (job.stream) {
        // The heads and the body are out already, but for an answer held
        // back (the last of a retried transfer), written now.
        if (!job.stream->Finish(status)) {
            if (job.stream->Stopped() == AnswerStream::DumpFailed)
                Error(options, "(23) cannot write the head to " + options.dumpHeader);
            else
                Error(options, "(23) cannot write " +
                                   (output.kind == Output::Stdout ? std::string("to standard output") : output.path));
            code = ExitWriteError;
        }
    } else if (error == 0 || status != 0) {
        std::FILE* file = output.kind == Output::Stdout ? stdout : OpenFile(output.path, "wb");
        bool toStdout = file == stdout;
        bool written = file != nullptr;
        if (written && (options.include || options.head)) {
            std::string head = HeadText(response);
            written = WriteAll(file, head.data(), head.size());
        }
        if (written && !options.head && withBody) {
            if (const char* bytes = zopGetHttpBody(response)) written = WriteAll(file, bytes, zopGetHttpBodyLen(response));
        }
        if (file != nullptr && !toStdout && std::fclose(file) != 0) written = false;
        if (toStdout && std::fflush(stdout) != 0) written = false;
        if (!written) {
            Error(options, "(23) cannot write " + (toStdout ? std::string("to standard output") : output.path));
            if (code == ExitOk) code = ExitWriteError;
        }
    }
    return code;
}

// The answer: -v lines, --fail, the error's message and number, -D, the
// output, -w. Frees the response; returns the exit code.
int Finish(const Options& options, Job& job) {
    ResponseHandle response = job.response;
    job.response = nullptr;
    if (response == nullptr) {
        job.stream.reset();
        PlaceDownload(job, false, 0, 0);
        Error(options, "the library refused the request for " + WithoutPassword(job.url));
        return ExitInit;
    }
    int code = ExitOk;
    int error = zopGetHttpError(response);
    int status = zopGetHttpCode(response);
    if (const char* finalUrl = zopGetHttpUrl(response))
        if (status != 0 && job.url != finalUrl) Verbose(options, '*', "redirected to " + WithoutPassword(finalUrl));
    const int cacheResult = zopGetHttpCacheResult(response);
    if (cacheResult == ZOPHTTP_CACHE_HIT) {
        Verbose(options, '*', "answered from the cache: no request was sent");
    } else {
        if (cacheResult == ZOPHTTP_CACHE_CONFIRMED)
            Verbose(options, '*', "the server confirmed the cached copy: served from the cache");
        else if (cacheResult == ZOPHTTP_CACHE_STORED)
            Verbose(options, '*', "stored in the cache");
        else if (cacheResult == ZOPHTTP_CACHE_REFETCHED)
            Verbose(options, '*', "the cached copy was out of date: the server's new answer fetched");
    }

    // What the stream ended the transfer for (its error 23 is no failure of
    // the transfer itself): a redirect with -L --max-redirs 0, a status
    // --fail refuses, or an output that could not be written.
    const AnswerStream::Stop stop = job.stream ? job.stream->Stopped() : AnswerStream::Running;
    bool writeBody = true;
    bool headOnly = false;
    if (stop == AnswerStream::Redirect ||
        (error == 0 && options.location && options.maxRedirects == 0 && status >= 300 && status < 400 &&
         zopGetHttpHeader(response, "Location") != nullptr)) {
        // --max-redirs 0 with -L: a redirect met is one too many.
        Error(options, "(47) Maximum (0) redirects followed");
        code = ExitTooManyRedirects;
        writeBody = false;
    } else if (stop == AnswerStream::RefusedStatus ||
               (error == 0 && (options.fail || options.failWithBody) && status >= 400)) {
        Error(options, "(22) The requested URL returned error: " + std::to_string(status));
        code = ExitHttpError;
        // --fail writes no body, but the head of -i and -I, as curl does (a
        // streamed answer's heads are out already).
        writeBody = options.failWithBody;
        headOnly = !job.stream && options.fail && (options.include || options.head);
    } else if (stop == AnswerStream::WriteFailed || stop == AnswerStream::DumpFailed) {
        // Said by WriteOutput, which closes the output.
        code = ExitWriteError;
    } else if (error != 0) {
        const char* reason = zopGetHttpErrorText(response);
        if (error > 0 && error < 256) {
            Error(options, "(" + std::to_string(error) + ") " + (reason != nullptr ? reason : ""));
            code = error;
        } else {
            Error(options, "the transfer of " + WithoutPassword(job.url) + " did not complete");
            code = ExitInit;
        }
    }
    if (!PlaceDownload(job, writeBody, error, status)) {
        Error(options, "(23) cannot write " + job.output.path);
        if (code == ExitOk) code = ExitWriteError;
    }
    // A streamed answer's heads went to -D as they arrived.
    if (!job.stream && !DumpHead(options, response)) {
        Error(options, "(23) cannot write the head to " + options.dumpHeader);
        if (code == ExitOk) code = ExitWriteError;
    }
    if (writeBody || job.stream || headOnly) code = WriteOutput(options, job, response, code, !headOnly);
    job.stream.reset();
    WriteOut(options, WriteOutJob{job.requested, job.url, job.method}, response, code);
    zopFreeHttp(response);
    return code;
}

FormHandle MakeForm(const Options& options) {
    FormHandle form = zopCreateForm();
    if (form == nullptr) return nullptr;
    for (const FormPart& part : options.form) {
        if (part.isFile)
            zopFormAddFile(form, part.name.c_str(), part.value.c_str());
        else
            zopFormAddValue(form, part.name.c_str(), part.value.c_str());
    }
    return form;
}

// The transfer's options with the stream's header and body functions
// attached, so that the answer goes to the job's output as it arrives
// (AnswerStream); null when they cannot be set (then job.settings apply and
// the answer is written whole at the end).
OptionsHandle StreamAnswer(const Options& options, Job& job) {
    OptionsHandle handle = MakeTransferOptions(options, true);
    if (handle == nullptr) return nullptr;
    AnswerStream::Settings settings;
    settings.heads = options.include || options.head;
    settings.body = !options.head;
    // --fail-with-body writes the answer as without --fail (and wins over it).
    settings.fail = options.fail && !options.failWithBody;
    settings.holdRetried = options.retries > 0;
    settings.redirectIsError = options.location && options.maxRedirects == 0;
    if (!options.dumpHeader.empty()) {
        settings.dump = &DumpStreamedHead;
        settings.dumpContext = &options;
    }
    settings.privateDirectory = &PrivateDirectory;
    job.stream.reset(new (std::nothrow) AnswerStream(settings, job.output));
    if (!job.stream || !job.stream->Attach(handle)) {
        job.stream.reset();
        zopDeleteOptions(handle);
        return nullptr;
    }
    return handle;
}

// The bar of a request's transfer: on a terminal standard error, unless
// silent, and not when the body goes to a terminal standard output (the
// bar and the body would mix), as curl's meter.
bool ShowsMeter(const Options& options, const Job& job) {
    return StderrIsTerminal() && !options.silent && !(job.output.kind == Output::Stdout && StdoutIsTerminal());
}

void ZOPHTTP_CALL Delivered(ResponseHandle response, void* userData) {
    Job* job = static_cast<Job*>(userData);
    job->ended = Clock::now();
    job->response = response;
    job->delivered->push_back(job);
}

// -Z: queues the job's transfer; false when the library refused it.
bool Start(const Options& options, Job& job) {
    job.started = Clock::now();
    std::uint32_t id;
    if (!options.form.empty()) {
        // The library deletes the form with its request.
        id = zopAsyncPostFormWith(job.settings, job.url.c_str(), HeadersOrNull(job), MakeForm(options), &Delivered,
                                  &job, 1);
    } else if (job.download) {
        id = zopAsyncDownloadWith(job.settings, job.url.c_str(), HeadersOrNull(job), DownloadPath(job).c_str(),
                                  &Delivered, &job);
    } else {
        id = zopAsyncRequestWith(job.settings, job.method.c_str(), job.url.c_str(), HeadersOrNull(job), BodyOrNull(job),
                                 static_cast<uint32_t>(job.body.size()), &Delivered, &job);
    }
    return id != 0;
}

}  // namespace

int RunTransfer(const Options& options, const Target& target) {
    Job job;
    int code = Prepare(options, target, job);
    if (code != ExitOk) return code;
    job.started = Clock::now();
    if (!options.form.empty()) {
        FormHandle form = MakeForm(options);
        OptionsHandle stream = StreamAnswer(options, job);
        if (stream == nullptr && ShowsMeter(options, job)) stream = MakeTransferOptions(options, true);
        Meter* meter = stream != nullptr && ShowsMeter(options, job) ? AttachMeter(stream) : nullptr;
        job.response = zopSyncPostFormWith(stream != nullptr ? stream : job.settings, job.url.c_str(), HeadersOrNull(job),
                                           form);
        EndMeter(meter);
        zopDeleteOptions(stream);
        zopDeleteForm(form);
    } else if (job.download) {
        // The bar needs an options object of its own for its progress
        // function: the same settings, made again.
        const bool bar = StderrIsTerminal() && !options.silent;
        OptionsHandle meter = bar ? MakeTransferOptions(options, job.settings == gTransferOptions) : nullptr;
        job.response = Download(meter != nullptr ? meter : job.settings, job.url, job.headers, DownloadPath(job),
                                meter != nullptr);
        zopDeleteOptions(meter);
    } else {
        OptionsHandle stream = StreamAnswer(options, job);
        if (stream == nullptr && ShowsMeter(options, job)) stream = MakeTransferOptions(options, true);
        Meter* meter = stream != nullptr && ShowsMeter(options, job) ? AttachMeter(stream) : nullptr;
        job.response = zopSyncRequestWith(stream != nullptr ? stream : job.settings, job.method.c_str(), job.url.c_str(),
                                          HeadersOrNull(job), BodyOrNull(job), static_cast<uint32_t>(job.body.size()));
        EndMeter(meter);
        zopDeleteOptions(stream);
    }
    job.ended = Clock::now();
    return Finish(options, job);
}

int RunParallel(const Options& options, Targets& targets) {
    // Requests may run side by side, as many as downloads: the tool itself
    // keeps at most parallelMax transfers of either kind under way.
    zopHttpSetConcurrency(options.parallelMax, options.parallelMax);
    zopHttpSetDownloadConcurrency(options.parallelMax, options.parallelMax);
    // The transfers not yet written, in command-line order: taken from the
    // targets as there is room, each gone once written (a deque keeps the
    // others where they are, for the completions that point at them).
    std::deque<Job> jobs;
    std::vector<Job*> delivered;
    std::size_t running = 0;
    bool more = true;
    int code = ExitOk;
    for (;;) {
        Target target;
        while (more && running < options.parallelMax && (more = targets.Next(target))) {
            jobs.emplace_back();
            Job& job = jobs.back();
            job.delivered = &delivered;
            job.code = Prepare(options, target, job);
            if (job.code == ExitOk && !Start(options, job)) {
                Error(options, "the library refused the request for " + WithoutPassword(job.url));
                PlaceDownload(job, false, 0, 0);
                job.code = ExitInit;
            }
            if (job.code != ExitOk)
                job.done = true;
            else
                ++running;
        }
        // Answers are written in command-line order: each once those
        // before it are written.
        while (!jobs.empty() && jobs.front().done) {
            Job& job = jobs.front();
            if (job.code == ExitOk) job.code = Finish(options, job);
            if (job.code != ExitOk) code = job.code;
            jobs.pop_front();
        }
        if (jobs.empty() && !more) break;
        if (running > 0) PumpMessages(1000);
        for (Job* job : delivered) {
            Verbose(options, '*', "completion for " + WithoutPassword(job->url) + " delivered in the message loop");
            job->done = true;
            --running;
        }
        delivered.clear();
    }
    return targets.Code() != ExitOk ? targets.Code() : code;
}

}  // namespace cli
