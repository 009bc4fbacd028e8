// One SQL statement of the cache database, compiled from its full text and
// length, stepped once and finalized when the object goes. A statement that
// failed to compile binds and steps nothing.
//
// Texts are bound without a copy (SQLITE_STATIC): each bound text must stay
// unchanged in storage of its own until the statement has been stepped. A
// parameter that is never bound stays NULL.
//
// Used only under the cache database's lock, on its one connection.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

class CacheStatement {
public:
    CacheStatement(sqlite3* connection, const std::string& text);
    ~CacheStatement() { Finalize(); }
    CacheStatement(const CacheStatement&) = delete;
    CacheStatement& operator=(const CacheStatement&) = delete;

    bool IsCompiled() const { return statement != nullptr; }
    // Binds parameter index (from 1) to text; an absent text is left unbound.
    // A text SQLite refuses (too long) makes the next Step fail.
    void Bind(int index, const std::optional<std::string>& text);
    void Bind(int index, const std::string& text);
    // One step: SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE when
    // the statement did not compile, SQLITE_TOOBIG after a refused bind).
    int Step();
    // Column index of the row the last step reached as text, or nothing for
    // NULL (and when the last step gave no row).
    std::optional<std::string> ColumnText(int index) const;
    void Finalize();

private:
    sqlite3_stmt* statement = nullptr;
    int lastStep = SQLITE_MISUSE;
    bool bindRefused = false;
};
