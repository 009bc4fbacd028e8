// The names of the files in a cache directory. The database and every body
// file lie directly in the directory. A row's Body column names its body
// file; nothing ever decodes a name. Two forms are read:
//   - EncodeFileName of the key (the URL, byte for byte): the form of caches
//     written by earlier versions and by other programs;
//   - the library's own form, which every store writes now: a digest of the
//     key and a generation of that one store, so each stored body has a file
//     of its own (a row is switched from the old file to the new one in one
//     step), names have one short length whatever the URL's, and no two keys'
//     names are equal ignoring letter case.
// A body is written under a temporary name first and renamed into place when
// complete. Temporary names, the own form and EncodeFileName's form never
// meet: each holds characters the others never produce.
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

// A new name of the library's own form for a body of key: the first 32
// lower-case hexadecimal digits of the key's SHA-256, '-', and 16 lower-case
// hexadecimal digits of a random generation (49 characters).
std::string NewBodyFileName(const std::string& key);
// Whether name is one the cache gives key: EncodeFileName(key), or a name of
// the own form made for key.
bool IsBodyFileNameOf(const std::string& name, const std::string& key);
// Whether name has the own form (for any key).
bool IsOwnBodyFileName(const std::string& name);

// A fresh temporary name, "zopBody-" and 16 hexadecimal digits and ".tmp".
// The digits come from the system's random source, so processes that share a
// cache directory (forked ones included) do not pick the same name.
std::string TemporaryFileName();
// Whether a file name has the form TemporaryFileName gives.
bool IsTemporaryFileName(const std::string& fileName);
