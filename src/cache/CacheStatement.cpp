/*
 * Wraps one prepared statement and remembers its last result. A refused bind is recorded and
 * reported by the next Step, so callers can bind several texts and check once. ColumnText reads a
 * row only while that last result is SQLITE_ROW.
 */
#include "cache/CacheStatement.h"

#include <climits>

CacheStatement::CacheStatement(sqlite3* connection, const std::string& text) {
    // SQLite takes the length as an int, so a longer text is refused before the cast could change
    // it.
    if (connection == nullptr || text.size() > static_cast<std::size_t>(INT_MAX)) return;
    if (sqlite3_prepare_v2(connection, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

void CacheStatement::Bind(int index, const std::optional<std::string>& text) {
    if (text) Bind(index, *text);
}

void CacheStatement::Bind(int index, const std::string& text) {
    if (statement == nullptr) return;
    // Never bind a text cut short, nor step with it left NULL.
    if (text.size() > static_cast<std::size_t>(INT_MAX) ||
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK)
        bindRefused = true;
}

int CacheStatement::Step() {
    if (statement == nullptr)
        lastStep = SQLITE_MISUSE;
    else if (bindRefused)
        lastStep = SQLITE_TOOBIG;
    else
        lastStep = sqlite3_step(statement);
    return lastStep;
}

std::optional<std::string> CacheStatement::ColumnText(int index) const {
    if (statement == nullptr || lastStep != SQLITE_ROW) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(statement, index);
    if (text == nullptr) return std::nullopt;
    // Asked after the text, because fetching the text may convert the value and change its size.
    // The count keeps embedded zero bytes.
    int bytes = sqlite3_column_bytes(statement, index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

// May be called again, as the destructor does: the null statement stops a second finalize, and
// resetting lastStep stops ColumnText from reading.
void CacheStatement::Finalize() {
    if (statement != nullptr) sqlite3_finalize(statement);
    statement = nullptr;
    lastStep = SQLITE_MISUSE;
}
