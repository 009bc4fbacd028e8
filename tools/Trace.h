// -v and --trace-ascii: the library's trace of each transfer (its debug
// function, ZOPOPT_DEBUG_FUNCTION) written as curl's tool writes it. -v puts
// libcurl's text ("* "), the request lines that really went out ("> ") and
// the answers' header lines ("< ") on standard error; --trace-ascii FILE
// ("-": standard output) writes curl's ASCII trace, body bytes included
// ("== Info:", "=> Send header, N bytes (0xN)", then the bytes 64 to a line
// with CR LF ending a line, and "<= Recv header", "<= Recv data", "=> Send
// data"). Credentials show as the library's mark, as the tool never prints
// a password.
//
// The library calls the function on the thread the transfer reports on: the
// caller's for the tool's synchronous calls, the message loop's for its
// asynchronous ones; the tool runs one thread, so the writer needs no lock.
#pragma once

#include <cstdio>
#include <string>

#include "zophttp.h"

namespace cli {

// Opens the --trace-ascii file (created or emptied; "-" is standard output)
// or makes -v's trace on standard error: false when the file cannot be
// opened (nothing is traced then). Neither: nothing is traced.
bool StartTrace(bool verbose, const std::string& asciiFile);
// Sets the trace on a transfer's options (nothing when none was started);
// false when the library refused it.
bool TraceTransfer(OptionsHandle options);
// Flushes and closes the file.
void EndTrace();

}  // namespace cli
