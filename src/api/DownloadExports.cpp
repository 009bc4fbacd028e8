// Downloads into files, synchronous and asynchronous, and the cache
// directory they consult. Each export refuses with its zero value for bad
// arguments (and, for the asynchronous ones, before start-up and after
// shutdown).
#include "api/Library.h"
#include "cache/CacheDatabase.h"
#include "http/base/Handles.h"
#include "http/base/TransferOptions.h"
#include "http/file/FileResponse.h"
#include "service/FileService.h"
#include "zophttp.h"

namespace {

// A download's body goes into its file, on a thread of its own: a body or
// header function is refused.
bool StreamsBody(OptionsHandle options) {
    return options != nullptr && Http::Base::ToOptions(options)->StreamsToHost();
}

}  // namespace

extern "C" {

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncDownloadWith(OptionsHandle options, const char* url,
                                                            const char* headers, const char* localPath) {
    if (url == nullptr || localPath == nullptr || StreamsBody(options)) return nullptr;
    try {
        Api::ExportUse use(Api::ExportUse::Synchronous);
        return Http::Base::ToHandle(Http::File::SyncDownload(url, headers, localPath, Http::Base::ToOptions(options)));
    } catch (...) {
        return nullptr;
    }
}

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncDownload(const char* url, const char* headers, const char* localPath) {
    return zopSyncDownloadWith(nullptr, url, headers, localPath);
}

ZOPHTTP_API DownloadId ZOPHTTP_CALL zopAsyncDownloadWith(OptionsHandle options, const char* url, const char* headers,
                                                         const char* localPath, CompletionCallback callback,
                                                         void* userData) {
    if (url == nullptr || localPath == nullptr || callback == nullptr || StreamsBody(options)) return 0;
    try {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        if (!use || use.DownloadService() == nullptr) return 0;
        return use.DownloadService()->StartDownload(url, headers, localPath, callback, userData,
                                                    Http::Base::ToOptions(options));
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API DownloadId ZOPHTTP_CALL zopAsyncDownload(const char* url, const char* headers, const char* localPath,
                                                     CompletionCallback callback, void* userData) {
    return zopAsyncDownloadWith(nullptr, url, headers, localPath, callback, userData);
}

ZOPHTTP_API void ZOPHTTP_CALL zopAsyncCancelDownload(DownloadId id) {
    try {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        if (use && use.DownloadService() != nullptr) use.DownloadService()->CancelDownload(id);
    } catch (...) {
    }
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopHttpSetCachePath(const char* directory) {
    try {
        // Shutdown (at unload or exit too) closes the cache, so its handler
        // must be set even if no transfer ever runs.
        Api::PrepareTransport();
        return CacheDatabase::Instance().Open(directory) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
