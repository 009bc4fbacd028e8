#include "curlstream/HttpForm.h"

#include <cstring>
#include <new>

#include "platform/Platform.h"
#include "system/Immortal.h"
#include "system/thread/CriticalSection.h"

// The form is built on curl_formadd, deprecated in newer libcurl releases.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace Http {
namespace Base {

namespace {
CriticalSection& LeaseLock() {
    static Immortal<CriticalSection> lock;
    return lock.Get();
}
}  // namespace

const char* BaseName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    return name;
}

std::int32_t GetFileSize(const char* path) {
    std::FILE* file = platform::OpenFile(path, "rb");
    if (file == nullptr) return 0;
    std::fseek(file, 0, SEEK_END);
    long size = std::ftell(file);
    std::fclose(file);
    return static_cast<std::int32_t>(size);
}

HttpForm::~HttpForm() { HttpForm::Close(); }

bool HttpForm::AddValue(const char* name, const char* value) {
    if (name == nullptr || *name == '\0' || value == nullptr || *value == '\0') return false;
    curl_formadd(&firstPart, &lastPart, CURLFORM_COPYNAME, name, CURLFORM_COPYCONTENTS, value, CURLFORM_END);
    return true;
}

bool HttpForm::AddFile(const char* name, const char* path) {
    if (name == nullptr || *name == '\0' || path == nullptr || *path == '\0') return false;
    auto* record = new (std::nothrow) FormFile;
    if (record == nullptr) return false;
    record->path = path;
    files.push_back(record);
    long length = GetFileSize(record->path.c_str());
    curl_formadd(&firstPart, &lastPart, CURLFORM_COPYNAME, name, CURLFORM_FILENAME, BaseName(path),
                 CURLFORM_STREAM, record, CURLFORM_CONTENTSLENGTH, length, CURLFORM_END);
    return true;
}

void HttpForm::Attach(CURL* easyHandle, std::int32_t) {
    // Every send reads each file part from its beginning: a part left open
    // by an earlier send (libcurl stops asking once it has the announced
    // length) is closed here, so it opens again at its start.
    for (FormFile* record : files) {
        if (record->file != nullptr) {
            std::fclose(record->file);
            record->file = nullptr;
        }
    }
    curl_easy_setopt(easyHandle, CURLOPT_READFUNCTION, &HttpForm::FormReadCallback);
    curl_easy_setopt(easyHandle, CURLOPT_HTTPPOST, firstPart);
}

void HttpForm::Close() {
    if (firstPart != nullptr) {
        curl_formfree(firstPart);
        firstPart = nullptr;
        lastPart = nullptr;
    }
    for (auto record = files.rbegin(); record != files.rend(); ++record) {
        if ((*record)->file != nullptr) std::fclose((*record)->file);
        delete *record;
    }
    files.clear();
}

std::size_t HttpForm::FormReadCallback(char* buffer, std::size_t size, std::size_t count, void* raw) {
    auto* record = static_cast<FormFile*>(raw);
    if (record->file == nullptr) {
        record->file = platform::OpenFile(record->path.c_str(), "rb");
        if (record->file == nullptr) return 0;
    }
    if (std::feof(record->file)) {
        std::fclose(record->file);
        record->file = nullptr;
        return 0;
    }
    return std::fread(buffer, size, count, record->file);
}

void HttpForm::Lease(HttpForm* form) {
    CriticalSectionGuard guard(LeaseLock());
    ++form->leases;
}

void HttpForm::ReleaseLease(HttpForm* form) {
    bool destroy;
    {
        CriticalSectionGuard guard(LeaseLock());
        destroy = --form->leases == 0 && form->deleteRequested;
    }
    if (destroy) delete form;
}

void HttpForm::Delete(HttpForm* form) {
    {
        CriticalSectionGuard guard(LeaseLock());
        if (form->leases > 0) {
            form->deleteRequested = true;
            return;
        }
    }
    delete form;
}

}  // namespace Base
}  // namespace Http
