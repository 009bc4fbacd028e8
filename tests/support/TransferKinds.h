// The six kinds of transfer call that take an options object, for tests
// that run one case through each of them.
#pragma once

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

}  // namespace testsupport
