// A multipart form: text parts copied into libcurl's part list at once, file
// parts streamed from their files while the form is sent (a file is never
// loaded whole). Attaching the form to an easy handle makes the transfer a
// multipart POST; detaching (Close) frees every part.
//
// A form serves one transfer at a time and has no lock of its own; its read
// function runs on the thread that performs the transfer. The lease count
// and the deletion mark (below) are guarded by one process-wide lock,
// LeaseLock().
//
// A file part's Content-Type follows its file name (FileContentType).
//
// File parts deliver exactly the size announced when they were added: a file
// that grew since is cut there, and one that is missing or shorter at send
// time aborts the transfer (libcurl would otherwise send a body that does not
// match its announced length). Before every request of a transfer (libcurl
// rebuilds the part list for each one, a 307 or 308 redirect included) the
// parts start again from their first byte.
//
// Leases: a request that borrows the form (an asynchronous post that leaves
// the form with the host) holds a lease until it lets go of the form. A
// deletion asked for while a lease is held only marks the form; the last
// lease to go destroys it.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "curlstream/CurlData.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"

namespace Http {
namespace Base {

// One file part: its path, the size announced for it when it was added, and
// while it is being sent its open file and the bytes delivered so far.
struct FormFile {
    platform::FileHandle file = nullptr;
    std::string path;
    std::int64_t size = 0;
    std::int64_t sent = 0;
};

class HttpForm : public virtual CurlStream::CurlData {
public:
    HttpForm() = default;
    ~HttpForm() override;

    // False when the part is not added: bad arguments, or no memory (a text
    // part then also makes the form incomplete, since its export cannot
    // tell the host).
    bool AddValue(const char* name, const char* value);
    bool AddFile(const char* name, const char* path);
    // False once a text part could not be added: such a form is never sent.
    bool IsComplete() const { return complete; }

    // Sets the form's read function and part list; the role is ignored and
    // stays RoleNone, so Detach only closes (empties) the form.
    void Attach(CURL* easyHandle, std::int32_t role) override;
    void Close() override;

    // Deletes the form now, or when its last lease goes.
    static void Delete(HttpForm* form);
    static void Lease(HttpForm* form);
    static void ReleaseLease(HttpForm* form);

    static std::size_t FormReadCallback(char* buffer, std::size_t size, std::size_t count, void* record);
    // libcurl's pre-request callback: rewinds every file part.
    static int RewindCallback(void* form, char* primaryIp, char* localIp, int primaryPort, int localPort);

    int LeasesForTesting();
    // The part list as libcurl holds it (tests serialize it with curl_formget).
    curl_httppost* PartsForTesting() const { return firstPart; }

private:
    // The one lock of every form's leases. Never destroyed.
    static CriticalSection& LeaseLock();
    void RewindFiles();

    curl_httppost* firstPart = nullptr;
    curl_httppost* lastPart = nullptr;
    std::vector<FormFile*> files;
    int leases GUARDED_BY(LeaseLock()) = 0;
    bool deleteRequested GUARDED_BY(LeaseLock()) = false;
    bool complete = true;
};

// The file name of a path: what follows its last backslash or slash.
const char* BaseName(const char* path);
// The content type of a file part by its file name's extension (any letter
// case): the types libcurl guesses for files, and for any other name
// application/octet-stream, as libcurl gives a file it cannot place. A
// streamed part gets no guess from libcurl, so the form sets it itself.
const char* FileContentType(const char* fileName);
// The size of a file named by a UTF-8 path; 0 when it cannot be opened.
std::int64_t GetFileSize(const char* path);

}  // namespace Base
}  // namespace Http
