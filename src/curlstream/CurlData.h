// The base of every body source and sink. A stream hooks itself onto a
// libcurl easy handle in one of three roles (header sink, upload source, body
// sink) and unhooks again; the two static callbacks turn libcurl's read and
// write calls into the stream's own Read and Write.
//
// A stream serves one transfer at a time, on the thread that performs it.
// CurlData itself holds no lock.
//
// Every stream class derives from CurlData virtually, so a class with two
// stream bases still holds one CurlData: one role, one address given to
// libcurl, one final override of each operation.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

namespace CurlStream {

// A bound on the body bytes one transfer hands to its body sink, whatever
// the sink does with them (memory, a file, the host's body function). The
// response owns it and says what it is; the sink's write callback counts
// the bytes libcurl passes on (decoded ones when libcurl decodes) before
// the sink's own Write sees them:
//   - the first body byte of a transfer asks the answer's Content-Length
//     when announcedBy is set (a body that is not decoded), and one that
//     announces more than the bound is refused before any of its bytes;
//   - a piece that would pass the bound gives the sink only the bytes up to
//     it, and the transfer ends there (libcurl's write error, which the
//     response reports as CURLE_FILESIZE_EXCEEDED, since `passed` is set).
// Bytes a caller writes into the sink itself (a copy from the cache) are
// not counted. Used on the transfer's thread only.
struct BodyBound {
    std::uint64_t limit = 0;  // 0: no bound
    std::uint64_t received = 0;
    bool passed = false;
    CURL* announcedBy = nullptr;

    // A new transfer: nothing received yet; handle (or null) is asked for
    // the announced length at its first byte.
    void Restart(CURL* handle) {
        received = 0;
        passed = false;
        announcedBy = handle;
    }
};

class CurlData {
public:
    enum Role : std::int32_t { RoleNone = 0, RoleHeader = 1, RoleUpload = 2, RoleBody = 3 };

    CurlData() = default;
    CurlData(const CurlData&) = delete;
    CurlData& operator=(const CurlData&) = delete;
    virtual ~CurlData() = default;

    // Sets the role's options on the handle (none for an unknown role) and
    // records the role, whatever it was before.
    virtual void Attach(CURL* easyHandle, std::int32_t role);
    // Clears what the recorded role set (leaving CURLOPT_POSTFIELDSIZE as it
    // was), resets the role to RoleNone and closes the stream. A stream that
    // is not attached leaves the handle alone; the handle may then be null.
    virtual void Detach(CURL* easyHandle);
    virtual void Close() {}
    // Total bytes the stream holds or will deliver (64-bit: files may pass
    // 4 GiB on either build).
    virtual std::int64_t GetSize() { return 0; }
    // Moves the read position for libcurl (CURLOPT_SEEKFUNCTION), which
    // rewinds an upload to send it again (a 307 or 308 redirect, a retry on a
    // reused connection): CURL_SEEKFUNC_OK, or CURL_SEEKFUNC_CANTSEEK for a
    // stream that cannot go back.
    virtual int Seek(std::int64_t offset, int origin);
    // Fills at most size * count bytes; 0 ends an upload.
    virtual std::size_t Read(char* buffer, std::size_t size, std::size_t count);
    // Takes size * count bytes; a shorter result makes libcurl abort the
    // transfer with its write error.
    virtual std::size_t Write(const char* data, std::size_t size, std::size_t count);

    std::int32_t GetRole() const { return role; }
    // Counts the body bytes of transfers against the bound (null: none),
    // until Detach.
    void SetBodyBound(BodyBound* bound) { bodyBound = bound; }

    static std::size_t ReadCallback(char* buffer, std::size_t size, std::size_t count, void* stream);
    static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* stream);
    static int SeekCallback(void* stream, curl_off_t offset, int origin);

protected:
    // What Attach gives libcurl as the write function of the header and body
    // roles, and its data pointer (null: this CurlData): WriteCallback unless
    // a stream with a faster road of its own says otherwise.
    curl_write_callback writeFunction = &CurlData::WriteCallback;
    void* writeData = nullptr;
    bool HasBodyBound() const { return bodyBound != nullptr; }

private:
    // Write within the body bound.
    std::size_t WriteBounded(const char* data, std::size_t bytes);

    std::int32_t role = RoleNone;
    BodyBound* bodyBound = nullptr;
};

}  // namespace CurlStream
