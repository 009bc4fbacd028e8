// One write transaction on the cache database: BEGIN IMMEDIATE takes the
// database's write lock at once (waiting up to the connection's busy
// timeout while another connection, of this process or another, holds it),
// so the statements inside see and change the rows as one step. A
// transaction not committed is rolled back when the object goes.
//
// Used under the cache database's lock, on its one connection.
#pragma once

struct sqlite3;

class CacheTransaction {
public:
    explicit CacheTransaction(sqlite3* connection);
    ~CacheTransaction();
    CacheTransaction(const CacheTransaction&) = delete;
    CacheTransaction& operator=(const CacheTransaction&) = delete;

    // Whether the write lock was taken (the statements may run).
    bool IsOpen() const { return open; }
    // The SQLite result code of BEGIN when it failed, SQLITE_OK otherwise.
    int BeginResult() const { return beginResult; }
    // Commits: true when every change is in the database.
    bool Commit();

private:
    sqlite3* connection;
    bool open = false;
    int beginResult = 0;
};
