// The names of the files in a cache directory. The database and every body
// file lie directly in the directory; a body file is named after its key (the
// URL of a download, byte for byte) by EncodeFileName, and nothing ever
// decodes a name. A body is written under a temporary name first and renamed
// into place when complete; temporary names hold characters that
// EncodeFileName never produces, so the two kinds can never meet.
//
// Any thread may call these functions.
#pragma once

#include <string>

// The database file in the cache directory.
constexpr char DatabaseFileName[] = "httpCache.db";

// The key's bytes in base64 (RFC 4648 bit order, '=' padding) with '[' for
// '+' and ']' for '/', so that the name is a valid file name: 4 * ceil(n / 3)
// characters for n bytes, empty for an empty key. Names of different keys may
// differ only in letter case, and then share a file on a file system that
// ignores case.
std::string EncodeFileName(const std::string& key);

// The path of the body file `fileName` beside the database at databasePath:
// databasePath with its final component, DatabaseFileName, replaced.
std::string BodyFilePath(const std::string& databasePath, const std::string& fileName);

// A fresh temporary name, "zopBody-" and 16 hexadecimal digits and ".tmp".
// The digits come from the system's random source, so processes that share a
// cache directory (forked ones included) do not pick the same name.
std::string TemporaryFileName();
// Whether a file name has the form TemporaryFileName gives.
bool IsTemporaryFileName(const std::string& fileName);
