#include "curlstream/HttpForm.h"

#include <cstring>
#include <memory>
#include <new>

#include "headers/CLocaleChars.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "platform/Immortal.h"
#include "system/NewObject.h"

// The form is built on curl_formadd, deprecated in newer libcurl releases.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace Http {
namespace Base {

CriticalSection& HttpForm::LeaseLock() {
    static Immortal<CriticalSection> lock;
    return lock.Get();
}

const char* BaseName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    return name;
}

const char* FileContentType(const char* fileName) {
    static const struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".pdf", "application/pdf"},
        {".xml", "application/xml"},
    };
    const std::size_t length = std::strlen(fileName);
    for (const auto& known : kTypes) {
        const std::size_t extension = std::strlen(known.extension);
        if (length < extension) continue;
        const char* tail = fileName + length - extension;
        bool same = true;
        for (std::size_t i = 0; same && i < extension; ++i)
            same = CLower(tail[i]) == known.extension[i];
        if (same) return known.type;
    }
    return "application/octet-stream";
}

std::int64_t GetFileSize(const char* path) {
    platform::FileHandle file = platform::OpenFileHandle(path, platform::FileAccess::Read);
    if (file == nullptr) return 0;
    std::int64_t size = platform::SizeOfFileHandle(file);
    platform::CloseFileHandle(file);
    return size > 0 ? size : 0;
}

HttpForm::~HttpForm() { HttpForm::Close(); }

bool HttpForm::AddValue(const char* name, const char* value) {
    if (name == nullptr || *name == '\0' || value == nullptr || *value == '\0') return false;
    // The allocation fault point stands in front of libcurl's copies.
    if (!platform::FaultFires(platform::FaultPoint::Allocation) &&
        curl_formadd(&firstPart, &lastPart, CURLFORM_COPYNAME, name, CURLFORM_COPYCONTENTS, value, CURLFORM_END) ==
            CURL_FORMADD_OK)
        return true;
    // Out of memory: the form lacks a part the host added and is never sent.
    complete = false;
    return false;
}

bool HttpForm::AddFile(const char* name, const char* path) {
    if (name == nullptr || *name == '\0' || path == nullptr || *path == '\0') return false;
    // The record is the form's once the part is in libcurl's list; until
    // then running out of memory (an exception included) frees it.
    std::unique_ptr<FormFile> record(NewObject<FormFile>());
    if (!record) return false;
    record->path = path;
    record->size = GetFileSize(record->path.c_str());
    files.push_back(record.get());
    if (platform::FaultFires(platform::FaultPoint::Allocation) ||
        curl_formadd(&firstPart, &lastPart, CURLFORM_COPYNAME, name, CURLFORM_FILENAME, BaseName(path),
                     CURLFORM_CONTENTTYPE, FileContentType(BaseName(path)), CURLFORM_STREAM, record.get(),
                     CURLFORM_CONTENTLEN, static_cast<curl_off_t>(record->size), CURLFORM_END) != CURL_FORMADD_OK) {
        files.pop_back();
        return false;
    }
    record.release();
    return true;
}

// Every send reads each file part from its beginning: a part left open by an
// earlier send (libcurl stops asking once it has the announced length) is
// closed, so it opens again at its start.
void HttpForm::RewindFiles() {
    for (FormFile* record : files) {
        if (record->file != nullptr) {
            platform::CloseFileHandle(record->file);
            record->file = nullptr;
        }
        record->sent = 0;
    }
}

void HttpForm::Attach(CURL* easyHandle, std::int32_t) {
    RewindFiles();
    curl_easy_setopt(easyHandle, CURLOPT_READFUNCTION, &HttpForm::FormReadCallback);
    curl_easy_setopt(easyHandle, CURLOPT_HTTPPOST, firstPart);
    curl_easy_setopt(easyHandle, CURLOPT_PREREQFUNCTION, &HttpForm::RewindCallback);
    curl_easy_setopt(easyHandle, CURLOPT_PREREQDATA, this);
}

int HttpForm::RewindCallback(void* form, char*, char*, int, int) {
    static_cast<HttpForm*>(form)->RewindFiles();
    return CURL_PREREQFUNC_OK;
}

void HttpForm::Close() {
    if (firstPart != nullptr) {
        curl_formfree(firstPart);
        firstPart = nullptr;
        lastPart = nullptr;
    }
    for (auto record = files.rbegin(); record != files.rend(); ++record) {
        platform::CloseFileHandle((*record)->file);
        delete *record;
    }
    files.clear();
}

std::size_t HttpForm::FormReadCallback(char* buffer, std::size_t size, std::size_t count, void* raw) {
    auto* record = static_cast<FormFile*>(raw);
    if (record->file == nullptr) {
        record->file = platform::OpenFileHandle(record->path.c_str(), platform::FileAccess::Read);
        // The part was announced; sending nothing in its place would be a
        // different body.
        if (record->file == nullptr) return CURL_READFUNC_ABORT;
    }
    std::int64_t left = record->size - record->sent;
    if (left <= 0) {
        platform::CloseFileHandle(record->file);
        record->file = nullptr;
        return 0;
    }
    std::size_t wanted = size * count;
    if (static_cast<std::uint64_t>(left) < wanted) wanted = static_cast<std::size_t>(left);
    std::size_t got = platform::ReadFileHandle(record->file, buffer, wanted);
    // Shorter than announced: the file shrank (or failed) after it was added.
    if (got == 0) return CURL_READFUNC_ABORT;
    record->sent += static_cast<std::int64_t>(got);
    return got;
}

int HttpForm::LeasesForTesting() {
    CriticalSectionGuard guard(LeaseLock());
    return leases;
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
