// What a finished transfer was (zopGetHttpInfo): the figures each response
// copied from its easy handle before giving it back (TransferInfo). Reads
// the response only; refuses a null handle or value with 0.
#include "http/base/Handles.h"
#include "http/base/HttpResponse.h"
#include "zophttp.h"

extern "C" {

ZOPHTTP_API int32_t ZOPHTTP_CALL zopGetHttpInfo(ResponseHandle response, int32_t info, ZopInfoValue* value) {
    if (value == nullptr) return 0;
    if (response == nullptr) {
        value->number = 0;
        value->text = nullptr;
        return 0;
    }
    return Http::Base::ToResponse(response)->GetInfo(info, value) ? 1 : 0;
}

}  // extern "C"
