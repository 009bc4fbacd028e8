#include "transport/CookieJar.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
// Names tried for the new file beside the jar before a write gives up.
constexpr int kTemporaryNameTries = 4;

// ---------------------------------------------------------------- cookie lines

// One cookie as a jar line or libcurl's listing gives it.
struct CookieLine {
    std::string_view text;  // the whole line, as handed to libcurl
    // What libcurl tells cookies apart by (a new one with the same name,
    // domain, domain-wide flag and path replaces the old one), in lower case.
    std::string key;
    // The domain the per-domain limit counts in: lower case, without the
    // leading dot.
    std::string domain;
    std::int64_t expires = 0;  // seconds since 1970; 0 for a session cookie
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void AppendLower(std::string* to, std::string_view text) {
    for (char c : text) to->push_back(Lower(c));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view WithoutLeadingDot(std::string_view domain) {
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    return domain;
}

void MakeKey(CookieLine* cookie, std::string_view domain, bool domainWide, std::string_view path,
             std::string_view name) {
    cookie->domain.clear();
    AppendLower(&cookie->domain, domain);
    cookie->key = cookie->domain;
    cookie->key += domainWide ? "\tT\t" : "\tF\t";
    AppendLower(&cookie->key, path);
    cookie->key += '\t';
    AppendLower(&cookie->key, name);
}

bool ReadExpiry(std::string_view text, std::int64_t* expires) {
    if (text.empty() || text.size() > 18) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    *expires = value;
    return true;
}

// A line of the Netscape cookie file, read as libcurl reads one: an
// optional "#HttpOnly_" before the domain, fields between runs of tabs
// (domain, domain-wide flag, path, secure flag, expiry, name, value), the
// path left out when the third field is TRUE or FALSE, the value possibly
// empty.
bool ParseNetscapeLine(std::string_view line, CookieLine* cookie) {
    std::string_view rest = line;
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (rest.substr(0, kHttpOnly.size()) == kHttpOnly) rest.remove_prefix(kHttpOnly.size());
    if (rest.empty() || rest.front() == '#') return false;
    std::string_view fields[8];
    std::size_t count = 0;
    while (!rest.empty()) {
        const std::size_t tab = rest.find('\t');
        const std::string_view field = rest.substr(0, tab);
        if (!field.empty()) {
            if (count == 2 && (field == "TRUE" || field == "FALSE")) fields[count++] = "/";
            if (count == 8) return false;
            fields[count++] = field;
        }
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (count != 6 && count != 7) return false;
    if (!ReadExpiry(fields[4], &cookie->expires)) return false;
    cookie->text = line;
    MakeKey(cookie, WithoutLeadingDot(fields[0]), StartsWithNoCase(fields[1], "TRUE") && fields[1].size() == 4,
            fields[2], fields[5]);
    return true;
}

// A "Set-Cookie:" line (what an answer's header line says), as libcurl
// takes one from a jar: its name and its Domain and Path attributes tell it
// apart; its expiry is not read (it counts as a live cookie). One without a
// Domain attribute is no cookie of the jar: libcurl would keep it for no
// domain, send it to every host named by an address and never list it.
bool ParseSetCookieLine(std::string_view line, CookieLine* cookie) {
    constexpr std::string_view kPrefix = "Set-Cookie:";
    if (!StartsWithNoCase(line, kPrefix)) return false;
    std::string_view rest = line.substr(kPrefix.size());
    const std::string_view name = Trimmed(rest.substr(0, rest.find_first_of("=;")));
    if (name.empty()) return false;
    std::string_view domain, path = "/";
    std::size_t semicolon = rest.find(';');
    while (semicolon != std::string_view::npos) {
        rest.remove_prefix(semicolon + 1);
        semicolon = rest.find(';');
        const std::string_view attribute = rest.substr(0, semicolon);
        const std::size_t equals = attribute.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view attributeName = Trimmed(attribute.substr(0, equals));
        const std::string_view value = Trimmed(attribute.substr(equals + 1));
        if (attributeName.size() == 6 && StartsWithNoCase(attributeName, "domain")) domain = WithoutLeadingDot(value);
        if (attributeName.size() == 4 && StartsWithNoCase(attributeName, "path") && !value.empty()) path = value;
    }
    if (domain.empty()) return false;
    cookie->text = line;
    cookie->expires = 0;
    // A Domain attribute makes the cookie domain-wide, but for an address.
    const bool address = domain.find_first_not_of("0123456789.") == std::string_view::npos ||
                         domain.find(':') != std::string_view::npos;
    MakeKey(cookie, domain, !address, path, name);
    return true;
}

// A line of a jar file that holds a cookie: a Netscape line or a
// Set-Cookie line. Comments, blank lines and anything else (libcurl's
// commands ALL, SESS, FLUSH and RELOAD among them) hold none.
bool ParseJarLine(std::string_view line, CookieLine* cookie) {
    if (line.empty()) return false;
    if (line.front() == 'S' || line.front() == 's') {
        if (StartsWithNoCase(line, "Set-Cookie:")) return ParseSetCookieLine(line, cookie);
    }
    return ParseNetscapeLine(line, cookie);
}

bool Expired(const CookieLine& cookie, std::int64_t now) { return cookie.expires != 0 && cookie.expires < now; }

// ---------------------------------------------------------------- the jar

struct Jar {
    CriticalSection lock;
    CookieMode mode GUARDED_BY(lock) = CookieMode::Off;
    std::string path GUARDED_BY(lock);
    // The age of every cookie the jar is known to hold, by key: loaded ones
    // in the order of their lines, then each one as it was first seen in
    // libcurl's listing. A cookie replaced (set again) keeps its age, as
    // libcurl keeps its place.
    std::unordered_map<std::string, std::uint64_t> ages GUARDED_BY(lock);
    std::uint64_t nextAge GUARDED_BY(lock) = 1;
};

Jar& TheJar() {
    static Immortal<Jar> jar;
    return jar.Get();
}

std::atomic<bool> cookiesOn{false};
// Set-Cookie lines that transfers met since the jar was last counted, and
// what that count found: while the two together stay within the limits, no
// transfer has to count the jar again.
std::atomic<std::size_t> cookieLinesSinceCount{0};
std::atomic<std::size_t> cookiesCounted{0};
std::atomic<std::size_t> mostCookiesCountedInADomain{0};

void NoteCounts(std::size_t total, std::size_t mostInADomain) {
    cookiesCounted.store(total, std::memory_order_relaxed);
    mostCookiesCountedInADomain.store(mostInADomain, std::memory_order_relaxed);
}

void ForgetAges(Jar& jar) REQUIRES(jar.lock) {
    // Swapped with an empty map, so no block stays allocated.
    std::unordered_map<std::string, std::uint64_t>().swap(jar.ages);
    jar.nextAge = 1;
    cookieLinesSinceCount.store(0, std::memory_order_relaxed);
    NoteCounts(0, 0);
}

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

// libcurl's listing of the shared cookies, freed with the object.
class CookieListing {
public:
    explicit CookieListing(CURL* handle) {
        if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &lines) != CURLE_OK) lines = nullptr;
    }
    ~CookieListing() { curl_slist_free_all(lines); }
    CookieListing(const CookieListing&) = delete;
    CookieListing& operator=(const CookieListing&) = delete;
    const curl_slist* First() const { return lines; }

private:
    curl_slist* lines = nullptr;
};

// Within the limits, from the newest cookie back: whether each of `cookies`
// (oldest first) is kept; the oldest beyond a limit go. Gives the count of
// kept cookies and the most kept in one domain.
std::vector<bool> WithinLimits(const std::vector<const CookieLine*>& cookies, std::size_t* kept,
                               std::size_t* mostInADomain) {
    std::vector<bool> keep(cookies.size(), false);
    std::unordered_map<std::string_view, std::size_t> perDomain;
    *kept = 0;
    *mostInADomain = 0;
    for (std::size_t i = cookies.size(); i-- > 0 && *kept < kMostCookies;) {
        std::size_t& inDomain = perDomain[cookies[i]->domain];
        if (inDomain == kMostCookiesPerDomain) continue;
        keep[i] = true;
        ++*kept;
        *mostInADomain = std::max(*mostInADomain, ++inDomain);
    }
    return keep;
}

// The line that removes a cookie: the same cookie, expired at the start of
// 1970 (libcurl replaces it, and drops it on its next look at the jar).
std::string RemovalLine(std::string_view line) {
    // The expiry is the fifth field; every line libcurl lists has all
    // seven, one tab apart.
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        start = line.find('\t', start);
        if (start == std::string_view::npos) return std::string();
        ++start;
    }
    const std::size_t end = line.find('\t', start);
    if (end == std::string_view::npos) return std::string();
    std::string removal(line.substr(0, start));
    removal += '1';
    removal += line.substr(end);
    return removal;
}

// Counts the jar (libcurl's listing) and removes the oldest cookies beyond
// the limits; gives the cookies kept, oldest first, as lines for the file.
// Cookies listed but expired are neither counted nor kept (libcurl drops
// them on its next look). Linear in the jar but for the ordering of its
// few thousand cookies.
std::vector<std::string> KeepWithinLimits(Jar& jar, CURL* handle) REQUIRES(jar.lock) {
    // Lines noted from here on are counted next time.
    cookieLinesSinceCount.store(0, std::memory_order_relaxed);
    CookieListing listing(handle);
    const std::int64_t now = platform::CurrentTime();
    struct Listed {
        CookieLine cookie;
        std::uint64_t age;
    };
    std::vector<Listed> listed;
    for (const curl_slist* line = listing.First(); line != nullptr; line = line->next) {
        Listed entry;
        if (line->data == nullptr || !ParseNetscapeLine(line->data, &entry.cookie) || Expired(entry.cookie, now))
            continue;
        // New cookies in the order libcurl lists them: that is the order
        // they came in within each domain (libcurl appends them to the list
        // of their domain's hash).
        auto known = jar.ages.find(entry.cookie.key);
        entry.age = known != jar.ages.end() ? known->second : jar.nextAge++;
        listed.push_back(std::move(entry));
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& one, const Listed& other) { return one.age < other.age; });
    std::vector<const CookieLine*> cookies;
    cookies.reserve(listed.size());
    for (const Listed& entry : listed) cookies.push_back(&entry.cookie);
    std::size_t kept = 0, mostInADomain = 0;
    const std::vector<bool> keep = WithinLimits(cookies, &kept, &mostInADomain);
    std::unordered_map<std::string, std::uint64_t> ages;
    ages.reserve(kept);
    std::vector<std::string> lines;
    lines.reserve(kept);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (keep[i]) {
            ages.emplace(listed[i].cookie.key, listed[i].age);
            lines.emplace_back(listed[i].cookie.text);
            continue;
        }
        const std::string removal = RemovalLine(listed[i].cookie.text);
        if (!removal.empty()) curl_easy_setopt(handle, CURLOPT_COOKIELIST, removal.c_str());
    }
    jar.ages.swap(ages);
    NoteCounts(kept, mostInADomain);
    return lines;
}

// ---------------------------------------------------------------- the file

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

// The cookies of a jar file's text that the jar takes: its cookie lines,
// a later line counting as newer than an earlier one (and replacing one of
// the same cookie), expired ones left out, the oldest beyond the limits
// left out. Read from the last line back, so the reading stops once the
// limit of all cookies is reached: linear in the file, and the memory it
// takes grows with the cookies kept, not with the file.
std::vector<CookieLine> CookiesToLoad(std::string_view text, std::int64_t now) {
    std::vector<CookieLine> kept;
    std::unordered_set<std::string> seen;
    std::unordered_map<std::string, std::size_t> perDomain;
    std::size_t end = text.size();
    while (end > 0 && kept.size() < kMostCookies) {
        const std::size_t lineEnd = end;
        std::size_t start = text.find_last_of("\r\n", end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        end = start == 0 ? 0 : start - 1;
        CookieLine cookie;
        if (!ParseJarLine(text.substr(start, lineEnd - start), &cookie)) continue;
        // Every older line of a full domain is left out too.
        auto domain = perDomain.find(cookie.domain);
        if (domain != perDomain.end() && domain->second == kMostCookiesPerDomain) continue;
        // A later line of the same cookie replaced this one.
        if (!seen.insert(cookie.key).second || Expired(cookie, now)) continue;
        ++perDomain[cookie.domain];
        kept.push_back(std::move(cookie));
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// The jar's cookies handed to libcurl, oldest first, and their ages noted.
void LoadCookies(Jar& jar, CURL* handle, const std::string& text) REQUIRES(jar.lock) {
    const std::vector<CookieLine> cookies = CookiesToLoad(text, platform::CurrentTime());
    std::unordered_map<std::string_view, std::size_t> perDomain;
    std::size_t mostInADomain = 0;
    jar.ages.reserve(cookies.size());
    std::string line;
    for (const CookieLine& cookie : cookies) {
        line.assign(cookie.text);
        curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
        jar.ages.emplace(cookie.key, jar.nextAge++);
        mostInADomain = std::max(mostInADomain, ++perDomain[cookie.domain]);
    }
    NoteCounts(cookies.size(), mostInADomain);
}

std::string TemporaryName(const std::string& path) {
    std::uint64_t bits = 0;
    try {
        std::random_device device;
        bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No random source: the name is still created only where none is.
        bits = static_cast<std::uint64_t>(platform::CurrentTime()) ^ reinterpret_cast<std::uintptr_t>(&bits);
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(bits));
    return path + "." + digits + ".zop-new";
}

bool WriteJar(Jar& jar, CURL* handle) REQUIRES(jar.lock) {
    std::string text = kFileHeader;
    for (const std::string& line : KeepWithinLimits(jar, handle)) {
        text += line;
        text += '\n';
    }
    // A new file beside the jar, renamed over it: a reader, or a crash,
    // never meets half a jar. Its name is new each time and it is created
    // only where nothing is yet, so a link planted beside the jar is never
    // followed (and its target never written).
    const std::string path = jar.path;
    std::string temporary;
    platform::FileHandle file = nullptr;
    for (int attempt = 0; attempt < kTemporaryNameTries && file == nullptr; ++attempt) {
        temporary = TemporaryName(path);
        file = platform::OpenFileHandle(temporary.c_str(), platform::FileAccess::CreatePrivate);
    }
    if (file == nullptr) return false;
    platform::FileIdentity created;
    const bool known = platform::IdentityOfFileHandle(file, &created);
    const bool written = platform::WriteFileHandle(file, text.data(), text.size());
    const bool closed = platform::CloseFileHandle(file);
    // The name must still be the file written: one put in its place
    // meanwhile is not renamed over the jar.
    platform::FileIdentity named;
    const bool same = known && platform::IdentityOfPath(temporary.c_str(), &named) && named == created;
    if (!closed || !written || !same || !platform::RenameFileOver(temporary.c_str(), path.c_str())) {
        platform::RemoveFile(temporary.c_str());
        return false;
    }
    return true;
}

// The jar off, the shared cookies emptied (nothing written).
void ClearJar(Jar& jar, CURL* handle) REQUIRES(jar.lock) {
    curl_easy_setopt(handle, CURLOPT_COOKIELIST, "ALL");
    cookiesOn.store(false, std::memory_order_release);
    jar.mode = CookieMode::Off;
    jar.path.clear();
    ForgetAges(jar);
}

// Ends the jar in use: written to its file, the shared cookies emptied.
bool EndJar(Jar& jar, CURL* handle) REQUIRES(jar.lock) {
    bool written = true;
    if (jar.mode == CookieMode::File) {
        try {
            written = WriteJar(jar, handle);
        } catch (...) {
            written = false;
        }
    }
    ClearJar(jar, handle);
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
    JarHandle handle;
    if (handle.Get() == nullptr) return false;
    bool ended = false;
    try {
        std::string text;
        bool missing = false;
        // A file that cannot be read changes nothing.
        if (wanted == CookieMode::File && !ReadWholeFile(jarPath, &text, &missing)) return false;
        const bool sameFile = jar.mode == CookieMode::File && wanted == CookieMode::File && jar.path == jarPath;
        ended = true;
        EndJar(jar, handle.Get());
        if (wanted == CookieMode::Off) return true;
        // The old jar's file was just written: the new jar starts from that.
        if (sameFile && !ReadWholeFile(jarPath, &text, &missing)) return false;
        if (!missing) LoadCookies(jar, handle.Get(), text);
        if (wanted == CookieMode::File) jar.path = jarPath;
        jar.mode = wanted;
        cookiesOn.store(true, std::memory_order_release);
        return true;
    } catch (...) {
        // Out of memory before the jar in use ended changes nothing; after
        // it, part way through the load, leaves the jar off and empty.
        if (ended) ClearJar(jar, handle.Get());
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
        return handle.Get() != nullptr && WriteJar(jar, handle.Get());
    } catch (...) {
        return false;
    }
}

void NoteCookiesStored(std::size_t setCookieLines) {
    if (setCookieLines == 0) return;
    const std::size_t since =
        cookieLinesSinceCount.fetch_add(setCookieLines, std::memory_order_relaxed) + setCookieLines;
    if (cookiesCounted.load(std::memory_order_relaxed) + since <= kMostCookies &&
        mostCookiesCountedInADomain.load(std::memory_order_relaxed) + since <= kMostCookiesPerDomain)
        return;
    Jar& jar = TheJar();
    CriticalSectionGuard guard(jar.lock);
    if (jar.mode == CookieMode::Off) return;
    try {
        JarHandle handle;
        if (handle.Get() != nullptr) KeepWithinLimits(jar, handle.Get());
    } catch (...) {
        // Without memory the jar is counted again after the next answer.
    }
}

void ReleaseCookies() {
    Jar& jar = TheJar();
    CriticalSectionGuard guard(jar.lock);
    cookiesOn.store(false, std::memory_order_release);
    if (jar.mode == CookieMode::Off) return;
    JarHandle handle;
    if (handle.Get() != nullptr) {
        EndJar(jar, handle.Get());
        return;
    }
    jar.mode = CookieMode::Off;
    jar.path.clear();
    ForgetAges(jar);
}

}  // namespace Transport
