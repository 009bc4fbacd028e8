/*
 * Hooks a stream onto a libcurl easy handle for one role and unhooks it again. Attach hands
 * libcurl the stream's address, the static callbacks cast that address back and call the virtual
 * Read, Write or Seek, and Detach clears the pointers by the recorded role. Body pieces take a
 * detour through WriteBounded while a bound is set. libcurl keeps bare pointers, so the stream
 * must outlive the transfer or be detached first.
 */
#include "curlstream/CurlData.h"

namespace CurlStream {

void CurlData::Attach(CURL* easyHandle, std::int32_t newRole) {
    // This travels through a void pointer and is cast back to CurlData, so it must be the address
    // of that part: under virtual inheritance the derived object's address can differ.
    CurlData* self = this;
    switch (newRole) {
        case RoleHeader:
            curl_easy_setopt(easyHandle, CURLOPT_HEADERFUNCTION, writeFunction);
            curl_easy_setopt(easyHandle, CURLOPT_HEADERDATA, writeData != nullptr ? writeData : self);
            break;
        case RoleUpload:
            curl_easy_setopt(easyHandle, CURLOPT_READFUNCTION, &CurlData::ReadCallback);
            curl_easy_setopt(easyHandle, CURLOPT_READDATA, self);
            curl_easy_setopt(easyHandle, CURLOPT_SEEKFUNCTION, &CurlData::SeekCallback);
            curl_easy_setopt(easyHandle, CURLOPT_SEEKDATA, self);
            // The size is asked once, here, so an upload must have its final content before
            // Attach. The cast matters because curl_easy_setopt is variadic and reads a
            // curl_off_t.
            curl_easy_setopt(easyHandle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(GetSize()));
            break;
        case RoleBody:
            curl_easy_setopt(easyHandle, CURLOPT_WRITEFUNCTION, writeFunction);
            curl_easy_setopt(easyHandle, CURLOPT_WRITEDATA, writeData != nullptr ? writeData : self);
            break;
        default:
            break;
    }
    role = newRole;
}

void CurlData::Detach(CURL* easyHandle) {
    switch (role) {
        case RoleHeader:
            curl_easy_setopt(easyHandle, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
            curl_easy_setopt(easyHandle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
            break;
        case RoleUpload:
            curl_easy_setopt(easyHandle, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
            curl_easy_setopt(easyHandle, CURLOPT_READDATA, static_cast<void*>(nullptr));
            curl_easy_setopt(easyHandle, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
            curl_easy_setopt(easyHandle, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
            break;
        case RoleBody:
            curl_easy_setopt(easyHandle, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
            curl_easy_setopt(easyHandle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
            break;
        default:
            break;
    }
    role = RoleNone;
    // The bound belongs to one attachment: a stream attached again runs unbounded until
    // SetBodyBound is called anew.
    bodyBound = nullptr;
    Close();
}

std::size_t CurlData::Read(char*, std::size_t size, std::size_t count) { return size * count; }

// Reports every byte as taken, so a sink without its own Write drops the data and the transfer
// goes on.
std::size_t CurlData::Write(const char*, std::size_t size, std::size_t count) { return size * count; }

int CurlData::Seek(std::int64_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// libcurl calls these on the transfer's thread. The user pointer is always
// the address of the stream's CurlData part. No exception may unwind through
// libcurl: one that escapes a stream aborts the transfer instead.
std::size_t CurlData::ReadCallback(char* buffer, std::size_t size, std::size_t count, void* stream) {
    try {
        return static_cast<CurlData*>(stream)->Read(buffer, size, count);
    } catch (...) {
        return CURL_READFUNC_ABORT;
    }
}

std::size_t CurlData::WriteCallback(char* data, std::size_t size, std::size_t count, void* stream) {
    try {
        auto* self = static_cast<CurlData*>(stream);
        // Only the body role is counted; a stream serving as header sink goes straight to Write
        // even with a bound set.
        if (self->bodyBound != nullptr && self->role == RoleBody) return self->WriteBounded(data, size * count);
        return self->Write(data, size, count);
    } catch (...) {
        return 0;
    }
}

// With limit 10 and 8 bytes received, a piece of 5 finds room for 2: those two are written, passed
// is set and 0 is returned. Later pieces then stop at the first check.
std::size_t CurlData::WriteBounded(const char* data, std::size_t bytes) {
    BodyBound& bound = *bodyBound;
    if (bound.passed) return 0;
    const std::uint64_t room = bound.limit > bound.received ? bound.limit - bound.received : 0;
    if (CURL* handle = bound.announcedBy) {
        // Cleared before asking, so only the first piece of a transfer pays for the question. An
        // unknown length leaves announced at -1, and counting alone decides.
        bound.announcedBy = nullptr;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
            static_cast<std::uint64_t>(announced) > room) {
            bound.passed = true;
            return 0;
        }
    }
    if (bytes <= room) {
        const std::size_t taken = Write(data, 1, bytes);
        // Counts what the sink took, not what was offered; a short count also goes back to libcurl
        // and ends the transfer.
        bound.received += taken;
        return taken;
    }
    // The bytes up to the bound still go in; the transfer ends there.
    if (room > 0) bound.received += Write(data, 1, static_cast<std::size_t>(room));
    bound.passed = true;
    return 0;
}

int CurlData::SeekCallback(void* stream, curl_off_t offset, int origin) {
    try {
        return static_cast<CurlData*>(stream)->Seek(static_cast<std::int64_t>(offset), origin);
    } catch (...) {
        return CURL_SEEKFUNC_FAIL;
    }
}

}  // namespace CurlStream
