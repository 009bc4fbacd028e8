// The command line of zophttp, parsed into one record. Parsing reads nothing
// but the arguments: files named by -d @FILE and -F name=@FILE are read or
// checked when the transfer is prepared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// One piece of -d, --data-raw or --data-binary, in command-line order; the
// pieces are joined with '&' as they are sent.
struct DataPiece {
    // UrlEncoded: a --data-urlencode argument as given ("content", "=content",
    // "name=content", "@file", "name@file"), encoded when the body is built.
    enum Kind { Text, TextFile, BinaryFile, UrlEncoded } kind;
    std::string value;  // the text, or the file's path ("-" is standard input)
};

// One -F part: a text value, or a file streamed from its path.
struct FormPart {
    std::string name;
    std::string value;
    bool isFile;
};

// Where one URL's answer goes: standard output, a named file (-o) or a file
// named after the URL's last path segment (-O).
struct Output {
    enum Kind { Stdout, File, RemoteName } kind;
    std::string path;
};

struct Options {
    std::vector<std::string> urls;
    std::vector<Output> outputs;  // the i-th belongs to the i-th URL; missing ones are Stdout
    std::vector<std::string> uploads;  // -T: the i-th file is sent to the i-th URL with PUT
    std::vector<std::string> headers;
    std::vector<DataPiece> data;
    std::vector<FormPart> form;
    std::string method;  // -X; empty: chosen by the other options
    std::string proxy;   // -x as given
    std::string proxyUser;
    std::string cacheDirectory;
    std::string caBundle;
    std::string user;         // -u user:password (never printed)
    // --basic, --digest, --ntlm, --negotiate (added up), --anyauth (all):
    // ZOPHTTP_AUTH_* bits; 0: the library's default, Basic.
    long authMethods = 0;
    bool locationTrusted = false;  // --location-trusted (-L as well)
    std::string userAgent;    // -A
    std::string referer;      // -e
    std::string cookie;       // -b: a cookie file, or "name=value" pairs to send (when it holds '=')
    std::string cookieJar;    // -c: the file every cookie is written to at the end
    std::string writeOut;     // -w as given (@FILE: read when the transfers start)
    std::string dumpHeader;   // -D: a file, or "-" for standard output
    std::string traceAscii;   // --trace-ascii: a file, or "-" for standard output
    std::uint32_t connectMs = 0;
    std::uint32_t totalMs = 0;
    long maxRedirects = 50;   // --max-redirs (curl's default); -1: as many as the library allows
    unsigned parallelMax = 50;  // --parallel-max
    int httpVersion = 0;      // 0, or ZOPHTTP_HTTP_1_1 / ZOPHTTP_HTTP_2
    bool location = false;
    bool insecure = false;
    bool compressed = false;  // --compressed
    bool progressBar = false; // -#: the bar, which is the tool's meter anyway
    bool continueAt = false;  // -C -: downloads into files resume
    bool retryConnectionRefused = false;
    unsigned retries = 0;     // --retry
    bool get = false;         // -G: the -d data goes into the URL's query
    bool hasWriteOut = false;
    bool hasUserAgent = false;
    bool include = false;
    bool head = false;
    bool verbose = false;
    bool silent = false;
    bool showError = false;
    bool fail = false;
    bool failWithBody = false;  // --fail-with-body: exit 22 on a status >= 400, the body written
    bool parallel = false;
    bool help = false;
    bool version = false;
};

// Parses argv[1..argc). On success returns true; otherwise false with a
// one-line reason in error (the caller exits with 2, curl's code for a
// command line it cannot use).
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// The --help text.
const char* HelpText();

}  // namespace cli
