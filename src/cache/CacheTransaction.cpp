/*
 * Ties a write transaction to an object's lifetime. The open flag is set when BEGIN succeeds and
 * decides both whether Commit runs and whether the destructor rolls back.
 */
#include "cache/CacheTransaction.h"

#include <sqlite3.h>

CacheTransaction::CacheTransaction(sqlite3* db) : connection(db) {
    beginResult = connection != nullptr ? sqlite3_exec(connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)
                                        : SQLITE_MISUSE;
    open = beginResult == SQLITE_OK;
}

CacheTransaction::~CacheTransaction() {
    if (open) sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool CacheTransaction::Commit() {
    if (!open) return false;
    if (sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
        // Keeps the destructor from issuing a ROLLBACK after the commit; a second Commit returns
        // false.
        open = false;
        return true;
    }
    // A failed COMMIT may leave the transaction open; the destructor rolls
    // it back.
    return false;
}
