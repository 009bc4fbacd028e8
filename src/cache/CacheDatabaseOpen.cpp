// Opening and closing the cache database, and what happens when SQLite finds
// it damaged: the file is set aside under a new name and a new database made
// in its place.
#include "cache/CacheDatabase.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "cache/CacheStatement.h"
#include "platform/Platform.h"

namespace {

const char kTableExistsSql[] = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='HttpCache'";
const char kCreateRecordsSql[] =
    "CREATE TABLE IF NOT EXISTS ZopEntry(key TEXT PRIMARY KEY, Body TEXT NOT NULL, Length INTEGER NOT NULL, "
    "Vary TEXT, VaryDigest TEXT, Decoded INTEGER, Cookies TEXT, Headers TEXT, MustRevalidate INTEGER)";
// A ZopEntry of a development build before the Vary columns (one test of
// the columns, and the columns added when missing).
const char kRecordsHaveVarySql[] = "SELECT Vary, VaryDigest FROM ZopEntry LIMIT 0";
const char kAddVarySql[] = "ALTER TABLE ZopEntry ADD COLUMN Vary TEXT; ALTER TABLE ZopEntry ADD COLUMN VaryDigest TEXT";
// A ZopEntry of an earlier version, before the record of decoded bodies:
// its rows read as not recorded.
const char kRecordsHaveDecodedSql[] = "SELECT Decoded FROM ZopEntry LIMIT 0";
const char kAddDecodedSql[] = "ALTER TABLE ZopEntry ADD COLUMN Decoded INTEGER";
// ... and before the record of the cookies sent: its rows read as drawn by
// requests without cookies.
const char kRecordsHaveCookiesSql[] = "SELECT Cookies FROM ZopEntry LIMIT 0";
const char kAddCookiesSql[] = "ALTER TABLE ZopEntry ADD COLUMN Cookies TEXT";
// ... and before the stored header lines: its answers give none.
const char kRecordsHaveHeadersSql[] = "SELECT Headers FROM ZopEntry LIMIT 0";
const char kAddHeadersSql[] = "ALTER TABLE ZopEntry ADD COLUMN Headers TEXT";
// ... and before the record of must-revalidate: its rows are never served
// stale.
const char kRecordsHaveRevalidateSql[] = "SELECT MustRevalidate FROM ZopEntry LIMIT 0";
const char kAddRevalidateSql[] = "ALTER TABLE ZopEntry ADD COLUMN MustRevalidate INTEGER";
const char kCreateStateSql[] = "CREATE TABLE IF NOT EXISTS ZopState(name TEXT PRIMARY KEY, value TEXT)";
const char kAllBodiesSql[] = "SELECT Body FROM HttpCache";
// When the directory was last cleared of what crashed stores left behind.
const char kSweptAtSql[] = "SELECT value FROM ZopState WHERE name='sweptAt'";
const char kSetSweptAtSql[] = "INSERT OR REPLACE INTO ZopState(name, value) VALUES('sweptAt', ?)";
// The files SQLite keeps beside a database while it writes to it.
const char* const kCompanionSuffixes[] = {"-journal", "-wal"};

// How often, and how far apart, taking a damaged database's exclusive lock
// is tried before the set-aside waits for a later operation.
constexpr int kLockAttempts = 50;
constexpr std::uint32_t kLockRetryMs = 20;

// Takes the exclusive lock of the database file the way SQLite's own
// connections do, so that no other connection, of this process or another,
// is inside a transaction while the lock is held. SQLite cannot take it
// itself for a file it no longer reads as a database.
bool LockExclusively(sqlite3_file* file) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (file->pMethods->xLock(file, SQLITE_LOCK_SHARED) == SQLITE_OK &&
            file->pMethods->xLock(file, SQLITE_LOCK_EXCLUSIVE) == SQLITE_OK)
            return true;
        file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
        platform::SleepMilliseconds(kLockRetryMs);
    }
    return false;
}

std::atomic<int> busyTimeoutMs{CacheDatabase::kBusyTimeoutMs};

}  // namespace

void CacheDatabase::SetBusyTimeoutForTesting(int milliseconds) {
    busyTimeoutMs = milliseconds > 0 ? milliseconds : kBusyTimeoutMs;
}

bool CacheDatabase::Open(const char* directory) {
    CriticalSectionGuard guard(lock);
    try {
        return OpenLocked(directory);
    } catch (...) {
        return connection != nullptr;
    }
}

bool CacheDatabase::OpenLocked(const char* directory) {
    if (connection != nullptr) return true;
    if (directory == nullptr || *directory == '\0') return false;
    if (!location.Set(directory)) return false;
    bool opened = OpenConnection();
    if (!opened && damaged) {
        SetAsideDamaged();
        opened = OpenConnection();
    }
    damaged = false;
    if (!opened) {
        CloseConnection();
        location.Clear();
        return false;
    }
    RemoveLeftovers();
    enabled.store(true, std::memory_order_release);
    return true;
}

bool CacheDatabase::OpenConnection() {
    const std::string& path = location.DatabasePath();
    int opened = sqlite3_open_v2(path.c_str(), &connection,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (connection == nullptr) return false;
    if (opened != SQLITE_OK) return NoteResult(opened);
    // What tells this database file from one put in its place later.
    if (!platform::IdentityOfPath(path.c_str(), &databaseIdentity)) return false;
    // Another process that shares the directory holds the database's lock
    // now and then: wait for it rather than fail.
    sqlite3_busy_timeout(connection, busyTimeoutMs.load());
    // Fails, changing nothing, when the table exists from an earlier run (or
    // another process made it a moment ago); whether it is there is asked next.
    NoteResult(sqlite3_exec(connection, createTableSql, nullptr, nullptr, nullptr));
    {
        CacheStatement exists(connection, kTableExistsSql);
        if (!exists.IsCompiled()) return NoteResult(SQLITE_ERROR);
        if (Step(exists) != SQLITE_ROW) return false;
    }
    if (!NoteResult(sqlite3_exec(connection, kCreateRecordsSql, nullptr, nullptr, nullptr))) return false;
    if (sqlite3_exec(connection, kRecordsHaveVarySql, nullptr, nullptr, nullptr) != SQLITE_OK &&
        !NoteResult(sqlite3_exec(connection, kAddVarySql, nullptr, nullptr, nullptr)))
        return false;
    if (sqlite3_exec(connection, kRecordsHaveDecodedSql, nullptr, nullptr, nullptr) != SQLITE_OK &&
        !NoteResult(sqlite3_exec(connection, kAddDecodedSql, nullptr, nullptr, nullptr)))
        return false;
    if (sqlite3_exec(connection, kRecordsHaveCookiesSql, nullptr, nullptr, nullptr) != SQLITE_OK &&
        !NoteResult(sqlite3_exec(connection, kAddCookiesSql, nullptr, nullptr, nullptr)))
        return false;
    if (sqlite3_exec(connection, kRecordsHaveHeadersSql, nullptr, nullptr, nullptr) != SQLITE_OK &&
        !NoteResult(sqlite3_exec(connection, kAddHeadersSql, nullptr, nullptr, nullptr)))
        return false;
    if (sqlite3_exec(connection, kRecordsHaveRevalidateSql, nullptr, nullptr, nullptr) != SQLITE_OK &&
        !NoteResult(sqlite3_exec(connection, kAddRevalidateSql, nullptr, nullptr, nullptr)))
        return false;
    return NoteResult(sqlite3_exec(connection, kCreateStateSql, nullptr, nullptr, nullptr));
}

void CacheDatabase::CloseConnection() {
    // Every statement is finalized before its operation returns, so nothing
    // keeps the connection open.
    if (connection != nullptr) sqlite3_close_v2(connection);
    connection = nullptr;
}

void CacheDatabase::RecoverIfDamaged() {
    if (!damaged || connection == nullptr) return;
    damaged = false;
    SetAsideDamaged();
    bool opened = OpenConnection();
    damaged = false;
    if (!opened) {
        // Not even a new database can be had: the cache closes, and a later
        // Open may try again.
        enabled.store(false, std::memory_order_release);
        CloseConnection();
        location.Clear();
    }
}

bool CacheDatabase::SetAsideDamaged() {
    const std::string& path = location.DatabasePath();
    const std::string aside = location.NewAsidePath();
    sqlite3_file* file = nullptr;
    bool locked = connection != nullptr &&
                  sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
                  file != nullptr && file->pMethods != nullptr && LockExclusively(file);
    // Only the file this connection opened is moved: another process may
    // have set it aside and made a new one already.
    platform::FileIdentity now;
    const bool same = locked && platform::IdentityOfPath(path.c_str(), &now) && now == databaseIdentity;
    bool moved = same && platform::RenameFileOver(path.c_str(), aside.c_str());
    if (locked) file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
    CloseConnection();
    // Windows renames no file that is open, this connection's included; once
    // it is closed, the rename fails only while another process has it open.
    if (same && !moved) moved = platform::RenameFileOver(path.c_str(), aside.c_str());
    if (moved)
        for (const char* suffix : kCompanionSuffixes)
            platform::RenameFileOver((path + suffix).c_str(), (aside + suffix).c_str());
    return moved;
}

void CacheDatabase::RemoveLeftovers() {
    try {
        // Leftovers are removed only once they are kLeftoverAge old, so the
        // directory (which may hold very many bodies) is gone through at most
        // that often.
        const std::int64_t now = platform::CurrentTime();
        {
            CacheStatement sweptAt(connection, kSweptAtSql);
            if (Step(sweptAt) == SQLITE_ROW) {
                std::optional<std::string> value = sweptAt.ColumnText(0);
                long long last = value ? std::atoll(value->c_str()) : 0;
                if (last <= now && now - last < CacheLocation::kLeftoverAge) return;
            }
        }
        const std::string nowText = std::to_string(now);
        CacheStatement setSweptAt(connection, kSetSweptAtSql);
        setSweptAt.Bind(1, nowText);
        if (Step(setSweptAt) != SQLITE_DONE) return;
        std::set<std::string> named;
        CacheStatement all(connection, kAllBodiesSql);
        int result;
        while ((result = Step(all)) == SQLITE_ROW)
            if (std::optional<std::string> name = all.ColumnText(0)) named.insert(*name);
        // Without the whole list no body file counts as unnamed.
        if (result != SQLITE_DONE) return;
        location.RemoveLeftovers([&named](const std::string& name) { return named.count(name) != 0; });
    } catch (...) {
        // Out of memory: the files stay until the next Open.
    }
}
