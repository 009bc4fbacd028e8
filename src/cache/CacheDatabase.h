// The persistent response cache of downloads: one SQLite database,
// "httpCache.db", in the cache directory the host names, with one row per URL
// in the table HttpCache, and beside it one body file per row, named by
// EncodeFileName of the URL.
//
//   key | LastModified | ETag | MaxAge | Date | Body
//   the URL byte for byte (unique) | validators as received (or NULL) |
//   lifetime text (or NULL) | the time the row was written | body file name
//
// States: not configured (the start) --Open(directory)--> open --Close-->
// closed --Open(directory)--> open again. IsEnabled is true only while open.
// The first Open that gets a connection fixes the directory; later ones change
// nothing until Close. Nothing here deletes a row or a body file.
//
// Threads: every download thread and the host's threads call in at once. The
// one connection is opened in serialized mode, and every operation runs
// entirely under the object's lock, so a lookup, a copy and a store never
// interleave. IsEnabled reads a flag and takes no lock: the body sink of a
// download asks it at every write, also while a store holds the lock.
//
// A body file is written under a temporary name and renamed over the old one
// only when complete, and its row is written after that, so a crash or a
// second download of one URL never leaves a torn body that a lookup would
// serve. Open removes temporary files a crash left behind.
//
// No operation throws or reports an error: a failure makes the cache behave
// as if the entry (or the whole cache) were absent.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "cache/CacheEntry.h"
#include "curlstream/BufferWriter.h"
#include "curlstream/CacheWriter.h"
#include "curlstream/CurlData.h"
#include "http/base/ResponseHeaders.h"
#include "system/Immortal.h"
#include "system/thread/CriticalSection.h"

struct sqlite3;

class CacheDatabase {
public:
    // The one instance, created at first use from whatever thread comes first
    // and never destroyed, so Close stays safe during static destruction.
    static CacheDatabase& Instance();

    // Opens (creating when needed) the database in directory (UTF-8; neither
    // checked nor normalised). True at once when already open, whatever
    // directory is given now; false for a null directory. SQLite hands back a
    // connection also when the file cannot be opened: Open then reports true
    // and every later operation finds and stores nothing.
    bool Open(const char* directory);
    // Closes the database; the cache is then disabled until the next Open.
    // Without an open database it does nothing.
    void Close();
    bool IsEnabled() const { return enabled.load(std::memory_order_acquire); }

    // Fills entry with the row's LastModified, ETag, MaxAge and Date texts
    // (those not NULL; names already in entry are kept). True only for a row
    // whose body file exists and is not empty; entry may be filled even when
    // the result is false.
    bool Lookup(const char* key, CacheEntry& entry);
    // Passes the whole stored body to sink in one Write. True only when the
    // body was read whole and the sink took all of it.
    bool CopyCachedBody(const char* key, CurlStream::CurlData* sink);
    // After a 304 to a request that carried the validators of `sent` (its
    // LastModified and ETag): when key's row still holds exactly those, the
    // stored body goes to sink as CopyCachedBody passes it and the row is
    // updated from the 304's header lines, all under one hold of the lock,
    // so no other download's store comes between the check, the copy and the
    // update. False, the row left as it was, when the row is gone or holds
    // other validators (another download replaced the answer meanwhile;
    // nothing reaches the sink then), and when the body cannot be copied.
    bool CopyConfirmedBody(const char* key, const CacheEntry& sent, const Http::Base::HeaderLines& headerLines,
                           CurlStream::CurlData* sink);
    // Stores a response under key when IsStorable allows: with writeBody the
    // body file is replaced by body's content first (and nothing else changes
    // when that fails), then the row is inserted, or updated when the key has
    // one (validators, lifetime, Date and Body from this response). True when
    // the row was written.
    bool Store(const char* key, const Http::Base::HeaderLines& headerLines, const CurlStream::BufferWriter* body,
               bool writeBody);
    // The same for a download's copy: kept in memory, or in a temporary file
    // of the cache directory, which is then renamed into place (the writer
    // gives it up). A copy the writer had to drop is not stored.
    bool Store(const char* key, const Http::Base::HeaderLines& headerLines, CurlStream::CacheWriter* copy,
               bool writeBody);
    // A new temporary file path in the cache directory (one Open clears
    // away after a crash); empty while the cache is not in use.
    std::string NewTemporaryPath();

private:
    friend class Immortal<CacheDatabase>;
    CacheDatabase() = default;
    CacheDatabase(const CacheDatabase&) = delete;
    CacheDatabase& operator=(const CacheDatabase&) = delete;

    bool OpenLocked(const char* directory);
    bool LookupLocked(const std::string& key, CacheEntry& entry);
    bool CopyLocked(const std::string& key, CurlStream::CurlData* sink);
    // writeBodyFile (null: the row alone) puts the body file `name` in place
    // before the row is written; false leaves everything as it was.
    bool StoreLocked(const std::string& key, const Http::Base::HeaderLines& headerLines,
                     const std::function<bool(const std::string& name)>& writeBodyFile);
    // Writes the body file from a body held in memory.
    std::function<bool(const std::string& name)> FromMemory(const CurlStream::BufferWriter& body);
    // The Body column of key's row; false when there is none.
    bool SelectBodyName(const std::string& key, std::string* name);
    // Writes a complete body file under a temporary name and renames it over
    // the body file `name`. On failure the old body file is as it was.
    bool ReplaceBodyFile(const std::string& name, const char* data, std::size_t length);
    void RemoveTemporaryFiles(const char* directory);

    // Full path of the database file; empty while no cache is configured.
    std::string databasePath;
    // The one connection of every operation; null until Open.
    sqlite3* connection = nullptr;
    const char* const createTableSql =
        "CREATE TABLE HttpCache(key VARCHAR(256) UNIQUE, LastModified VARCHAR(256), ETag VARCHAR(256), "
        "MaxAge VARCHAR(256), Date VARCHAR(256), Body VARCHAR(256))";
    CriticalSection lock;
    // databasePath is set and connection is not null; written under lock.
    std::atomic<bool> enabled{false};
};
