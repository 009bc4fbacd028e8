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
    enum Kind { Text, TextFile, BinaryFile } kind;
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
    std::vector<std::string> headers;
    std::vector<DataPiece> data;
    std::vector<FormPart> form;
    std::string method;  // -X; empty: chosen by the other options
    std::string proxy;   // -x as given
    std::string proxyUser;
    std::string cacheDirectory;
    std::string caBundle;
    std::uint32_t connectMs = 0;
    std::uint32_t totalMs = 0;
    bool include = false;
    bool head = false;
    bool verbose = false;
    bool silent = false;
    bool showError = false;
    bool fail = false;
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
