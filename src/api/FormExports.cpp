// Multipart forms: built part by part, posted synchronously (the form stays
// the host's, unchanged) or asynchronously (handed over, or borrowed and
// emptied after the transfer).
#include <memory>
#include <new>

#include "api/Library.h"
#include "curlstream/FormLease.h"
#include "curlstream/HttpForm.h"
#include "http/base/Handles.h"
#include "http/base/TransferOptions.h"
#include "http/data/DataResponse.h"
#include "service/DataService.h"
#include "system/NewObject.h"
#include "zophttp.h"

extern "C" {

// Exposes multipart forms to C callers as opaque handles. A form is created, filled through the
// add calls and then posted, and both kinds of post refuse it unless it reports itself complete.
// The synchronous post passes the form by reference for the length of the call. The asynchronous
// post queues either the form itself or a lease around it, as the ownership flag decides. Each
// short variant forwards to its With counterpart with null options.
ZOPHTTP_API FormHandle ZOPHTTP_CALL zopCreateForm(void) {
    return Http::Base::ToHandle(NewObject<Http::Base::HttpForm>());
}

ZOPHTTP_API void ZOPHTTP_CALL zopDeleteForm(FormHandle form) {
    if (form == nullptr) return;
    Http::Base::HttpForm::Delete(Http::Base::ToForm(form));
}

// Nothing is reported back: a null form and an exception both end in a plain return, whereas
// zopFormAddFile answers false for them.
ZOPHTTP_API void ZOPHTTP_CALL zopFormAddValue(FormHandle form, const char* name, const char* value) {
    if (form == nullptr) return;
    try {
        Http::Base::ToForm(form)->AddValue(name, value);
    } catch (...) {
    }
}

ZOPHTTP_API bool ZOPHTTP_CALL zopFormAddFile(FormHandle form, const char* name, const char* filePath) {
    if (form == nullptr) return false;
    try {
        return Http::Base::ToForm(form)->AddFile(name, filePath);
    } catch (...) {
        return false;
    }
}

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncPostFormWith(OptionsHandle options, const char* url,
                                                            const char* headers, FormHandle form) {
    // The null test on the form must stay ahead of IsComplete, which is called through the same
    // handle. An empty URL is refused just like a null one.
    if (url == nullptr || *url == '\0' || form == nullptr || !Http::Base::ToForm(form)->IsComplete()) return nullptr;
    try {
        // Lives until the return expression has been evaluated, so it covers the whole transfer.
        Api::ExportUse use(Api::ExportUse::Synchronous);
        return Http::Base::ToHandle(Http::Data::SyncPostForm(
            url, headers, *Http::Base::ToForm(form), options != nullptr ? Http::Base::ToOptions(options) : nullptr));
    } catch (...) {
        return nullptr;
    }
}

ZOPHTTP_API ResponseHandle ZOPHTTP_CALL zopSyncPostForm(const char* url, const char* headers, FormHandle form) {
    return zopSyncPostFormWith(nullptr, url, headers, form);
}

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncPostFormWith(OptionsHandle options, const char* url, const char* headers,
                                                        FormHandle form, CompletionCallback callback, void* userData,
                                                        int32_t ownsForm) {
    // The body and header functions stream synchronous requests only.
    if (url == nullptr || *url == '\0' || form == nullptr || callback == nullptr ||
        !Http::Base::ToForm(form)->IsComplete() ||
        (options != nullptr && Http::Base::ToOptions(options)->StreamsToHost()))
        return 0;
    try {
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        Http::Data::DataService* service = use.RequestService();
        if (!use || service == nullptr) return 0;
        // Refused, the form stays the host's either way.
        const Http::Base::TransferOptions* copied = Http::Base::ToOptions(options);
        if (ownsForm != 0)
            return service->Enqueue(url, headers, callback, userData, 1, Http::Base::ToForm(form), nullptr, copied);
        // Left with the host: the request borrows it through a lease.
        auto* lease = NewObject<Http::Base::FormLease>(Http::Base::ToForm(form));
        if (lease == nullptr) return 0;
        RequestId id = service->Enqueue(url, headers, callback, userData, 1, lease, nullptr, copied);
        if (id == 0) delete lease;
        return id;
    } catch (...) {
        return 0;
    }
}

ZOPHTTP_API RequestId ZOPHTTP_CALL zopAsyncPostForm(const char* url, const char* headers, FormHandle form,
                                                    CompletionCallback callback, void* userData, int32_t ownsForm) {
    return zopAsyncPostFormWith(nullptr, url, headers, form, callback, userData, ownsForm);
}

}  // extern "C"
