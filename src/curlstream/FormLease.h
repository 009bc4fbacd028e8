// The body of an asynchronous post that leaves its form with the host: it
// forwards to the form and holds a lease on it for as long as the request
// record holds the body, so the host may delete the form at any time (the
// deletion then waits for the request to let go).
#pragma once

#include "curlstream/HttpForm.h"

namespace Http {
namespace Base {

class FormLease : public virtual CurlStream::CurlData {
public:
    explicit FormLease(HttpForm* form) : form(form) { HttpForm::Lease(form); }
    ~FormLease() override { HttpForm::ReleaseLease(form); }

    void Attach(CURL* easyHandle, std::int32_t role) override { form->Attach(easyHandle, role); }
    // Detach ends here: after the transfer the borrowed form is emptied.
    void Close() override { form->Close(); }

private:
    HttpForm* form;
};

}  // namespace Base
}  // namespace Http
