/*
 * Takes a snapshot of libcurl's figures for a finished transfer and answers queries from that
 * copy. Capture and SetServedBytes both begin by resetting the object, so nothing of an earlier
 * transfer survives; Get then reads the copy without needing a handle. A figure libcurl cannot
 * give stays 0 or an empty text, and no failure is reported.
 */
#include "http/base/TransferInfo.h"

#include <cstring>

namespace Http {
namespace Base {

namespace {

// For infos that libcurl delivers as curl_off_t. curl_easy_getinfo writes through an untyped
// pointer, so the variable must have the info's exact type; an info of type long goes through Long
// instead. A failed query or a negative figure becomes 0.
std::int64_t Offset(CURL* handle, CURLINFO info) {
    curl_off_t value = 0;
    return curl_easy_getinfo(handle, info, &value) == CURLE_OK && value > 0 ? static_cast<std::int64_t>(value) : 0;
}

std::int64_t Long(CURL* handle, CURLINFO info) {
    long value = 0;
    return curl_easy_getinfo(handle, info, &value) == CURLE_OK && value > 0 ? static_cast<std::int64_t>(value) : 0;
}

void CopyAddress(CURL* handle, CURLINFO info, char (&into)[46]) {
    char* text = nullptr;
    into[0] = '\0';
    if (curl_easy_getinfo(handle, info, &text) != CURLE_OK || text == nullptr) return;
    const std::size_t length = std::strlen(text);
    // A text that does not fit with its NUL is dropped whole, since a shortened address would be a
    // wrong one. 45 characters fit, 46 do not.
    if (length >= sizeof into) return;
    std::memcpy(into, text, length + 1);
}

// libcurl's CURL_HTTP_VERSION_* as zophttp.h numbers versions.
std::int64_t VersionNumber(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0: return 10;
        case CURL_HTTP_VERSION_1_1: return 11;
        case CURL_HTTP_VERSION_2_0: return 20;
        case CURL_HTTP_VERSION_3: return 30;
        // Covers the 0 that libcurl gives when no version is known, as well as versions not listed
        // here.
        default: return 0;
    }
}

}  // namespace

void TransferInfo::Capture(CURL* handle, long statusCode, bool sentBody) {
    *this = TransferInfo();
    if (handle == nullptr) return;
    numbers[ZOPINFO_TOTAL_TIME_US] = Offset(handle, CURLINFO_TOTAL_TIME_T);
    numbers[ZOPINFO_NAMELOOKUP_TIME_US] = Offset(handle, CURLINFO_NAMELOOKUP_TIME_T);
    numbers[ZOPINFO_CONNECT_TIME_US] = Offset(handle, CURLINFO_CONNECT_TIME_T);
    numbers[ZOPINFO_TLS_TIME_US] = Offset(handle, CURLINFO_APPCONNECT_TIME_T);
    numbers[ZOPINFO_PRETRANSFER_TIME_US] = Offset(handle, CURLINFO_PRETRANSFER_TIME_T);
    numbers[ZOPINFO_FIRST_BYTE_TIME_US] = Offset(handle, CURLINFO_STARTTRANSFER_TIME_T);
    numbers[ZOPINFO_REDIRECT_COUNT] = Long(handle, CURLINFO_REDIRECT_COUNT);
    // Depends on the redirect count stored just before, so the two queries must stay in this
    // order.
    if (numbers[ZOPINFO_REDIRECT_COUNT] != 0)
        numbers[ZOPINFO_REDIRECT_TIME_US] = Offset(handle, CURLINFO_REDIRECT_TIME_T);
    long version = 0;
    if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
        numbers[ZOPINFO_HTTP_VERSION] = VersionNumber(version);
    CopyAddress(handle, CURLINFO_PRIMARY_IP, remoteAddress);
    numbers[ZOPINFO_REMOTE_PORT] = Long(handle, CURLINFO_PRIMARY_PORT);
    CopyAddress(handle, CURLINFO_LOCAL_IP, localAddress);
    numbers[ZOPINFO_LOCAL_PORT] = Long(handle, CURLINFO_LOCAL_PORT);
    numbers[ZOPINFO_BODY_BYTES_RECEIVED] = Offset(handle, CURLINFO_SIZE_DOWNLOAD_T);
    numbers[ZOPINFO_HEADER_BYTES_RECEIVED] = Long(handle, CURLINFO_HEADER_SIZE);
    if (sentBody) numbers[ZOPINFO_BODY_BYTES_SENT] = Offset(handle, CURLINFO_SIZE_UPLOAD_T);
    numbers[ZOPINFO_HEADER_BYTES_SENT] = Long(handle, CURLINFO_REQUEST_SIZE);
    numbers[ZOPINFO_DOWNLOAD_SPEED] = Offset(handle, CURLINFO_SPEED_DOWNLOAD_T);
    if (sentBody) numbers[ZOPINFO_UPLOAD_SPEED] = Offset(handle, CURLINFO_SPEED_UPLOAD_T);
    numbers[ZOPINFO_CONNECTIONS_MADE] = Long(handle, CURLINFO_NUM_CONNECTS);
    char* name = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_SCHEME, &name) == CURLE_OK && name != nullptr &&
        std::strlen(name) < sizeof scheme) {
        // The loop does not copy the NUL. The text ends properly because the reset at the top
        // zeroed the array and the length check leaves at least one byte over: "HTTPS" fills five
        // of six.
        for (std::size_t i = 0; name[i] != '\0'; ++i)
            scheme[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    }
    // libcurl keeps a redirect URL for a 3xx answer only.
    char* redirect = nullptr;
    // A status of 0 means the caller does not know it, so libcurl is asked anyway.
    if ((statusCode == 0 || (statusCode >= 300 && statusCode < 400)) &&
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
        // Copying into the string may allocate and throw.
        try {
            redirectUrl = redirect;
        } catch (...) {
            // Without memory the URL is not told; the rest is.
        }
    }
}

void TransferInfo::SetServedBytes(std::int64_t bytes) {
    *this = TransferInfo();
    numbers[ZOPINFO_BODY_BYTES_RECEIVED] = bytes > 0 ? bytes : 0;
}

// The texts point into this object, so they hold only until it is destroyed or written again.
bool TransferInfo::Get(std::int32_t info, ZopInfoValue* value) const {
    value->number = 0;
    value->text = nullptr;
    switch (info) {
        case ZOPINFO_REMOTE_ADDRESS: value->text = remoteAddress; return true;
        case ZOPINFO_LOCAL_ADDRESS: value->text = localAddress; return true;
        case ZOPINFO_REDIRECT_URL: value->text = redirectUrl.c_str(); return true;
        case ZOPINFO_SCHEME: value->text = scheme; return true;
        default:
            // Bounds the index into numbers: slot 0 exists but belongs to no info, and anything
            // above kLastInfo would read past the array.
            if (info < 1 || info > kLastInfo) return false;
            value->number = numbers[info];
            return true;
    }
}

}  // namespace Base
}  // namespace Http
