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
};

// Applies the proxy, time limits, CA bundle and cache; on failure prints
// the reason and returns its exit code, otherwise ExitOk.
int ApplySettings(const Options& options);

// Transfers options.urls[index] and writes its output; returns its exit code.
int RunTransfer(const Options& options, std::size_t index);

// -Z: starts every URL's transfer at once (asynchronous requests, forms and
// downloads) and writes each answer as its completion arrives in the message
// loop; returns the exit code of the last one that failed.
int RunParallel(const Options& options);

}  // namespace cli
