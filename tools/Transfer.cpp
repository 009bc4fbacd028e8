#include "Transfer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Download.h"
#include "Files.h"
#include "zophttp.h"

namespace cli {

namespace {

// Error messages are silenced by -s unless -S asks for them.
void Error(const Options& options, const std::string& text) {
    if (options.silent && !options.showError) return;
    std::fprintf(stderr, "zophttp: %s\n", text.c_str());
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

std::string HeaderText(const Options& options) {
    std::string text;
    for (const std::string& line : options.headers) text += line + "\r\n";
    return text;
}

int BuildBodyOnce(const Options& options, std::string& body) {
    body.clear();
    for (std::size_t i = 0; i < options.data.size(); ++i) {
        const DataPiece& piece = options.data[i];
        if (i > 0) body += '&';
        if (piece.kind == DataPiece::Text) {
            body += piece.value;
            continue;
        }
        std::string contents;
        if (!ReadFile(piece.value, contents)) {
            Error(options, "(26) cannot read " + (piece.value == "-" ? std::string("standard input") : piece.value));
            return ExitReadError;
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

void VerboseResponse(const Options& options, ResponseHandle response) {
    if (!options.verbose || zopGetHttpCode(response) == 0) return;
    Verbose(options, '<', StatusLine(zopGetHttpCode(response)));
    uint32_t count = zopGetHttpHeaderCount(response);
    for (uint32_t i = 0; i < count; ++i)
        if (const char* line = zopGetHttpHeaderLine(response, i)) Verbose(options, '<', line);
}

}  // namespace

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
            Error(options, "proxy " + proxy + ": only http://, socks5:// and socks5h:// proxies are supported");
            return ExitInit;
        }
        std::size_t scheme = proxy.find("://");
        if (proxy.size() == (scheme == std::string::npos ? 0 : scheme + 3)) {
            Error(options, "proxy " + proxy + ": names no host");
            return ExitInit;
        }
        if (address.size() >= sizeof settings.proxy) {
            Error(options, "proxy " + proxy + ": longer than 511 bytes");
            return ExitInit;
        }
        std::memcpy(settings.proxy, address.data(), address.size());
        std::memcpy(settings.proxyUserPassword, options.proxyUser.data(), options.proxyUser.size());
        zopHttpSetProxy(&settings);
        Verbose(options, '*',
                std::string("proxy: ") + (settings.proxyType == ProxyTypeHttp ? "HTTP " : "SOCKS5 ") + address);
    } else if (!options.proxyUser.empty()) {
        Error(options, "-U gives proxy credentials: it needs -x");
        return ExitInit;
    }
    if (options.connectMs != 0 || options.totalMs != 0) zopHttpSetTimeouts(options.connectMs, options.totalMs, 0);
    if (!options.caBundle.empty() && zopHttpSetCaBundle(options.caBundle.c_str()) != 1) {
        Error(options, "out of memory");
        return ExitInit;
    }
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
    std::string url;
    Output output;
    std::string method;
    std::string headers;
    std::string body;
    bool download = false;
    // The body went to the output as it arrived (StreamOutput).
    bool streamed = false;
    std::FILE* streamFile = nullptr;
    bool streamFailed = false;
    ResponseHandle response = nullptr;
    std::vector<Job*>* delivered = nullptr;  // -Z: where the completion puts the job
};

// Everything but the transfer: the output's name, the body, the method; the
// request lines for -v. Returns the exit code of a failure, or ExitOk.
int Prepare(const Options& options, std::size_t index, Job& job) {
    job.url = options.urls[index];
    job.output = index < options.outputs.size() ? options.outputs[index] : Output{Output::Stdout, std::string()};
    if (job.output.kind == Output::RemoteName) {
        job.output.path = RemoteName(job.url);
        if (job.output.path.empty()) {
            Error(options, "(23) -O: " + job.url + " names no file to write");
            return ExitWriteError;
        }
        if (IsDeviceName(job.output.path)) {
            Error(options, "(23) -O: " + job.url + " names a device (" + job.output.path + "), not a file: use -o");
            return ExitWriteError;
        }
    }
    job.headers = HeaderText(options);
    job.download = job.output.kind != Output::Stdout && options.data.empty() && options.form.empty() &&
                   !options.include && !options.head && (options.method.empty() || options.method == "GET");
    if (!options.data.empty()) {
        int code = BuildBody(options, job.body);
        if (code != ExitOk) return code;
    }
    for (const FormPart& part : options.form) {
        if (part.isFile && !IsReadableFile(part.value)) {
            Error(options, "(26) cannot read " + part.value);
            return ExitReadError;
        }
    }
    job.method = !options.method.empty() ? options.method
                 : options.head           ? "HEAD"
                 : !options.form.empty() || !options.data.empty() ? "POST"
                                                                    : "GET";
    Verbose(options, '>', job.method + " " + job.url);
    for (const std::string& line : options.headers) Verbose(options, '>', line);
    if (!options.data.empty()) Verbose(options, '>', "(a body of " + std::to_string(job.body.size()) + " bytes)");
    if (!options.form.empty())
        Verbose(options, '>', "(a multipart form of " + std::to_string(options.form.size()) + " parts)");
    return ExitOk;
}

const char* HeadersOrNull(const Job& job) { return job.headers.empty() ? nullptr : job.headers.c_str(); }
const void* BodyOrNull(const Options& options, const Job& job) {
    return options.data.empty() ? nullptr : job.body.data();
}

// The answer: -v lines, --fail, the error's message and number, the output.
// Frees the response; returns the exit code.
int Finish(const Options& options, Job& job) {
    ResponseHandle response = job.response;
    job.response = nullptr;
    if (response == nullptr) {
        if (job.streamFile != nullptr && job.streamFile != stdout) std::fclose(job.streamFile);
        job.streamFile = nullptr;
        Error(options, "the library refused the request for " + job.url);
        return ExitInit;
    }
    const Output& output = job.output;
    const bool download = job.download;
    int code = ExitOk;
    int error = zopGetHttpError(response);
    int status = zopGetHttpCode(response);
    if (const char* finalUrl = zopGetHttpUrl(response))
        if (status != 0 && job.url != finalUrl) Verbose(options, '*', std::string("redirected to ") + finalUrl);
    bool fromCache = download && !options.cacheDirectory.empty() && error == 0 && status == 304;
    if (fromCache && zopGetHttpHeaderCount(response) == 0) {
        Verbose(options, '*', "answered from the cache: no request was sent");
    } else {
        VerboseResponse(options, response);
        if (fromCache) Verbose(options, '*', "the server confirmed the cached copy: served from the cache");
    }

    if (error == 0 && options.fail && status >= 400) {
        Error(options, "(22) The requested URL returned error: " + std::to_string(status));
        if (download) RemoveFile(output.path);
        zopFreeHttp(response);
        return ExitHttpError;
    }
    if (error != 0) {
        const char* reason = zopGetHttpErrorText(response);
        if (error > 0 && error < 256) {
            Error(options, "(" + std::to_string(error) + ") " + (reason != nullptr ? reason : ""));
            code = error;
        } else {
            Error(options, "the transfer of " + job.url + " did not complete");
            code = ExitInit;
        }
    }

    // What arrived is written also when the transfer failed midway (as it
    // is while streaming).
    if (download) {
        if (error == 0) Verbose(options, '*', std::to_string(FileSize(output.path)) + " bytes in " + output.path);
    } else if (job.streamed) {
        // The body is out already; an answer without one still makes its file.
        std::FILE* file = job.streamFile;
        bool written = !job.streamFailed;
        if (file == nullptr && (error == 0 || status != 0) && output.kind != Output::Stdout) {
            file = OpenFile(output.path, "wb");
            written = file != nullptr;
        }
        if (file != nullptr && file != stdout && std::fclose(file) != 0) written = false;
        job.streamFile = nullptr;
        if (!written) {
            // The library's error 23 said it already, unless the close failed.
            if (code != ExitWriteError)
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
        if (written && !options.head) {
            if (const char* bytes = zopGetHttpBody(response)) written = WriteAll(file, bytes, zopGetHttpBodyLen(response));
        }
        if (file != nullptr && !toStdout && std::fclose(file) != 0) written = false;
        if (toStdout && std::fflush(stdout) != 0) written = false;
        if (!written) {
            Error(options, "(23) cannot write " + (toStdout ? std::string("to standard output") : output.path));
            if (code == ExitOk) code = ExitWriteError;
        }
    }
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

// The body function of a streamed transfer: each piece goes to the output
// as it arrives (opened at the first one), flushed at once, so a reader sees
// the bytes as they come and a reader that goes away ends the transfer
// (SIGPIPE on POSIX; elsewhere the failed write ends it with error 23).
uint32_t ZOPHTTP_CALL StreamPiece(void* userData, const char* data, uint32_t length) {
    Job* job = static_cast<Job*>(userData);
    if (job->streamFile == nullptr) {
        job->streamFile = job->output.kind == Output::Stdout ? stdout : OpenFile(job->output.path, "wb");
        if (job->streamFile == nullptr) {
            job->streamFailed = true;
            return 0;
        }
    }
    if (!WriteAll(job->streamFile, data, length) || std::fflush(job->streamFile) != 0) {
        job->streamFailed = true;
        return 0;
    }
    return length;
}

// Whether the body can go out as it arrives: not when the head must come
// first (-i, -I) or the status decides whether it is written at all (--fail).
bool StreamsOutput(const Options& options) { return !options.include && !options.head && !options.fail; }

// An options object whose body function writes the job's output; null when
// the transfer keeps its body.
OptionsHandle StreamOutput(const Options& options, Job& job) {
    if (!StreamsOutput(options)) return nullptr;
    OptionsHandle handle = zopCreateOptions();
    if (handle == nullptr) return nullptr;
    if (zopOptionsSetFunction(handle, ZOPOPT_BODY_FUNCTION, reinterpret_cast<ZopFunction>(&StreamPiece), &job) != 1) {
        zopDeleteOptions(handle);
        return nullptr;
    }
    job.streamed = true;
    return handle;
}

void ZOPHTTP_CALL Delivered(ResponseHandle response, void* userData) {
    Job* job = static_cast<Job*>(userData);
    job->response = response;
    job->delivered->push_back(job);
}

}  // namespace

int RunTransfer(const Options& options, std::size_t index) {
    Job job;
    int code = Prepare(options, index, job);
    if (code != ExitOk) return code;
    if (!options.form.empty()) {
        FormHandle form = MakeForm(options);
        OptionsHandle stream = StreamOutput(options, job);
        job.response = zopSyncPostFormWith(stream, job.url.c_str(), HeadersOrNull(job), form);
        zopDeleteOptions(stream);
        zopDeleteForm(form);
    } else if (job.download) {
        job.response = Download(job.url, job.headers, job.output.path, StderrIsTerminal() && !options.silent);
    } else {
        OptionsHandle stream = StreamOutput(options, job);
        job.response = zopSyncRequestWith(stream, job.method.c_str(), job.url.c_str(), HeadersOrNull(job),
                                          BodyOrNull(options, job), static_cast<uint32_t>(job.body.size()));
        zopDeleteOptions(stream);
    }
    return Finish(options, job);
}

int RunParallel(const Options& options) {
    std::vector<Job> jobs(options.urls.size());
    std::vector<Job*> delivered;
    std::size_t running = 0;
    int code = ExitOk;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        int prepared = Prepare(options, i, job);
        if (prepared != ExitOk) {
            code = prepared;
            continue;
        }
        job.delivered = &delivered;
        std::uint32_t id;
        if (!options.form.empty()) {
            // The library deletes the form with its request.
            id = zopAsyncPostForm(job.url.c_str(), HeadersOrNull(job), MakeForm(options), &Delivered, &job, 1);
        } else if (job.download) {
            id = zopAsyncDownload(job.url.c_str(), HeadersOrNull(job), job.output.path.c_str(), &Delivered, &job);
        } else {
            id = zopAsyncRequest(job.method.c_str(), job.url.c_str(), HeadersOrNull(job), BodyOrNull(options, job),
                                 static_cast<uint32_t>(job.body.size()), &Delivered, &job);
        }
        if (id == 0) {
            Error(options, "the library refused the request for " + job.url);
            code = ExitInit;
            continue;
        }
        ++running;
    }
    // The completions arrive inside the message loop, each written out as
    // it comes.
    while (running > 0) {
        PumpMessages(1000);
        for (Job* job : delivered) {
            Verbose(options, '*', "completion for " + job->url + " delivered in the message loop");
            int result = Finish(options, *job);
            if (result != ExitOk) code = result;
            --running;
        }
        delivered.clear();
    }
    return code;
}

}  // namespace cli
