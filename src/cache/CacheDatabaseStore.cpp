// Storing: a new body file first, then the row switched to it in one write
// transaction, then the old body file removed.
#include "cache/CacheDatabase.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "cache/CacheBodyFile.h"
#include "cache/CacheFileName.h"
#include "cache/CacheStatement.h"
#include "cache/CacheTransaction.h"
#include "cache/Freshness.h"
#include "platform/Platform.h"

namespace {

const char kInsertSql[] = "INSERT INTO HttpCache VALUES(?, ?, ?, ?, ?, ?)";
// Date is set as well, so that a row a 304 has just confirmed counts its new
// lifetime from the confirmation.
const char kUpdateSql[] = "UPDATE HttpCache SET LastModified=?, ETag=?, MaxAge=?, Date=?, Body=? WHERE key=?";
const char kSelectBodySql[] = "SELECT Body, MaxAge FROM HttpCache WHERE key=?";
const char kSaveRecordSql[] =
    "INSERT OR REPLACE INTO ZopEntry(key, Body, Length, Vary, VaryDigest, Decoded, Cookies, Headers, "
    "MustRevalidate) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";
// A 304 with Cache-Control lines replaces the stored answer's: its record
// follows, while it is the record of the body the row names.
const char kUpdateRevalidateSql[] = "UPDATE ZopEntry SET MustRevalidate=? WHERE key=? AND Body=?";
// Whether another key's row names a file (ignoring letter case, as the file
// systems of Windows do).
const char kForgetRowSql[] = "DELETE FROM HttpCache WHERE key=?";
const char kForgetRecordSql[] = "DELETE FROM ZopEntry WHERE key=?";
// Whether a key has a row or a record.
const char kCountStoredSql[] =
    "SELECT (SELECT count(*) FROM HttpCache WHERE key=?1) + (SELECT count(*) FROM ZopEntry WHERE key=?1)";
// Whether another key's row names a file (ignoring letter case, as the file
// systems of Windows do).
const char kOthersNamingSql[] = "SELECT count(*) FROM HttpCache WHERE Body=? COLLATE NOCASE AND key<>?";

std::optional<std::string> Text(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

bool CacheDatabase::StoreFromMemory(const std::string& key, const Http::Base::HeaderLines& headerLines,
                                    const CurlStream::BufferWriter& body, const RequestLines& request,
                                    const BodyCoding& coding) {
    const std::size_t length = static_cast<std::size_t>(body.GetLength());
    // Called by StoreLocked, so under lock (through std::function, which the
    // analysis does not follow to here).
    NewBody inMemory{[this, &body, length](const std::string& path) REQUIRES(lock) {
                         return CacheBodyFile::WriteInPlace(location.NewTemporaryPath(), path, body.GetData(),
                                                            length);
                     },
                     static_cast<std::int64_t>(length), {}, {}, false, {}, {}};
    return DescribeBody(headerLines, request, coding, &inMemory) && StoreLocked(key, headerLines, &inMemory);
}

bool CacheDatabase::StoreLocked(const std::string& key, const Http::Base::HeaderLines& headerLines,
                                const NewBody* newBody, const std::string* expectedBody) {
    if (!IsStorable(headerLines)) return false;

    std::string name, path;
    if (newBody != nullptr) {
        // A database whose statements do not compile gets no body file either.
        CacheStatement probe(connection, kInsertSql);
        if (!probe.IsCompiled()) return NoteResult(SQLITE_ERROR);
        name = NewBodyFileName(key);
        path = location.BodyPath(name);
        if (!newBody->putInPlace(path)) return false;
    }
    std::string oldName;
    if (!SwitchRow(key, headerLines, name, newBody, expectedBody, &oldName)) {
        if (newBody != nullptr) platform::RemoveFile(path.c_str());
        return false;
    }
    if (!oldName.empty() && oldName != name) RemoveOldBody(key, oldName);
    return true;
}

bool CacheDatabase::SwitchRow(const std::string& key, const Http::Base::HeaderLines& headerLines,
                              const std::string& newName, const NewBody* newBody, const std::string* expectedBody,
                              std::string* oldName) {
    CacheTransaction transaction(connection);
    NoteResult(transaction.BeginResult());
    if (!transaction.IsOpen()) return false;

    std::optional<std::string> current, storedLifetime;
    {
        CacheStatement select(connection, kSelectBodySql);
        select.Bind(1, key);
        int result = Step(select);
        if (result != SQLITE_ROW && result != SQLITE_DONE) return false;
        current = select.ColumnText(0);
        if (result == SQLITE_ROW && !current) current = std::string();
        storedLifetime = select.ColumnText(1);
    }
    const bool hasRow = current.has_value();
    if (expectedBody != nullptr && (!hasRow || *current != *expectedBody)) return false;
    // Without a new body the row keeps the file it names; a new row without
    // one names a file that does not exist, so nothing is served for it.
    std::string name = newName;
    if (newBody == nullptr) name = hasRow && IsBodyFileNameOf(*current, key) ? *current : NewBodyFileName(key);

    using Http::Base::FindHeader;
    // Every text is bound without a copy, so each lives here until its step.
    const std::optional<std::string> lastModified = Text(FindHeader(headerLines, "Last-Modified"));
    const std::optional<std::string> etag = Text(FindHeader(headerLines, "ETag"));
    // Date: the arrival less the age the answer had already (its Age, or
    // how far its Date lies behind), so that the lifetime counts from the
    // moment it was new.
    const std::int64_t arrival = platform::CurrentTime();
    const std::string storedAt = StoredAtText(headerLines, arrival);
    // The lifetime from max-age, else from Expires minus Date (or the
    // arrival); a 304 that carries none leaves the one its stored answer had.
    std::optional<std::string> lifetime = LifetimeText(headerLines, arrival);
    if (!lifetime && newBody == nullptr) lifetime = storedLifetime;
    const std::string mustRevalidate = MustRevalidate(headerLines) ? "1" : "0";
    int result;
    if (!hasRow) {
        CacheStatement insert(connection, kInsertSql);
        insert.Bind(1, key);
        insert.Bind(2, lastModified);
        insert.Bind(3, etag);
        insert.Bind(4, lifetime);
        insert.Bind(5, storedAt);
        insert.Bind(6, name);
        result = Step(insert);
    } else {
        CacheStatement update(connection, kUpdateSql);
        update.Bind(1, lastModified);
        update.Bind(2, etag);
        update.Bind(3, lifetime);
        update.Bind(4, storedAt);
        update.Bind(5, name);
        update.Bind(6, key);
        result = Step(update);
    }
    if (result != SQLITE_DONE) return false;
    if (newBody != nullptr) {
        const std::string length = std::to_string(newBody->length);
        CacheStatement record(connection, kSaveRecordSql);
        record.Bind(1, key);
        record.Bind(2, name);
        record.Bind(3, length);
        record.Bind(4, newBody->varyNames);
        record.Bind(5, newBody->varyDigest);
        const std::string decoded = newBody->decoded ? "1" : "0";
        record.Bind(6, decoded);
        record.Bind(7, newBody->cookies);
        record.Bind(8, newBody->headers);
        record.Bind(9, mustRevalidate);
        if (Step(record) != SQLITE_DONE) return false;
    } else if (!Http::Base::FindHeaders(headerLines, "Cache-Control").empty()) {
        CacheStatement record(connection, kUpdateRevalidateSql);
        record.Bind(1, mustRevalidate);
        record.Bind(2, key);
        record.Bind(3, name);
        if (Step(record) != SQLITE_DONE) return false;
    }
    if (!NoteResult(transaction.Commit() ? SQLITE_OK : sqlite3_errcode(connection))) return false;
    // The file the row named before, which a new body replaces.
    if (newBody != nullptr && hasRow && IsBodyFileNameOf(*current, key)) *oldName = *current;
    return true;
}

void CacheDatabase::RemoveOldBody(const std::string& key, const std::string& oldName) {
    // A name of the own form belongs to one store of one key. A name made
    // by EncodeFileName may be another key's too on a file system that
    // ignores letter case.
    if (!IsOwnBodyFileName(oldName)) {
        CacheStatement others(connection, kOthersNamingSql);
        others.Bind(1, oldName);
        others.Bind(2, key);
        if (Step(others) != SQLITE_ROW || others.ColumnText(0) != std::string("0")) return;
    }
    platform::RemoveFile(location.BodyPath(oldName).c_str());
}

bool CacheDatabase::Forget(const char* key) {
    if (key == nullptr || *key == '\0') return false;
    CriticalSectionGuard guard(lock);
    if (!enabled.load(std::memory_order_relaxed)) return true;
    bool forgotten = false;
    try {
        const std::string keyText(key);
        {
            // Most writes touch URLs never downloaded: a read tells, and
            // nothing waits for the write lock.
            CacheStatement count(connection, kCountStoredSql);
            count.Bind(1, keyText);
            if (Step(count) == SQLITE_ROW && count.ColumnText(0) == std::string("0")) return true;
        }
        std::optional<std::string> name;
        {
            CacheTransaction transaction(connection);
            NoteResult(transaction.BeginResult());
            if (transaction.IsOpen()) {
                int found;
                {
                    CacheStatement select(connection, kSelectBodySql);
                    select.Bind(1, keyText);
                    found = Step(select);
                    if (found == SQLITE_ROW) name = select.ColumnText(0);
                }
                CacheStatement row(connection, kForgetRowSql), record(connection, kForgetRecordSql);
                row.Bind(1, keyText);
                record.Bind(1, keyText);
                forgotten = (found == SQLITE_ROW || found == SQLITE_DONE) && Step(row) == SQLITE_DONE &&
                            Step(record) == SQLITE_DONE &&
                            NoteResult(transaction.Commit() ? SQLITE_OK : sqlite3_errcode(connection));
            }
        }
        if (forgotten && name && IsBodyFileNameOf(*name, keyText)) RemoveOldBody(keyText, *name);
    } catch (...) {
        forgotten = false;
    }
    RecoverIfDamaged();
    return forgotten;
}
