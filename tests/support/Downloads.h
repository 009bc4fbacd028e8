// One download through the exports, synchronous or asynchronous (then
// pumped on the calling thread, which must be the start-up thread, until it
// is delivered), and what the host can read of it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/Pump.h"
#include "support/TestFiles.h"
#include "zophttp.h"

namespace testsupport {

struct DownloadOutcome {
    int success = 0;
    int status = 0;
    int error = 0;
    // How many header lines the host can enumerate (0 for an answer the
    // cache gave without asking the server).
    int headerLines = 0;
    // zopGetHttpCacheResult's answer.
    int cacheResult = 0;
    // The destination's bytes afterwards, or nothing when there is no file.
    std::optional<std::string> file;
};

inline DownloadOutcome RunDownload(bool async, const std::string& url, const std::string& path,
                                   const char* headers = nullptr) {
    ResponseHandle response = nullptr;
    if (!async) {
        response = zopSyncDownload(url.c_str(), headers, path.c_str());
    } else {
        auto deliver = [](ResponseHandle delivered, void* slot) { *static_cast<ResponseHandle*>(slot) = delivered; };
        EXPECT_NE(0u, zopAsyncDownload(url.c_str(), headers, path.c_str(), deliver, &response));
        EXPECT_TRUE(PumpUntil([&response] { return response != nullptr; }));
    }
    DownloadOutcome outcome;
    if (response == nullptr) return outcome;
    outcome.success = zopIsSuccess(response);
    outcome.status = zopGetHttpCode(response);
    outcome.error = zopGetHttpError(response);
    outcome.headerLines = zopGetHttpHeaderCount(response);
    outcome.cacheResult = zopGetHttpCacheResult(response);
    outcome.file = ReadFileBytes(path);
    zopFreeHttp(response);
    return outcome;
}

}  // namespace testsupport
