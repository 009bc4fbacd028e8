// The six kinds of transfer call that take an options object, for tests
// that run one case through each of them, and one transfer through any of
// them (RunTransfer).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/Pump.h"
#include "zophttp.h"

namespace testsupport {

enum class Kind { SyncRequest, AsyncRequest, SyncDownload, AsyncDownload, SyncForm, AsyncForm };
inline constexpr Kind kKinds[] = {Kind::SyncRequest,   Kind::AsyncRequest, Kind::SyncDownload,
                                  Kind::AsyncDownload, Kind::SyncForm,     Kind::AsyncForm};

// The export each kind calls.
inline const char* Name(Kind kind) {
    switch (kind) {
        case Kind::SyncRequest: return "zopSyncRequestWith";
        case Kind::AsyncRequest: return "zopAsyncRequestWith";
        case Kind::SyncDownload: return "zopSyncDownloadWith";
        case Kind::AsyncDownload: return "zopAsyncDownloadWith";
        case Kind::SyncForm: return "zopSyncPostFormWith";
        case Kind::AsyncForm: return "zopAsyncPostFormWith";
    }
    return "?";
}

inline bool IsDownload(Kind kind) { return kind == Kind::SyncDownload || kind == Kind::AsyncDownload; }
inline bool IsSync(Kind kind) { return kind == Kind::SyncRequest || kind == Kind::SyncDownload || kind == Kind::SyncForm; }

// What RunTransfer sends: a request's method and body (none by default),
// a download's destination, and how long an asynchronous call may take.
struct TransferCall {
    const char* headers = nullptr;
    const char* method = "GET";
    const void* data = nullptr;
    std::uint32_t length = 0;
    std::string destination;
    std::chrono::milliseconds limit = std::chrono::seconds(60);
    // Runs right after the call returns, before its completion is awaited.
    void (*afterCall)(void* context) = nullptr;
    void* context = nullptr;
};

inline void ZOPHTTP_CALL KeepResponse(ResponseHandle response, void* slot) {
    *static_cast<ResponseHandle*>(slot) = response;
}

// One transfer of url through that kind of call: a request as `call` says, a
// download into call.destination, a form post of one field (the request
// takes the form over). An asynchronous call is pumped until its completion.
// The response, or null when the call was refused (a failed expectation) or
// nothing came in time.
inline ResponseHandle RunTransfer(Kind kind, OptionsHandle options, const std::string& url,
                                  const TransferCall& call = {}) {
    FormHandle form = nullptr;
    if (kind == Kind::SyncForm || kind == Kind::AsyncForm) {
        form = zopCreateForm();
        zopFormAddValue(form, "field", "value");
    }
    const char* target = url.c_str();
    const char* path = call.destination.c_str();
    ResponseHandle response = nullptr;
    bool started = true;
    switch (kind) {
        case Kind::SyncRequest:
            response = zopSyncRequestWith(options, call.method, target, call.headers, call.data, call.length);
            break;
        case Kind::AsyncRequest:
            started = zopAsyncRequestWith(options, call.method, target, call.headers, call.data, call.length,
                                          &KeepResponse, &response) != 0;
            break;
        case Kind::SyncDownload: response = zopSyncDownloadWith(options, target, call.headers, path); break;
        case Kind::AsyncDownload:
            started = zopAsyncDownloadWith(options, target, call.headers, path, &KeepResponse, &response) != 0;
            break;
        case Kind::SyncForm: response = zopSyncPostFormWith(options, target, call.headers, form); break;
        case Kind::AsyncForm:
            started = zopAsyncPostFormWith(options, target, call.headers, form, &KeepResponse, &response, 1) != 0;
            form = nullptr;
            break;
    }
    if (call.afterCall != nullptr) call.afterCall(call.context);
    EXPECT_TRUE(started) << Name(kind) << " refused";
    if (started && response == nullptr) {
        EXPECT_TRUE(PumpUntil([&response] { return response != nullptr; }, call.limit));
    }
    if (form != nullptr) zopDeleteForm(form);
    return response;
}

}  // namespace testsupport
