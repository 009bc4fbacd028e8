// A download into a file through zopAsyncDownload, waited for in the
// host's message loop (the completion is delivered there), with a progress
// bar on standard error drawn from the file's growing size.
#pragma once

#include <string>

#include "zophttp.h"

namespace cli {

// Runs the completions that arrive within ms milliseconds: they are
// delivered inside the start-up thread's message retrieval.
void PumpMessages(unsigned ms);

// The finished download's response (made with settings, which may be null) (the caller frees it), or null when the
// library refused to start it. With showProgress, settings (then the
// caller's own object for this download) get the library's progress
// function, which draws a bar on standard error.
// A progress bar on standard error for a transfer made with options (the
// caller's own object): the library's progress function draws it, on the
// thread the transfer reports on. Null when it cannot be set; EndMeter ends
// the bar's line and frees it (null: nothing).
struct Meter;
Meter* AttachMeter(OptionsHandle options);
void EndMeter(Meter* meter);

ResponseHandle Download(OptionsHandle settings, const std::string& url, const std::string& headers, const std::string& path,
                        bool showProgress);

}  // namespace cli
