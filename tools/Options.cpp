#include "Options.h"

#include <cstring>

#include "zophttp.h"

namespace cli {

namespace {

// Method names are HTTP tokens, as the library requires.
bool IsToken(const std::string& text) {
    // An empty method has to be refused, since Check reads an empty options.method as "no -X
    // given".
    if (text.empty()) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

// Seconds as curl takes them ("10", "2.5", ".5"), into milliseconds rounded
// up; only digits and one point, at most 4294967 s (the library's limit is
// 32-bit milliseconds).
bool ParseSeconds(const std::string& text, std::uint32_t& ms) {
    // Refuses input without any digit. "5." and ".5" both pass.
    if (text.empty() || text == ".") return false;
    // scale is ten to the power of the fraction digits taken so far, at most 1000; finer notes a
    // non-zero digit beyond the third.
    std::uint64_t whole = 0, fraction = 0, scale = 1;
    bool point = false, finer = false;
    for (char c : text) {
        if (c == '.') {
            if (point) return false;
            point = true;
        } else if (c >= '0' && c <= '9') {
            unsigned digit = static_cast<unsigned>(c - '0');
            if (!point) {
                whole = whole * 10 + digit;
                // Tested after each digit, so whole stays small and cannot overflow however long
                // the text is; leading zeros do no harm.
                if (whole > 4294967) return false;
            } else if (scale < 1000) {
                fraction = fraction * 10 + digit;
                scale *= 10;
            } else if (digit != 0) {
                finer = true;  // below a millisecond: rounded up
            }
        } else {
            return false;
        }
    }
    // 1000 / scale brings a short fraction up to milliseconds: "2.5" has fraction 5 and scale 10,
    // so 2000 + 5 * 100 = 2500. "0.0001" has three zeros and then a finer digit, which gives 1
    // instead of 0.
    std::uint64_t total = whole * 1000 + fraction * (1000 / scale) + (finer ? 1 : 0);
    // The limit on whole seconds still lets a fraction go over the top: 4294967.295 fits exactly,
    // 4294967.296 does not.
    if (total > 0xFFFFFFFFu) return false;
    ms = static_cast<std::uint32_t>(total);
    return true;
}

// A decimal integer, optionally negative, within [low, high].
bool ParseInteger(const std::string& text, long low, long high, long& number) {
    std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    // Nine digits at most, so the value fits a 32-bit long without an overflow test in the loop.
    // The first condition catches both an empty text and a lone "-". Leading zeros count as
    // digits, so a ten-digit "0000000001" is refused.
    if (text.size() == start || text.size() - start > 9) return false;
    long value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (start == 1) value = -value;
    if (value < low || value > high) return false;
    // Written only on success; after a refusal the caller's number is unchanged.
    number = value;
    return true;
}

// Used for values meant for header lines, where a CR or LF would end the line and let the rest
// pass as a further one.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The options that take a value, by long name, with their short letter (0
// when they have none).
struct ValueOption {
    const char* longName;
    char shortName;
};
const ValueOption kValueOptions[] = {
    {"output", 'o'},     {"header", 'H'},          {"data", 'd'},         {"data-binary", 0},
    {"data-raw", 0},     {"form", 'F'},            {"request", 'X'},      {"proxy", 'x'},
    {"proxy-user", 'U'}, {"cache", 0},             {"connect-timeout", 0}, {"max-time", 'm'},
    {"cacert", 0},       {"max-redirs", 0},        {"user", 'u'},         {"user-agent", 'A'},
    {"referer", 'e'},    {"upload-file", 'T'},     {"write-out", 'w'},    {"dump-header", 'D'},
    {"url", 0},          {"data-urlencode", 0},    {"parallel-max", 0},   {"cookie", 'b'},
    {"cookie-jar", 'c'}, {"continue-at", 'C'},      {"retry", 0},            {"range", 'r'},
    {"json", 0},         {"output-dir", 0},         {"trace-ascii", 0},
};
struct FlagOption {
    const char* longName;
    char shortName;
};
const FlagOption kFlagOptions[] = {
    {"remote-name", 'O'}, {"include", 'i'}, {"head", 'I'},    {"verbose", 'v'}, {"silent", 's'},
    {"show-error", 'S'},  {"fail", 'f'},    {"location", 'L'}, {"help", 'h'},    {"version", 'V'},
    {"parallel", 'Z'},    {"get", 'G'},     {"insecure", 'k'}, {"http1.1", 0},   {"http2", 0},
    {"compressed", 0},    {"retry-connrefused", 0}, {"progress-bar", '#'}, {"create-dirs", 0},
    {"anyauth", 0},       {"basic", 0},     {"digest", 0},     {"ntlm", 0},      {"negotiate", 0},
    {"location-trusted", 0}, {"fail-with-body", 0}, {"globoff", 'g'},
};

class Parser {
public:
    Parser(Options& options, std::string& error) : options(options), error(error) {}

    // Starts at 1 to skip the program name. Options take effect in the order they come, so the
    // last one wins where a single value is kept, while URLs, headers, outputs, uploads and body
    // pieces add up. URLs and options may be mixed freely.
    bool Parse(int argc, char** argv) {
        bool optionsEnd = false;
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // A text shorter than two characters is no option, which sends "" and "-" into this
            // branch to be refused with a message of their own. After "--" the same refusals
            // apply, but "-x" is then taken as a URL.
            if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
                if (arg.empty()) return Fail("an empty argument is no URL");
                if (arg == "-") return Fail("'-' is no URL (standard input is read only by -d @-)");
                options.urls.push_back(arg);
                continue;
            }
            // Has to come before the test for long options, which would look up an empty name and
            // call it unknown.
            if (arg == "--") {
                optionsEnd = true;
                continue;
            }
            if (arg[1] == '-') {
                std::string name = arg.substr(2);
                // No option name contains '=', so this only replaces the "is unknown" message with
                // one that tells the user how to pass the value.
                if (name.find('=') != std::string::npos)
                    return Fail("option --" + name + ": give the value as the next argument, not after '='");
                if (const ValueOption* option = FindValue(name)) {
                    if (i + 1 >= argc) return Fail("option --" + name + ": needs a value");
                    // Takes the next argument whatever it looks like, also when it begins with
                    // '-'; "--max-redirs -1" depends on that. The increment keeps the loop from
                    // reading the value again as an option or URL.
                    if (!Apply(option->longName, argv[++i])) return false;
                } else if (const FlagOption* flag = FindFlag(name)) {
                    Set(flag->longName);
                } else {
                    return Fail("option --" + name + ": is unknown");
                }
                continue;
            }
            // A cluster of short options ("-sSf"); a value-taking letter takes
            // the rest of the cluster ("-XPUT") or else the next argument.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                char letter = arg[k];
                // Values are looked up before flags. In "-sSfo out" the letters s, S and f are
                // flags and o is the last one, so it takes "out"; in "-XPUT" the X is followed by
                // more text, so its value is "PUT".
                if (const ValueOption* option = FindValue(letter)) {
                    std::string value;
                    if (k + 1 < arg.size()) {
                        value = arg.substr(k + 1);
                    } else if (i + 1 < argc) {
                        value = argv[++i];
                    } else {
                        return Fail(std::string("option -") + letter + ": needs a value");
                    }
                    if (!Apply(option->longName, value)) return false;
                    // The rest of the cluster was the value, or there was no rest. Going on would
                    // read the letters of "PUT" as options.
                    break;
                }
                if (const FlagOption* flag = FindFlag(letter)) {
                    Set(flag->longName);
                    // Goes to the next letter; falling through would report a known flag as
                    // unknown.
                    continue;
                }
                return Fail(std::string("option -") + letter + ": is unknown");
            }
        }
        // Only now is the number of URLs known, against which outputs and uploads are counted.
        return Check();
    }

private:
    // Wants the exact long name; shortened names are not matched.
    static const ValueOption* FindValue(const std::string& name) {
        for (const ValueOption& option : kValueOptions)
            if (name == option.longName) return &option;
        return nullptr;
    }
    // Entries without a short letter hold 0 and are skipped, so they can be reached by their long
    // name only.
    static const ValueOption* FindValue(char letter) {
        for (const ValueOption& option : kValueOptions)
            if (option.shortName != 0 && option.shortName == letter) return &option;
        return nullptr;
    }
    static const FlagOption* FindFlag(const std::string& name) {
        for (const FlagOption& flag : kFlagOptions)
            if (name == flag.longName) return &flag;
        return nullptr;
    }
    // Entries without a letter hold 0, which cannot match here: the letter comes from an argv
    // string, and such a string has no zero byte inside.
    static const FlagOption* FindFlag(char letter) {
        for (const FlagOption& flag : kFlagOptions)
            if (flag.shortName == letter) return &flag;
        return nullptr;
    }

    // Returns false so that a check can record its message and leave in one statement. The first
    // message stays, because callers return at once.
    bool Fail(const std::string& message) {
        error = message;
        return false;
    }

    void Set(const std::string& name) {
        if (name == "remote-name") options.outputs.push_back(Output{Output::RemoteName, std::string()});
        else if (name == "include") options.include = true;
        else if (name == "head") options.head = true;
        else if (name == "verbose") options.verbose = true;
        else if (name == "silent") options.silent = true;
        else if (name == "show-error") options.showError = true;
        else if (name == "fail") options.fail = true;
        else if (name == "parallel") options.parallel = true;
        else if (name == "help") options.help = true;
        else if (name == "version") options.version = true;
        else if (name == "location") options.location = true;
        else if (name == "get") options.get = true;
        else if (name == "insecure") options.insecure = true;
        else if (name == "http1.1") options.httpVersion = ZOPHTTP_HTTP_1_1;
        else if (name == "http2") options.httpVersion = ZOPHTTP_HTTP_2;
        else if (name == "compressed") options.compressed = true;
        else if (name == "retry-connrefused") options.retryConnectionRefused = true;
        // The meter is always the bar: -# asks for what the tool draws anyway.
        else if (name == "progress-bar") options.progressBar = true;
        else if (name == "create-dirs") options.createDirs = true;
        else if (name == "globoff") options.globOff = true;
        // The methods add up, as in curl; --anyauth is all of them.
        else if (name == "anyauth") options.authMethods = ZOPHTTP_AUTH_ANY;
        else if (name == "basic") options.authMethods |= ZOPHTTP_AUTH_BASIC;
        else if (name == "digest") options.authMethods |= ZOPHTTP_AUTH_DIGEST;
        else if (name == "ntlm") options.authMethods |= ZOPHTTP_AUTH_NTLM;
        else if (name == "negotiate") options.authMethods |= ZOPHTTP_AUTH_NEGOTIATE;
        // As curl's: it follows redirects too.
        else if (name == "location-trusted") options.location = options.locationTrusted = true;
        else if (name == "fail-with-body") options.failWithBody = true;
    }

    bool Apply(const std::string& name, const std::string& value) {
        if (name == "output") {
            if (value.empty()) return Fail("option -o: needs a file name");
            // "-o -" is standard output, as in curl.
            options.outputs.push_back(value == "-" ? Output{Output::Stdout, std::string()} : Output{Output::File, value});
        } else if (name == "header") {
            if (HasLineBreak(value)) return Fail("option -H: one header line per -H, without line breaks");
            if (value.empty()) return Fail("option -H: needs a header line");
            if (value == "@") return Fail("option -H: @ needs a file name");
            // "@FILE": the file's lines, read by ReadInputs.
            options.headers.push_back(value);
        } else if (name == "data" || name == "data-binary") {
            DataPiece::Kind kind = name == "data" ? DataPiece::TextFile : DataPiece::BinaryFile;
            if (!value.empty() && value[0] == '@') {
                if (value.size() == 1) return Fail("option --" + name + ": @ needs a file name");
                options.data.push_back(DataPiece{kind, value.substr(1)});
            } else {
                options.data.push_back(DataPiece{DataPiece::Text, value});
            }
        } else if (name == "json") {
            // As --data-binary, joined without '&'; the JSON lines come with it.
            if (!value.empty() && value[0] == '@') {
                if (value.size() == 1) return Fail("option --json: @ needs a file name");
                options.data.push_back(DataPiece{DataPiece::BinaryFile, value.substr(1), true});
            } else {
                options.data.push_back(DataPiece{DataPiece::Text, value, true});
            }
            options.json = true;
        } else if (name == "range") {
            if (value.empty() || HasLineBreak(value)) return Fail("option -r: needs a range (START-END[,...])");
            options.range = value;
        } else if (name == "output-dir") {
            if (value.empty()) return Fail("option --output-dir: needs a directory");
            options.outputDir = value;
        } else if (name == "data-urlencode") {
            options.data.push_back(DataPiece{DataPiece::UrlEncoded, value});
        } else if (name == "data-raw") {
            options.data.push_back(DataPiece{DataPiece::Text, value});
        } else if (name == "form") {
            std::size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0)
                return Fail("option -F: wants name=value or name=@file");
            FormPart part{value.substr(0, equals), value.substr(equals + 1), false};
            if (!part.value.empty() && part.value[0] == '@') {
                part.value.erase(0, 1);
                part.isFile = true;
                if (part.value.empty()) return Fail("option -F: @ needs a file name");
            }
            if (part.value.empty()) return Fail("option -F: the library sends no empty text part");
            options.form.push_back(part);
        } else if (name == "request") {
            if (!IsToken(value)) return Fail("option -X: '" + value + "' is no method name");
            options.method = value;
        } else if (name == "proxy") {
            if (value.empty()) return Fail("option -x: needs a proxy URL");
            options.proxy = value;
        } else if (name == "proxy-user") {
            if (value.find(':') == std::string::npos) return Fail("option -U: wants user:password");
            if (value.size() > 255) return Fail("option -U: longer than 255 bytes");
            options.proxyUser = value;
        } else if (name == "cache") {
            if (value.empty()) return Fail("option --cache: needs a directory");
            options.cacheDirectory = value;
        } else if (name == "connect-timeout") {
            if (!ParseSeconds(value, options.connectMs))
                return Fail("option --connect-timeout: '" + value + "' is no number of seconds");
        } else if (name == "max-time") {
            if (!ParseSeconds(value, options.totalMs))
                return Fail("option -m: '" + value + "' is no number of seconds");
        } else if (name == "cacert") {
            if (value.empty()) return Fail("option --cacert: needs a file name");
            options.caBundle = value;
        } else if (name == "max-redirs") {
            if (!ParseInteger(value, -1, 999999999, options.maxRedirects))
                return Fail("option --max-redirs: '" + value + "' is no number of redirects (-1 or more)");
        } else if (name == "continue-at") {
            // Only "-": the offset is the output file's length.
            if (value != "-") return Fail("option -C: only '-C -' (continue from the file's length) is supported");
            options.continueAt = true;
        } else if (name == "retry") {
            long number = 0;
            if (!ParseInteger(value, 0, 100, number)) return Fail("option --retry: '" + value + "' is no number from 0 to 100");
            options.retries = static_cast<unsigned>(number);
        } else if (name == "parallel-max") {
            long number = 0;
            if (!ParseInteger(value, -999999999, 999999999, number))
                return Fail("option --parallel-max: '" + value + "' is no number");
            // As curl: below 1 counts as 1, above 300 as 300.
            options.parallelMax = number < 1 ? 1u : number > 300 ? 300u : static_cast<unsigned>(number);
        } else if (name == "user") {
            // No password prompt: the password comes with the option.
            if (value.find(':') == std::string::npos) return Fail("option -u: wants user:password");
            options.user = value;
        } else if (name == "user-agent") {
            if (HasLineBreak(value)) return Fail("option -A: no line breaks");
            options.userAgent = value;
            options.hasUserAgent = true;
        } else if (name == "cookie") {
            if (HasLineBreak(value)) return Fail("option -b: no line breaks");
            options.cookie = value;
        } else if (name == "cookie-jar") {
            if (value.empty()) return Fail("option -c: needs a file name");
            options.cookieJar = value;
        } else if (name == "referer") {
            if (HasLineBreak(value)) return Fail("option -e: no line breaks");
            options.referer = value;
        } else if (name == "upload-file") {
            if (value.empty()) return Fail("option -T: needs a file name");
            options.uploads.push_back(value);
        } else if (name == "write-out") {
            options.writeOut = value;
            options.hasWriteOut = true;
        } else if (name == "dump-header") {
            if (value.empty()) return Fail("option -D: needs a file name");
            options.dumpHeader = value;
        } else if (name == "trace-ascii") {
            if (value.empty()) return Fail("option --trace-ascii: needs a file name");
            options.traceAscii = value;
        } else if (name == "url") {
            if (value.empty()) return Fail("option --url: needs a URL");
            options.urls.push_back(value);
        }
        return true;
    }

    // Combinations that cannot be carried out.
    bool Check() {
        if (options.help || options.version) return true;
        if (options.urls.empty()) return Fail("no URL given");
        if (options.fail && options.failWithBody) return Fail("choose --fail or --fail-with-body, not both");
        if (options.outputs.size() > options.urls.size()) return Fail("more -o/-O than URLs");
        if (options.uploads.size() > options.urls.size()) return Fail("more -T than URLs");
        if (!options.data.empty() && !options.form.empty()) return Fail("-d and -F cannot be combined");
        if (!options.uploads.empty() && (!options.form.empty() || (!options.data.empty() && !options.get)))
            return Fail("-T sends the file as the body: it cannot be combined with -d or -F");
        if (options.get && !options.form.empty()) return Fail("-G puts -d data into the URL: it cannot be combined with -F");
        if (options.head && (!options.uploads.empty() || !options.form.empty() || (!options.data.empty() && !options.get)))
            return Fail("-I sends no body: it cannot be combined with -d, -F or -T");
        if (options.head && !options.method.empty() && options.method != "HEAD")
            return Fail("-I is a HEAD request: it cannot be combined with -X " + options.method);
        if (!options.form.empty() && !options.method.empty() && options.method != "POST")
            return Fail("-F posts a form: it cannot be combined with -X " + options.method);
        if (options.method == "HEAD" && ((!options.data.empty() && !options.get) || !options.uploads.empty()))
            return Fail("a HEAD request sends no body: -X HEAD cannot be combined with -d");
        return true;
    }

    // References to the caller's objects, which must outlive the parser; what was stored before a
    // failure stays in them.
    Options& options;
    std::string& error;
};

}  // namespace

// Expects a fresh Options record, because lists are appended to and Check counts their entries. On
// success error is not touched; on failure it holds the message and options must not be relied on.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    Parser parser(options, error);
    return parser.Parse(argc, argv);
}

const char* HelpText() {
    return "Usage: zophttp [options] URL...\n"
           "Transfers each URL with the zopHttp library and writes its body to standard\n"
           "output byte for byte as it arrives (or to a file); messages go to standard\n"
           "error.\n"
           "\n"
           "      --url URL             one more URL (as a URL argument)\n"
           "  -o, --output FILE         write the body to FILE (one -o per URL, in order;\n"
           "                            - is standard output); #1, #2, ... in FILE stand\n"
           "                            for the URL's patterns' values (see below)\n"
           "  -O, --remote-name         write the body to a file named after the URL's last\n"
           "                            path segment, in the current directory (or DIR)\n"
           "      --output-dir DIR      put the -o and -O files in DIR\n"
           "      --create-dirs         make the missing directories of -o and -O files\n"
           "  -g, --globoff             URLs hold no patterns: {} and [] go as they are\n"
           "  -H, --header LINE         add a request header line (repeatable); @FILE adds\n"
           "                            each line of FILE (@- standard input; a file that\n"
           "                            cannot be read adds none, with a warning)\n"
           "  -A, --user-agent TEXT     send User-Agent: TEXT instead of zophttp/VERSION\n"
           "                            (-A '' sends none; a -H line of that name wins)\n"
           "  -e, --referer URL         send Referer: URL (a -H line of that name wins)\n"
           "  -d, --data DATA           send DATA as the body of a POST; @FILE reads FILE\n"
           "                            without its CR and LF bytes, @- standard input\n"
           "                            (a file that cannot be read sends nothing for its\n"
           "                            piece, with a warning); several pieces are joined\n"
           "                            with '&'\n"
           "      --data-binary DATA    the same, @FILE and @- sent byte for byte\n"
           "      --data-raw DATA       the same, '@' has no special meaning\n"
           "      --data-urlencode DATA the same, URL-encoded: CONTENT, =CONTENT,\n"
           "                            NAME=CONTENT (NAME kept), @FILE, NAME@FILE\n"
           "      --json DATA           as --data-binary, joined to the piece before it\n"
           "                            without '&', with the lines Content-Type and\n"
           "                            Accept: application/json (unless -H gives them)\n"
           "  -G, --get                 put the -d data into the URL's query and send a GET\n"
           "                            (a HEAD with -I)\n"
           "  -T, --upload-file FILE    send FILE with PUT (one -T per URL, in order; - is\n"
           "                            standard input); a URL ending in / gets the file's\n"
           "                            name; the file is read into memory (4 GiB at most)\n"
           "  -F, --form NAME=VALUE     post a multipart form part; NAME=@FILE streams FILE\n"
           "  -X, --request METHOD      use METHOD (PUT, DELETE, PATCH, ...)\n"
           "  -r, --range RANGE         ask for the bytes RANGE (\"0-99\", \"100-\", \"0-1,5-9\"):\n"
           "                            Range: bytes=RANGE (a -H line of that name wins)\n"
           "  -I, --head                send HEAD and print the head of every answer\n"
           "  -i, --include             print the head of every answer (redirects followed\n"
           "                            included) as it arrives, then the body\n"
           "  -D, --dump-header FILE    write the heads to FILE (- is standard output),\n"
           "                            those of every URL in turn; for a download into a\n"
           "                            file (-o, -O of a GET) the final answer's head\n"
           "  -L, --location            follow redirects (without it a 3xx answer is the\n"
           "                            result)\n"
           "      --max-redirs NUMBER   with -L, fail with exit code 47 at the redirect\n"
           "                            after NUMBER of them (default 50; -1 as many as\n"
           "                            the library allows, 1000)\n"
           "  -u, --user USER:PASSWORD  credentials for the server, sent with the first\n"
           "                            request as Basic unless a method below says\n"
           "                            otherwise; never printed, and sent only to the\n"
           "                            URL's host (not to the hosts -L leads to)\n"
           "      --basic, --digest, --ntlm, --negotiate   the method of -u (several add\n"
           "                            up: the server's challenge then picks one)\n"
           "      --anyauth             ask without credentials first and answer the\n"
           "                            server's challenge with the strongest method\n"
           "      --location-trusted    -L, and -u's credentials (and -H Authorization or\n"
           "                            Cookie lines) go to every host it leads to\n"
           "  -x, --proxy URL           use a proxy: http://HOST:PORT (also without a\n"
           "                            scheme), socks5://HOST:PORT, socks5h://HOST:PORT\n"
           "                            (names resolved by the proxy); USER:PASSWORD@\n"
           "                            before HOST gives it credentials. A password in\n"
           "                            -x or in a URL is never printed: messages show\n"
           "                            USER@HOST\n"
           "  -U, --proxy-user USER:PASSWORD   credentials for the proxy\n"
           "      --cache DIR           downloads into files (-o, -O) of GET requests go\n"
           "                            through the library's cache in DIR: a fresh copy\n"
           "                            is served without any request (DIR is made when\n"
           "                            missing); these downloads follow redirects as the\n"
           "                            library does by default (at most 30), with or\n"
           "                            without -L; with -u or -k they skip the cache\n"
           "      --connect-timeout SECONDS    limit for connecting (default 15)\n"
           "  -m, --max-time SECONDS    limit for each whole transfer\n"
           "      --cacert FILE         trust the certificates of the PEM FILE instead of\n"
           "                            the system's\n"
           "  -k, --insecure            accept any certificate for any name: UNSAFE, anyone\n"
           "                            on the path can read and change the transfer\n"
           "      --compressed          ask for a compressed answer and write it decoded\n"
           "  -C, --continue-at -       with -o or -O: complete an existing file from its\n"
           "                            length, when the version it holds is known (an\n"
           "                            If-Range line of -H, or a cut attempt of --retry);\n"
           "                            otherwise the whole file is fetched again\n"
           "      --retry NUMBER        try again up to NUMBER times after a time-out, a\n"
           "                            failed name look-up or an answer 408, 429, 500,\n"
           "                            502, 503 or 504 (waiting 1 s, doubling, or as\n"
           "                            Retry-After says); such an answer is held back\n"
           "                            (past 1 MiB in a file of the tool's own) and\n"
           "                            written only when no attempt follows it\n"
           "      --retry-connrefused   also after a refused connection\n"
           "  -b, --cookie DATA|FILE    send the cookies \"name=value; ...\", or turn the cookie\n"
           "                            engine on with the cookies of FILE (never written;\n"
           "                            without -c the tool works on a copy of it that only\n"
           "                            its owner can read, removed at the end)\n"
           "  -c, --cookie-jar FILE     turn the cookie engine on and write every cookie to\n"
           "                            FILE at the end\n"
           "      --http1.1             use HTTP/1.1 only\n"
           "      --http2               use HTTP/2 where TLS offers it (the default; http://\n"
           "                            URLs stay HTTP/1.1)\n"
           "  -w, --write-out FORMAT    after each transfer write FORMAT to standard output\n"
           "                            (@FILE reads it from FILE), with %% and \\n \\r \\t\n"
           "                            and curl's variables: %{http_code} (or\n"
           "                            %{response_code}), %{exitcode}, %{errormsg},\n"
           "                            %{url}, %{url_effective}, %{method}, %{scheme},\n"
           "                            %{http_version}, %{content_type}, %{num_headers},\n"
           "                            %{num_redirects}, %{redirect_url}, %{num_connects},\n"
           "                            %{remote_ip}, %{remote_port}, %{local_ip},\n"
           "                            %{local_port}, %{size_download} (body bytes\n"
           "                            received), %{size_upload}, %{size_header},\n"
           "                            %{speed_download}, %{speed_upload} (bytes per\n"
           "                            second), and in seconds %{time_namelookup},\n"
           "                            %{time_connect}, %{time_appconnect} (TLS),\n"
           "                            %{time_pretransfer}, %{time_starttransfer} (first\n"
           "                            byte), %{time_redirect}, %{time_total}; a download\n"
           "                            answered by --cache made no transfer: its times are\n"
           "                            0, %{size_download} the bytes copied\n"
           "  -f, --fail                fail with exit code 22 on an HTTP status >= 400,\n"
           "                            writing no body (the head still, with -i or -I):\n"
           "                            an -o or -O file is left as it was, or not made\n"
           "                            (a download goes into a new file beside it,\n"
           "                            .zophttp-*.part, until its status is known)\n"
           "      --fail-with-body      exit code 22 on an HTTP status >= 400, the answer\n"
           "                            written as without it\n"
           "  -#, --progress-bar        the progress bar (the tool's only meter, drawn when\n"
           "                            standard error is a terminal and the body goes\n"
           "                            elsewhere)\n"
           "  -s, --silent              no progress bar, no error messages\n"
           "  -S, --show-error          error messages even with -s\n"
           "  -v, --verbose             the transfer on standard error, as curl writes it:\n"
           "                            libcurl's text after \"* \", each request's lines as\n"
           "                            they went out after \"> \", each answer's lines after\n"
           "                            \"< \" (every redirect's too), and the tool's own\n"
           "                            notes (\"* \"); no body bytes\n"
           "      --trace-ascii FILE    curl's ASCII trace of every transfer into FILE (-\n"
           "                            is standard output), bodies included; it takes the\n"
           "                            place of -v's\n"
           "  -Z, --parallel            run the URLs' transfers side by side: up to\n"
           "                            --parallel-max of them at once, started in\n"
           "                            command-line order; the answers are written in that\n"
           "                            order, each once it is complete (no progress bar)\n"
           "      --parallel-max NUMBER at most NUMBER requests and NUMBER downloads at\n"
           "                            once with -Z (default 50; 1 to 300)\n"
           "  -V, --version             print the library's version\n"
           "  -h, --help                print this text\n"
           "\n"
           "Short options may be grouped (-sSf) and take their value attached or as the\n"
           "next argument (-XPUT, -X PUT); long options take it as the next argument.\n"
           "\n"
           "URL patterns, as curl's: {a,b,c} stands for each of a, b and c in turn, [1-10],\n"
           "[001-100] and [a-z] for each number or letter of the range ([1-10:2]: every\n"
           "second); a URL with patterns is transferred once for each combination, the\n"
           "last pattern counting fastest, each with the URL's -o (#N: the N-th pattern's\n"
           "value) or -O. A backslash keeps { } [ ] as they are; [] and an IPv6 address\n"
           "in brackets are no pattern. A malformed pattern ends the run with exit code 3.\n"
           "\n"
           "The heads of -i, -I and -D are written as they arrive, as the servers sent\n"
           "them. With -Z and for the -D of a download into a file the final answer's head\n"
           "is shown, its status line rebuilt from the status code (HTTP/1.1 CODE REASON),\n"
           "without its cookie lines. -v and --trace-ascii show the values of credentials\n"
           "(Authorization, Proxy-Authorization, Cookie, Set-Cookie, a URL's password)\n"
           "as [redacted]. A progress bar is drawn on standard error when it is a terminal\n"
           "and the body does not go to that terminal itself (-s: none).\n"
           "\n"
           "Exit codes follow curl's: 0 success, 2 unusable command line or a request\n"
           "the library refused, 3 malformed URL or URL pattern, 22 HTTP status >= 400\n"
           "with --fail, 23 output not written (also to a pipe whose reader has gone),\n"
           "26 input file not read, otherwise libcurl's error number\n"
           "(6 name not resolved, 7 connection refused, 18 transfer cut short, 28 timed\n"
           "out, 35 TLS handshake failed, 47 too many redirects, 60 certificate refused,\n"
           "...). With several URLs the exit code is that of the last one; with -Z that\n"
           "of the last one that failed.\n";
}

}  // namespace cli
