/*
 * Fixes the cache directory once and derives every path in it. Set fills the directory, the
 * database path and the identity together, and the other methods build on those three. Holds
 * compares file identities instead of spellings, and RemoveLeftovers picks files by the form of
 * their names and by age.
 */
#include "cache/CacheLocation.h"

#include <vector>

#include "cache/CacheFileName.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == platform::PathSeparator(); }

}  // namespace

bool CacheLocation::Set(const char* given) {
    Clear();
    if (given == nullptr || *given == '\0') return false;
    std::string absolute = platform::AbsolutePath(given);
    // A trailing separator would double the one every file name is joined
    // with (which a "\\?\" path on Windows does not forgive); a root keeps it.
    while (absolute.size() > 1 && IsSeparator(absolute.back()) && absolute[absolute.size() - 2] != ':')
        absolute.pop_back();
    // The directory must exist before its identity can be read. The members are assigned after the
    // last step that can fail, so a failure leaves them as Clear did.
    if (absolute.empty() || !platform::CreateDirectories(absolute.c_str())) return false;
    platform::FileIdentity found;
    if (!platform::IdentityOfPath(absolute.c_str(), &found)) return false;
    directory = absolute;
    // A root such as "/" still ends in its separator here; "/c" gains one and becomes "/c/".
    if (!IsSeparator(directory.back())) directory += platform::PathSeparator();
    databasePath = directory + DatabaseFileName;
    identity = found;
    return true;
}

void CacheLocation::Clear() {
    directory.clear();
    databasePath.clear();
    identity = platform::FileIdentity();
}

std::string CacheLocation::BodyPath(const std::string& fileName) const { return BodyFilePath(databasePath, fileName); }

std::string CacheLocation::NewTemporaryPath() const { return BodyPath(TemporaryFileName()); }

// The offset 8 is the length of the temporary prefix. The result has neither the temporary nor the
// own body form, so RemoveLeftovers leaves such a file alone.
std::string CacheLocation::NewAsidePath() const {
    // "httpCache.db" becomes "httpCache-damaged-<16 digits>.db"; the digits
    // are those of a temporary name.
    std::string digits = TemporaryFileName().substr(8, 16);
    return directory + "httpCache-damaged-" + digits + ".db";
}

// Tests go from cheap to costly. The containing directory comes first, which can answer for a file
// not created yet; the scan of the whole directory runs just for a file with several links.
bool CacheLocation::Holds(const std::string& path) const {
    if (databasePath.empty() || path.empty()) return false;
    platform::FileIdentity holder;
    if (platform::IdentityOfContainingDirectory(path.c_str(), &holder) && holder == identity) return true;
    platform::FileIdentity file;
    if (!platform::IdentityOfPath(path.c_str(), &file)) return false;
    // Here path names the cache directory itself.
    if (file == identity) return true;
    // A file with more than one name may have one in the directory.
    if (file.links <= 1) return false;
    std::vector<std::string> names;
    if (!platform::ListFiles(directory.c_str(), &names)) return false;
    for (const std::string& name : names) {
        platform::FileIdentity other;
        if (platform::IdentityOfPath(BodyPath(name).c_str(), &other) && other == file) return true;
    }
    return false;
}

void CacheLocation::RemoveLeftovers(const std::function<bool(const std::string& name)>& inUse) const {
    std::vector<std::string> names;
    if (!platform::ListFiles(directory.c_str(), &names)) return;
    const std::int64_t now = platform::CurrentTime();
    for (const std::string& name : names) {
        // Names in the EncodeFileName form are never removed here, and inUse is asked just about
        // names of the own form.
        if (!IsTemporaryFileName(name) && !(IsOwnBodyFileName(name) && !inUse(name))) continue;
        const std::string path = BodyPath(name);
        const std::int64_t modified = platform::FileModificationTime(path.c_str());
        // A negative time, or one later than now, keeps the file.
        if (modified >= 0 && now - modified >= kLeftoverAge) platform::RemoveFile(path.c_str());
    }
}
