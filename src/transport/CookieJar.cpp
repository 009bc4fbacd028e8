#include "transport/CookieJar.h"

#include <curl/curl.h>

#include <atomic>
#include <string>

#include "platform/Immortal.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"
#include "transport/Transport.h"

namespace Transport {

namespace {

constexpr char kFileHeader[] =
    "# Netscape HTTP Cookie File\n"
    "# Written by zopHttp. Holds credentials: keep it private.\n\n";
// The largest jar file read (a file that is no jar is not read whole).
constexpr std::int64_t kLargestJarFile = 64 * 1024 * 1024;

struct Jar {
    CriticalSection lock;
    CookieMode mode GUARDED_BY(lock) = CookieMode::Off;
    std::string path GUARDED_BY(lock);
};

Jar& TheJar() {
    static Immortal<Jar> jar;
    return jar.Get();
}

std::atomic<bool> cookiesOn{false};

// An easy handle of the jar's own, attached to the share, through which the
// shared cookie data is read and changed; null without a share or memory.
class JarHandle {
public:
    JarHandle() {
        CURLSH* share = ShareHandle();
        if (share == nullptr) return;
        handle = curl_easy_init();
        if (handle != nullptr && curl_easy_setopt(handle, CURLOPT_SHARE, share) != CURLE_OK) {
            curl_easy_cleanup(handle);
            handle = nullptr;
        }
    }
    ~JarHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
    JarHandle(const JarHandle&) = delete;
    JarHandle& operator=(const JarHandle&) = delete;
    CURL* Get() const { return handle; }

private:
    CURL* handle = nullptr;
};

bool ReadWholeFile(const std::string& path, std::string* text, bool* missing) {
    *missing = false;
    platform::FileIdentity identity;
    if (!platform::IdentityOfPath(path.c_str(), &identity)) {
        *missing = true;
        return true;
    }
    platform::FileHandle file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::ReadRegular);
    if (file == nullptr) return false;
    const std::int64_t size = platform::SizeOfFileHandle(file);
    bool read = size >= 0 && size <= kLargestJarFile;
    if (read) {
        text->resize(static_cast<std::size_t>(size));
        read = size == 0 || platform::ReadFileHandle(file, &(*text)[0], text->size()) == text->size();
    }
    platform::CloseFileHandle(file);
    return read;
}

// Every line of the file to libcurl, which reads Netscape lines (and skips
// its comments) or Set-Cookie lines.
void LoadLines(CURL* handle, const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            const std::string line = text.substr(start, end - start);
            curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
        }
        start = end + 1;
    }
}

bool WriteJar(CURL* handle, const std::string& path) {
    std::string text = kFileHeader;
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return false;
    for (curl_slist* line = cookies; line != nullptr; line = line->next) {
        text += line->data;
        text += '\n';
    }
    curl_slist_free_all(cookies);
    // A new file beside the jar, renamed over it: a reader, or a crash,
    // never meets half a jar.
    const std::string temporary = path + ".zop-new";
    platform::RemoveFile(temporary.c_str());
    platform::FileHandle file = platform::OpenFileHandle(temporary.c_str(), platform::FileAccess::WritePrivate);
    if (file == nullptr) return false;
    const bool written = platform::WriteFileHandle(file, text.data(), text.size());
    if (!platform::CloseFileHandle(file) || !written ||
        !platform::RenameFileOver(temporary.c_str(), path.c_str())) {
        platform::RemoveFile(temporary.c_str());
        return false;
    }
    return true;
}

// Ends the jar in use: written to its file, the shared cookies emptied.
bool EndJar(Jar& jar, CURL* handle) REQUIRES(jar.lock) {
    bool written = true;
    if (jar.mode == CookieMode::File) written = WriteJar(handle, jar.path);
    curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
    cookiesOn.store(false, std::memory_order_release);
    jar.mode = CookieMode::Off;
    jar.path.clear();
    return written;
}

}  // namespace

bool CookiesOn() { return cookiesOn.load(std::memory_order_acquire); }

bool SetCookies(std::int32_t mode, const char* jarPath) {
    if (mode < static_cast<std::int32_t>(CookieMode::Off) || mode > static_cast<std::int32_t>(CookieMode::File))
        return false;
    if (!TransportInitialized()) return false;
    const CookieMode wanted = static_cast<CookieMode>(mode);
    const bool hasPath = jarPath != nullptr && *jarPath != '\0';
    if ((wanted == CookieMode::File) != hasPath) return false;
    Jar& jar = TheJar();
    CriticalSectionGuard guard(jar.lock);
    try {
        JarHandle handle;
        if (handle.Get() == nullptr) return false;
        std::string text;
        bool missing = false;
        // A file that cannot be read changes nothing.
        if (wanted == CookieMode::File && !ReadWholeFile(jarPath, &text, &missing)) return false;
        const bool sameFile = jar.mode == CookieMode::File && wanted == CookieMode::File && jar.path == jarPath;
        EndJar(jar, handle.Get());
        if (wanted == CookieMode::Off) return true;
        // The old jar's file was just written: the new jar starts from that.
        if (sameFile && !ReadWholeFile(jarPath, &text, &missing)) return false;
        if (!missing) LoadLines(handle.Get(), text);
        if (wanted == CookieMode::File) jar.path = jarPath;
        jar.mode = wanted;
        cookiesOn.store(true, std::memory_order_release);
        return true;
    } catch (...) {
        return false;
    }
}

bool FlushCookies() {
    Jar& jar = TheJar();
    CriticalSectionGuard guard(jar.lock);
    if (jar.mode == CookieMode::Off) return false;
    if (jar.mode == CookieMode::Memory) return true;
    try {
        JarHandle handle;
        return handle.Get() != nullptr && WriteJar(handle.Get(), jar.path);
    } catch (...) {
        return false;
    }
}

void ReleaseCookies() {
    Jar& jar = TheJar();
    CriticalSectionGuard guard(jar.lock);
    cookiesOn.store(false, std::memory_order_release);
    if (jar.mode == CookieMode::Off) return;
    try {
        JarHandle handle;
        if (handle.Get() != nullptr) EndJar(jar, handle.Get());
    } catch (...) {
    }
    jar.mode = CookieMode::Off;
    jar.path.clear();
}

}  // namespace Transport
