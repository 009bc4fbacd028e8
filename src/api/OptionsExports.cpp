// The options object of single transfers: made, set and deleted by the
// host; the transfer calls that take one copy it (see TransferOptions).
// Each export refuses with 0 for a null object; no exception leaves one.
#include <new>

#include "http/base/Handles.h"
#include "http/base/TransferOptions.h"
#include "zophttp.h"

extern "C" {

ZOPHTTP_API OptionsHandle ZOPHTTP_CALL zopCreateOptions(void) {
    return Http::Base::ToHandle(new (std::nothrow) Http::Base::TransferOptions());
}

ZOPHTTP_API void ZOPHTTP_CALL zopDeleteOptions(OptionsHandle options) { delete Http::Base::ToOptions(options); }

ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsSetNumber(OptionsHandle options, int32_t option, int64_t value) {
    if (options == nullptr) return 0;
    return Http::Base::ToOptions(options)->SetNumber(option, value) ? 1 : 0;
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsSetText(OptionsHandle options, int32_t option, const char* text) {
    if (options == nullptr) return 0;
    return Http::Base::ToOptions(options)->SetText(option, text) ? 1 : 0;
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsSetFunction(OptionsHandle options, int32_t option, ZopFunction function,
                                                       void* userData) {
    if (options == nullptr) return 0;
    return Http::Base::ToOptions(options)->SetFunction(option, function, userData) ? 1 : 0;
}

ZOPHTTP_API int32_t ZOPHTTP_CALL zopOptionsUnset(OptionsHandle options, int32_t option) {
    if (options == nullptr) return 0;
    return Http::Base::ToOptions(options)->Unset(option) ? 1 : 0;
}

}  // extern "C"
