// The C handles of zophttp.h and the objects behind them. A handle is the
// object's address and nothing more: these are the only places that convert
// between the two, so every export (and the delivery of a completion) hands
// out and takes back the same pointer. Each conversion keeps null as null.
#pragma once

#include "zophttp.h"

namespace Http {
namespace Base {

class HttpForm;
class HttpResponse;
struct TransferOptions;

// ResponseHandle: an HttpResponse (of whichever kind made it), owned by the
// host from the moment it is handed out until zopFreeHttp.
inline HttpResponse* ToResponse(ResponseHandle response) { return reinterpret_cast<HttpResponse*>(response); }
inline ResponseHandle ToHandle(HttpResponse* response) { return reinterpret_cast<ResponseHandle>(response); }

// FormHandle: an HttpForm, the host's from zopCreateForm until zopDeleteForm
// (or until an asynchronous post takes it over).
inline HttpForm* ToForm(FormHandle form) { return reinterpret_cast<HttpForm*>(form); }
inline FormHandle ToHandle(HttpForm* form) { return reinterpret_cast<FormHandle>(form); }

// OptionsHandle: TransferOptions, the host's from zopCreateOptions until
// zopDeleteOptions; the transfer calls copy it.
inline TransferOptions* ToOptions(OptionsHandle options) { return reinterpret_cast<TransferOptions*>(options); }
inline OptionsHandle ToHandle(TransferOptions* options) { return reinterpret_cast<OptionsHandle>(options); }

}  // namespace Base
}  // namespace Http
