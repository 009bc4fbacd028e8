// The persistent response cache of downloads: one SQLite database,
// "httpCache.db", in the cache directory the host names, with one row per URL
// in the table HttpCache, and beside it one body file per row, which the
// row's Body column names.
//
//   HttpCache: key | LastModified | ETag | MaxAge | Date | Body
//   the URL byte for byte (unique) | validators as received (or NULL) |
//   the lifetime in seconds (or NULL) | the time the row was written less
//   the answer's age on arrival | body file name
//   ZopEntry:  key | Body | Length | Vary | VaryDigest | Decoded | Cookies |
//   Headers | MustRevalidate   (the library's own table beside it: for the
//   body file the row named when this library stored it, its length, the
//   request header names the answer varies on with a digest of the values
//   they had, whether the body is the one libcurl decoded (1) or the bytes
//   as the server sent them (0), a digest of the cookies the request sent
//   ("" for none), the answer's header lines as kept (StoredLines), and
//   whether the answer said must-revalidate; NULL in rows of earlier
//   versions)
//
// States: not configured (the start) --Open(directory)--> open --Close-->
// closed --Open(directory)--> open again. IsEnabled is true only while open.
// The first Open that succeeds fixes the directory; later ones change nothing
// until Close. An Open that cannot make the directory, the database or its
// table leaves the cache closed, so a later Open can still succeed.
//
// A row never names a body other than the one its validators came with,
// whatever fails and wherever a process sharing the directory is killed:
// every store writes its body under a new name of its own (the key's digest
// and a generation), switches the row to it in one write transaction, and
// removes the old body file only after the commit. A reader whose file is
// gone (replaced by another process meanwhile) finds nothing and fetches
// again. The connection waits up to kBusyTimeoutMs for another process's
// lock instead of failing at once.
//
// What is served is checked against what was asked and stored: a row is used
// only when its key equals the key asked for and its Body is a name the
// cache gives that key; a body file must be a regular file, not empty, and
// of the length ZopEntry recorded for it (when it has a record: rows written
// by earlier versions or other programs have none). An answer that varies on
// request header lines is served only to a request whose lines give them
// the values the storing request gave (see cache/Vary.h). A database SQLite
// reports as damaged is set aside under a new name, while holding its
// exclusive lock, and a new one is made.
//
// Threads: every download thread and the host's threads call in at once. The
// one connection is opened in serialized mode, and every operation runs
// entirely under the object's lock, so a lookup, a copy and a store never
// interleave, and none runs inside another (EXCLUDES(lock)). IsEnabled
// reads a flag and takes no lock: the body sink of a download asks it at
// every write, also while a store holds the lock. The sink's other
// questions, NewTemporaryPath and HoldsFile, take the lock: HoldsFile,
// asked before the sink opens its file, enters it again on the same thread
// during a copy (the lock is recursive), so neither carries EXCLUDES.
//
// Decoded bodies (see BodyCoding) are kept apart from bodies as received: a
// decoded body goes only to a download that decodes and sent no
// Accept-Encoding line of the host's own; a download that decodes is given
// no other body, and one whose row lacks the record (earlier versions,
// other programs) or holds a body as received is told to revalidate it.
//
// No operation throws or reports an error: a failure makes the cache behave
// as if the entry (or the whole cache) were absent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheEntry.h"
#include "cache/CacheLocation.h"
#include "curlstream/BufferWriter.h"
#include "cache/CacheWriter.h"
#include "curlstream/CurlData.h"
#include "headers/ResponseHeaders.h"
#include "platform/Immortal.h"
#include "system/thread/CriticalSection.h"

struct sqlite3;
class CacheStatement;

// The header lines of the request a download sends (the host's and the
// library's own, not its conditional ones), for answers that vary on them.
using RequestLines = std::vector<std::string>;

// What a download makes of the body the server sends, for the record of a
// stored body and for which stored bodies it may be given.
struct BodyCoding {
    // The download asked for every encoding libcurl decodes and receives
    // the decoded body.
    bool decodes = false;
    // The host's own lines carry an Accept-Encoding line.
    bool hostAsksEncoding = false;
};

// What a download answered from the cache is given besides the body: the
// header lines kept with the answer (CacheLines; absent for a row stored
// without them, by an earlier version or another program) and the row's
// entry, both of the row whose body was copied.
struct ServedAnswer {
    std::optional<std::string> headers;
    CacheEntry entry;
};

class CacheDatabase {
public:
    // How long an operation waits for a lock another connection holds.
    static constexpr int kBusyTimeoutMs = 5000;

    // The one instance, created at first use from whatever thread comes first
    // and never destroyed, so Close stays safe during static destruction.
    static CacheDatabase& Instance();

    // Opens (creating when needed, with the directory and its parents) the
    // database in directory (UTF-8), made absolute against the current
    // directory. True at once when already open, whatever directory is given
    // now. False for a null or empty directory, and when the directory, the
    // database or its table cannot be had: the cache then stays closed.
    bool Open(const char* directory) EXCLUDES(lock);
    // Closes the database; the cache is then disabled until the next Open.
    // Without an open database it does nothing.
    void Close() EXCLUDES(lock);
    bool IsEnabled() const { return enabled.load(std::memory_order_acquire); }

    // Fills entry with the row's LastModified, ETag, MaxAge and Date texts
    // (those not NULL; names already in entry are kept). True only for a row
    // whose body can be served (see above); entry may be filled even when
    // the result is false.
    // A row that coding may not be given from its freshness but may be
    // revalidated (a decoding download and a body not recorded decoded)
    // gives false with *revalidateOnly set and entry filled.
    bool Lookup(const char* key, CacheEntry& entry, const RequestLines& request = {}, const BodyCoding& coding = {},
                bool* revalidateOnly = nullptr) EXCLUDES(lock);
    // Passes the whole stored body to sink, in pieces of at most
    // CacheBodyFile::kCopyPiece bytes. True only when all of it was read
    // and the sink took all of it; on false the sink may hold a first part.
    bool CopyCachedBody(const char* key, CurlStream::CurlData* sink, const RequestLines& request = {},
                        const BodyCoding& coding = {}, ServedAnswer* served = nullptr) EXCLUDES(lock);
    // After a 304 to a request that carried the validators of `sent` (its
    // LastModified and ETag): when key's row still holds exactly those, the
    // stored body goes to sink as CopyCachedBody passes it and the row's
    // validators and lifetime are updated from the 304's header lines (its
    // body file stays), all under one hold of the lock. False, the row left
    // as it was, when the row is gone or holds other validators (another
    // download replaced the answer meanwhile; nothing reaches the sink then),
    // and when the body cannot be copied.
    bool CopyConfirmedBody(const char* key, const CacheEntry& sent, const Http::Base::HeaderLines& headerLines,
                           CurlStream::CurlData* sink, const RequestLines& request = {},
                           const BodyCoding& coding = {}, ServedAnswer* served = nullptr) EXCLUDES(lock);
    // Stores a response under key, drawn by a request with those lines, when
    // IsStorable allows and it varies on no credential: with writeBody the
    // body goes into a new body file first (and nothing else changes when
    // that fails), then the row is inserted, or updated when the key has one
    // (validators, lifetime, Date and Body from this response), and the old
    // body file removed. Without writeBody the row's validators and lifetime
    // are updated and its body file kept; a lifetime the response lacks is
    // kept from the row. True when the row was written.
    // The body is recorded as decoded when coding.decodes.
    bool Store(const char* key, const Http::Base::HeaderLines& headerLines, const CurlStream::BufferWriter* body,
               bool writeBody, const RequestLines& request = {}, const BodyCoding& coding = {}) EXCLUDES(lock);
    // The same for a download's copy: kept in memory, or in a temporary file
    // of the cache directory, which is then renamed into place (the writer
    // gives it up). A copy that follows the destination is first made into
    // such a file (CacheWriter::FinishCopy), without the lock, when the
    // answer is one Store keeps. A copy the writer had to drop is not stored.
    bool Store(const char* key, const Http::Base::HeaderLines& headerLines, CurlStream::CacheWriter* copy,
               bool writeBody, const RequestLines& request = {}, const BodyCoding& coding = {}) EXCLUDES(lock);
    // Removes what is stored under key, its row, its record and the body
    // file the row names: for the entries a write to the server made out of
    // date (any thread that ran a request, after its transfer). True when
    // nothing is left under key (also when nothing was stored, or the cache
    // is not open); false when something was left (the database could not
    // be changed). Nothing stored under key: nothing is written.
    bool Forget(const char* key) EXCLUDES(lock);
    // A new temporary file path in the cache directory (one Open clears
    // away once it is old); empty while the cache is not in use.
    std::string NewTemporaryPath();
    // Whether the file at path is one of the open cache's files, or lies in
    // its directory (a download must never write there). Also asked by a
    // sink while a copy holds the lock.
    bool HoldsFile(const char* path);

    // For tests: the busy timeout of connections opened later (0: back to
    // kBusyTimeoutMs).
    static void SetBusyTimeoutForTesting(int milliseconds);

private:
    friend class Immortal<CacheDatabase>;
    CacheDatabase() = default;
    CacheDatabase(const CacheDatabase&) = delete;
    CacheDatabase& operator=(const CacheDatabase&) = delete;

    // The row of a key as it can be served: its entry texts, its body file
    // name and, when ZopEntry recorded it for that file, the body's length.
    struct Row {
        CacheEntry entry;
        std::string body;
        std::optional<std::int64_t> length;
        // The names it varies on ("" for none) and the digest of their values.
        std::optional<std::string> varyNames, varyDigest;
        // Whether the body is a decoded one (absent: not recorded).
        std::optional<bool> decoded;
        // The digest of the cookies its request sent ("" for none, or not
        // recorded).
        std::string cookies;
        // The answer's header lines as kept (absent: not recorded).
        std::optional<std::string> headers;
    };
    // What coding may be given of a row: its body, a revalidation, nothing.
    enum class CodingVerdict { Serve, RevalidateOnly, Refuse };
    static CodingVerdict ForCoding(const Row& row, const BodyCoding& coding);
    // A body written for a store: how to put it under its new name, and its
    // length.
    struct NewBody {
        std::function<bool(const std::string& path)> putInPlace;
        std::int64_t length = 0;
        std::string varyNames, varyDigest;
        bool decoded = false;
        std::string cookies;
        std::string headers;
    };

    // Everything below that touches the connection, the location or the
    // damage mark runs under lock, inside one operation.
    bool OpenLocked(const char* directory) REQUIRES(lock);
    // Opens the connection on the location's database and makes sure its
    // tables exist; false (no connection) when that fails.
    bool OpenConnection() REQUIRES(lock);
    void CloseConnection() REQUIRES(lock);
    // Reads key's row; false when there is none, or it is not the key's
    // (a damaged database) or names a file the cache would not give the key.
    bool ReadRow(const std::string& key, Row* row) REQUIRES(lock);
    // Whether the row's body file can be served; opens it into body.
    bool OpenBody(const Row& row, class CacheBodyFile* body, std::int64_t* length) REQUIRES(lock);
    // Whether the row's answer is one for a request with these lines.
    static bool Serves(const Row& row, const RequestLines& request);
    // The record of a new body for a response drawn by request; false when
    // the response may not be stored.
    static bool DescribeBody(const Http::Base::HeaderLines& headerLines, const RequestLines& request,
                             const BodyCoding& coding, NewBody* body);
    bool CopyLocked(const Row& row, CurlStream::CurlData* sink) REQUIRES(lock);
    // newBody null: the row alone, keeping its body file. expectedBody: the
    // row is changed only while it still names that file.
    bool StoreLocked(const std::string& key, const Http::Base::HeaderLines& headerLines, const NewBody* newBody,
                     const std::string* expectedBody = nullptr) REQUIRES(lock);
    bool SwitchRow(const std::string& key, const Http::Base::HeaderLines& headerLines, const std::string& name,
                   const NewBody* newBody, const std::string* expectedBody, std::string* oldName) REQUIRES(lock);
    void RemoveOldBody(const std::string& key, const std::string& oldName) REQUIRES(lock);
    bool StoreFromMemory(const std::string& key, const Http::Base::HeaderLines& headerLines,
                         const CurlStream::BufferWriter& body, const RequestLines& request, const BodyCoding& coding)
        REQUIRES(lock);
    // Steps a statement and notes whether SQLite called the database damaged.
    int Step(CacheStatement& statement) REQUIRES(lock);
    bool NoteResult(int result) REQUIRES(lock);
    // After an operation that met a damaged database: sets it aside and
    // opens a new one.
    void RecoverIfDamaged() REQUIRES(lock);
    bool SetAsideDamaged() REQUIRES(lock);
    void RemoveLeftovers() REQUIRES(lock);

    CacheLocation location GUARDED_BY(lock);
    // The identity of the database file the connection opened.
    platform::FileIdentity databaseIdentity GUARDED_BY(lock);
    // The one connection of every operation; null while the cache is closed.
    sqlite3* connection GUARDED_BY(lock) = nullptr;
    const char* const createTableSql =
        "CREATE TABLE HttpCache(key VARCHAR(256) UNIQUE, LastModified VARCHAR(256), ETag VARCHAR(256), "
        "MaxAge VARCHAR(256), Date VARCHAR(256), Body VARCHAR(256))";
    // SQLite reported the database damaged during the current operation.
    bool damaged GUARDED_BY(lock) = false;
    CriticalSection lock;
    // The location is set and connection is not null; written under lock,
    // read without it (an atomic, so not GUARDED_BY).
    std::atomic<bool> enabled{false};
};
