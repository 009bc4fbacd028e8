/*
 * Expands the -w format for one finished transfer and prints the result on standard output.
 * StartWriteOut must run first: it fills the format string that every later WriteOut call reads
 * and none changes. WriteOut walks that string once, copying plain characters and handing each
 * %{name} to Value, which looks in three tables of library figures before trying the names that
 * need their own handling. Without -w both entry points return at once.
 */
#include "WriteOut.h"

#include <cstdint>
#include <cstdio>

#include "Files.h"

namespace cli {

namespace {

// Shared by all transfers and left alone after StartWriteOut; while it is empty, WriteOut has
// nothing to print.
std::string gFormat;  // -w, read from its file when it names one

// A figure the library does not supply comes back as 0, so callers cannot tell it from a real
// zero.
std::int64_t Number(ResponseHandle response, int32_t info) {
    ZopInfoValue value{0, nullptr};
    return zopGetHttpInfo(response, info, &value) == 1 ? value.number : 0;
}

// The null check matters because building a std::string from a null pointer is undefined; a
// missing text becomes an empty string.
std::string Text(ResponseHandle response, int32_t info) {
    ZopInfoValue value{0, nullptr};
    return zopGetHttpInfo(response, info, &value) == 1 && value.text != nullptr ? value.text : "";
}

// Microseconds as curl writes seconds: whole seconds, a point, six digits.
std::string Seconds(std::int64_t microseconds) {
    // Large enough for any 64-bit count: at most 13 digits of seconds, the point, six digits and
    // the terminator. 1234567 gives "1.234567", and 50 gives "0.000050" because %06 keeps the
    // leading zeros.
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(microseconds / 1000000),
                  static_cast<long long>(microseconds % 1000000));
    return text;
}

// The HTTP version as curl writes it: "1", "1.1", "2", "3"; "0" for none.
std::string Version(std::int64_t version) {
    switch (version) {
        case 10: return "1";
        case 11: return "1.1";
        case 20: return "2";
        case 30: return "3";
        default: return "0";
    }
}

// Pairs a variable's name, matched exactly and case-sensitively, with the code to ask the library
// for. The number and text tables use it too; the table an entry sits in decides how its value is
// formatted.
struct TimeVariable {
    const char* name;
    int32_t info;
};
const TimeVariable kTimes[] = {
    {"time_namelookup", ZOPINFO_NAMELOOKUP_TIME_US},   {"time_connect", ZOPINFO_CONNECT_TIME_US},
    {"time_appconnect", ZOPINFO_TLS_TIME_US},          {"time_pretransfer", ZOPINFO_PRETRANSFER_TIME_US},
    {"time_starttransfer", ZOPINFO_FIRST_BYTE_TIME_US}, {"time_redirect", ZOPINFO_REDIRECT_TIME_US},
    {"time_total", ZOPINFO_TOTAL_TIME_US},
};
// Variables that are one number of the library's, written as it is.
// (No %{size_request}: curl's counts a small -d body sent with the request's
// head, the library counts header bytes alone.)
const TimeVariable kNumbers[] = {
    {"size_download", ZOPINFO_BODY_BYTES_RECEIVED}, {"size_upload", ZOPINFO_BODY_BYTES_SENT},
    {"size_header", ZOPINFO_HEADER_BYTES_RECEIVED},
    {"speed_download", ZOPINFO_DOWNLOAD_SPEED},     {"speed_upload", ZOPINFO_UPLOAD_SPEED},
    {"num_redirects", ZOPINFO_REDIRECT_COUNT},      {"num_connects", ZOPINFO_CONNECTIONS_MADE},
    {"remote_port", ZOPINFO_REMOTE_PORT},           {"local_port", ZOPINFO_LOCAL_PORT},
};
const TimeVariable kTexts[] = {
    {"remote_ip", ZOPINFO_REMOTE_ADDRESS},
    {"local_ip", ZOPINFO_LOCAL_ADDRESS},
    {"redirect_url", ZOPINFO_REDIRECT_URL},
};

// The value of one -w variable; false for a name it does not know.
bool Value(const std::string& name, const WriteOutJob& job, ResponseHandle response, int code, std::string& value) {
    for (const TimeVariable& time : kTimes) {
        if (name != time.name) continue;
        value = Seconds(Number(response, time.info));
        return true;
    }
    for (const TimeVariable& number : kNumbers) {
        if (name != number.name) continue;
        value = std::to_string(Number(response, number.info));
        return true;
    }
    for (const TimeVariable& text : kTexts) {
        if (name != text.name) continue;
        value = Text(response, text.info);
        return true;
    }
    const int status = zopGetHttpCode(response);
    if (name == "http_code" || name == "response_code") {
        char text[16];
        // At least three digits, so a transfer with no status prints "000".
        std::snprintf(text, sizeof text, "%03d", status);
        value = text;
    } else if (name == "http_version") {
        value = Version(Number(response, ZOPINFO_HTTP_VERSION));
    } else if (name == "scheme") {
        // libcurl 7.88 names it in capitals, and curl's tool writes that.
        value = Text(response, ZOPINFO_SCHEME);
        // Only ASCII letters are changed, whatever the locale: "https" becomes "HTTPS".
        for (char& c : value)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    } else if (name == "url_effective") {
        const char* finalUrl = zopGetHttpUrl(response);
        // When the response has no URL of its own, the one asked for stands in, with any -G query.
        value = finalUrl != nullptr && *finalUrl != '\0' ? finalUrl : job.url;
    } else if (name == "url") {
        value = job.requested;
    } else if (name == "exitcode") {
        value = std::to_string(code);
    } else if (name == "num_headers") {
        // With no status the count is given as 0 without asking the library.
        value = std::to_string(status != 0 ? zopGetHttpHeaderCount(response) : 0);
    } else if (name == "content_type") {
        const char* type = zopGetHttpHeader(response, "Content-Type");
        value = type != nullptr ? type : "";
    } else if (name == "method") {
        value = job.method;
    } else if (name == "errormsg") {
        const char* text = zopGetHttpErrorText(response);
        value = text != nullptr ? text : "";
    } else {
        return false;
    }
    return true;
}

}  // namespace

void StartWriteOut(const Options& options) {
    if (!options.hasWriteOut) return;
    gFormat = options.writeOut;
    // substr makes a separate copy of the path, so the same string can serve as the file name and
    // as the destination.
    if (!gFormat.empty() && gFormat[0] == '@' && !ReadFile(gFormat.substr(1), gFormat)) gFormat.clear();
}

// The format with %{name} replaced, %% as '%', and \n, \r, \t as those
// characters.
void WriteOut(const Options& options, const WriteOutJob& job, ResponseHandle response, int code) {
    if (!options.hasWriteOut) return;
    const std::string& format = gFormat;
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                text += '%';
                ++i;
                continue;
            }
            // Starting at i + 2 is valid even when '%' is the second-last character, since find
            // accepts a position equal to the size and reports nothing found. An unclosed "%{"
            // falls through and is copied as plain text.
            std::size_t close = format.find('}', i + 2);
            if (format[i + 1] == '{' && close != std::string::npos) {
                // For "%{http_code}" at i = 0, close is 11 and the name is the 9 characters from
                // index 2.
                std::string name = format.substr(i + 2, close - i - 2);
                std::string value;
                // The value goes to the output, not back into the format, so a '%' or backslash
                // inside it is not expanded again.
                if (Value(name, job, response, code, value))
                    text += value;
                else
                    std::fprintf(stderr, "zophttp: unknown --write-out variable: '%s'\n", name.c_str());
                // Lands on the brace; the loop's own ++i then steps past it.
                i = close;
                continue;
            }
        } else if (c == '\\' && i + 1 < format.size()) {
            char next = format[i + 1];
            if (next == 'n' || next == 'r' || next == 't') {
                text += next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
                ++i;
                continue;
            }
        }
        // Reached by ordinary characters, by a '%' or backslash at the very end, and by sequences
        // not recognised above, which keep their first character.
        text += c;
    }
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    // Runs even when the text is empty, so whatever standard output already held is pushed out
    // too.
    std::fflush(stdout);
}

}  // namespace cli
