/*
 * Runs a file download to its end on the calling thread and draws its progress on standard error.
 * Download gives the library the address of a Finished record and then pumps messages until
 * DownloadDone has filled it, so an asynchronous call looks synchronous to its caller. ShowMeter
 * passes the library's byte counts to a ProgressBar, which Download keeps on its stack and
 * AttachMeter keeps on the heap for a transfer the caller starts itself.
 */
#include "Download.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "Files.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

struct Finished {
    ResponseHandle response = nullptr;
    // Kept apart from response, so the waiting loop ends even when the completion brings a null
    // response.
    bool done = false;
};

void ZOPHTTP_CALL DownloadDone(ResponseHandle response, void* userData) {
    Finished* finished = static_cast<Finished*>(userData);
    finished->response = response;
    finished->done = true;
}

std::string Bytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Stops at TiB, the last unit, so the index stays inside the table. 1536 is divided once and
    // prints as 1.5 KiB.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string Duration(double seconds) {
    // Rounds to the nearest second: 3725.4 becomes 3725 and prints as 1:02:05.
    long total = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

// One line, rewritten in place: bytes so far, the rate, and with a known
// length the percentage and the time left.
class ProgressBar {
public:
    ProgressBar() : start(Clock::now()) {}

    void Show(std::int64_t size, std::uint64_t total) {
        if (size < 0) size = 0;
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double rate = seconds > 0 ? static_cast<double>(size) / seconds : 0;
        std::string line = "  " + Bytes(static_cast<double>(size));
        if (total > 0) {
            double fraction = static_cast<double>(size) / static_cast<double>(total);
            // Holds a body longer than announced at 100 %; otherwise 20 - filled would go negative
            // and turn into a huge string length. 512 of 2048 bytes give 0.25, so 5 of the 20
            // cells are filled.
            if (fraction > 1) fraction = 1;
            char percent[16];
            std::snprintf(percent, sizeof percent, "%3.0f%% ", fraction * 100);
            int filled = static_cast<int>(fraction * 20);
            line = std::string("  ") + percent + "[" + std::string(static_cast<std::size_t>(filled), '#') +
                   std::string(static_cast<std::size_t>(20 - filled), ' ') + "] " + Bytes(static_cast<double>(size)) +
                   " of " + Bytes(static_cast<double>(total));
        }
        line += "  " + Bytes(rate) + "/s";
        // The rate is a divisor and the difference is unsigned, so both conditions must hold
        // before the time left is computed.
        if (total > 0 && rate > 0 && static_cast<std::uint64_t>(size) < total)
            line += "  " + Duration(static_cast<double>(total - static_cast<std::uint64_t>(size)) / rate) + " left";
        // Pad over the remains of a longer previous line.
        std::size_t width = line.size();
        if (line.size() < shown) line.append(shown - line.size(), ' ');
        // Stores the width without the padding, so a shorter line is padded only once.
        shown = width;
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
    }

    void End() { std::fprintf(stderr, "\n"); }

private:
    Clock::time_point start;
    std::size_t shown = 0;
};

}  // namespace

// The library's progress function of a download with a bar: runs in the
// start-up thread's message retrieval (PumpMessages), at most every 100 ms
// and once at the end.
int32_t ZOPHTTP_CALL ShowMeter(void* userData, int64_t downNow, int64_t downTotal, int64_t, int64_t) {
    static_cast<ProgressBar*>(userData)->Show(downNow, downTotal > 0 ? static_cast<std::uint64_t>(downTotal) : 0);
    return 0;
}

struct Meter {
    ProgressBar bar;
};

Meter* AttachMeter(OptionsHandle options) {
    // The options receive the address of the bar inside this object, so it must stay alive until
    // the transfer has stopped reporting; only then may EndMeter free it.
    Meter* meter = new (std::nothrow) Meter;
    if (meter == nullptr) return nullptr;
    if (zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION, reinterpret_cast<ZopFunction>(&ShowMeter),
                              &meter->bar) != 1) {
        delete meter;
        return nullptr;
    }
    return meter;
}

void EndMeter(Meter* meter) {
    if (meter == nullptr) return;
    meter->bar.End();
    delete meter;
}

void PumpMessages(unsigned ms) {
#if defined(_WIN32)
    // With no handles to watch, this sleeps until a message arrives or ms runs out. It wakes for
    // input that is new since the queue was last examined, so the loop below has to empty the
    // queue.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
#else
    if (zopWaitMessage(ms) == 0) return;
    ZopMessage message;
    while (zopPeekMessage(&message, 1)) {
    }
#endif
}


// The library holds the addresses of the locals finished and bar, so once the transfer has started
// this function must not return before done is set.
ResponseHandle Download(OptionsHandle settings, const std::string& url, const std::string& headers, const std::string& path,
                        bool showProgress) {
    const char* headerText = headers.empty() ? nullptr : headers.c_str();
    ProgressBar bar;
    if (showProgress && zopOptionsSetFunction(settings, ZOPOPT_PROGRESS_FUNCTION,
                                              reinterpret_cast<ZopFunction>(&ShowMeter), &bar) != 1)
        showProgress = false;
    Finished finished;
    DownloadId id = zopAsyncDownloadWith(settings, url.c_str(), headerText, path.c_str(), &DownloadDone, &finished);
    // Leaves before the loop, which would otherwise wait for the completion of a transfer that
    // never started.
    if (id == 0) return nullptr;
    while (!finished.done) PumpMessages(1000);
    // The last report came before the completion; the line ends here.
    if (showProgress) bar.End();
    return finished.response;
}

}  // namespace cli
