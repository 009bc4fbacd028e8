// -w/--write-out: after each transfer, its format with curl's variables
// replaced, on standard output. The figures of the transfer come from the
// library (zopGetHttpInfo), the rest from the response and the command line.
#pragma once

#include <string>

#include "Options.h"
#include "zophttp.h"

namespace cli {

// What -w needs of one transfer beyond its response.
struct WriteOutJob {
    std::string requested;  // the URL as given (%{url})
    std::string url;        // as asked for, the -G query added
    std::string method;
};

// Takes the format once (-w @FILE reads it from FILE; one that cannot be
// read writes nothing, as in curl).
void StartWriteOut(const Options& options);
// Writes the format for the finished transfer; an unknown variable is named
// on standard error and left out.
void WriteOut(const Options& options, const WriteOutJob& job, ResponseHandle response, int code);

}  // namespace cli
