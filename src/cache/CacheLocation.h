// Where a cache lives: its directory, made absolute once when the cache
// opens (a host that changes its working directory later, as Windows file
// dialogs do, keeps the database and the bodies together), and the paths of
// the files in it.
//
// Besides the names, the directory's identity is kept, so a path can be
// recognised as one of the cache's files whatever its spelling: another
// relative form, symbolic links, a hard link made elsewhere.
//
// Used under the cache database's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Platform.h"

class CacheLocation {
public:
    // Files left behind by a process that ended inside a store are removed
    // once they are this old: a younger one may be another live process's.
    static constexpr std::int64_t kLeftoverAge = 24 * 60 * 60;

    // Takes directory (UTF-8, not empty) as the cache directory, made
    // absolute and created with its parents when missing. False, leaving
    // nothing set, when it cannot be had.
    bool Set(const char* directory);
    void Clear();

    const std::string& Directory() const { return directory; }
    // The database file: the directory and DatabaseFileName.
    const std::string& DatabasePath() const { return databasePath; }
    std::string BodyPath(const std::string& fileName) const;
    // A new temporary file path in the directory.
    std::string NewTemporaryPath() const;
    // A new path in the directory under which a damaged database is set
    // aside.
    std::string NewAsidePath() const;

    // Whether the file at path lies in the cache directory (the directory
    // that really holds it is this one), or is the same file as one of the
    // directory's files.
    bool Holds(const std::string& path) const;

    // Removes the temporary files, and the body files of the library's own
    // form that no row names (inUse says which are named), once they are
    // older than kLeftoverAge.
    void RemoveLeftovers(const std::function<bool(const std::string& name)>& inUse) const;

private:
    std::string directory;
    std::string databasePath;
    platform::FileIdentity identity;
};
