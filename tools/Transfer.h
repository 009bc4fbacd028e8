// Carrying out a parsed command line: the process-wide settings, then one
// transfer per URL, its output and its exit code (curl's numbering).
#pragma once

#include "Options.h"

namespace cli {

enum ExitCode {
    ExitOk = 0,
    ExitInit = 2,          // unusable command line, or the library refused
    ExitHttpError = 22,    // --fail and a status >= 400
    ExitWriteError = 23,   // the output could not be written
    ExitReadError = 26,    // an input file could not be read
    ExitTooManyRedirects = 47,  // -L --max-redirs 0 and a redirect met (libcurl's own 47 otherwise)
};

// Applies the proxy and cache (process-wide) and makes the options of every
// transfer (time limits, redirects, trust, credentials, HTTP version); on
// failure prints the reason and returns its exit code, otherwise ExitOk.
int ApplySettings(const Options& options);
// Deletes what ApplySettings made and closes the -D file.
void EndSettings();

// Transfers options.urls[index] and writes its output; returns its exit code.
int RunTransfer(const Options& options, std::size_t index);

// -Z: runs the URLs' transfers side by side (asynchronous requests, forms
// and downloads), all started at once and run by the library at most
// options.parallelMax of each kind at a time, started in
// command-line order; each answer is written, in command-line order, once
// its completion has arrived in the message loop and those before it are
// written. Returns the exit code of the last one (in that order) that failed.
int RunParallel(const Options& options);

}  // namespace cli
