// Helpers of the cache database tests: a fresh cache directory per test,
// files read and written whole, and the database read with a connection of
// the test's own, so what the cache stored is checked as it lies on disk.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheBodyFile.h"
#include "cache/CacheDatabase.h"
#include "cache/CacheFileName.h"
#include "curlstream/BufferWriter.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "support/TestServers.h"
#include "support/TestFiles.h"

namespace cachetest {

// A directory of its own under the working directory, removed with
// everything in it when the object goes (closing the cache first). Its name holds a non-ASCII
// character, so the UTF-8 paths of the database and the body files are used.
class CacheDirectory {
public:
    explicit CacheDirectory(const std::string& stem)
        : path("zop-test-cache-" + stem + "-\xC3\xA9-" + testsupport::UniqueToken()) {
        std::filesystem::create_directories(std::filesystem::u8path(path));
    }
    ~CacheDirectory() {
        // Windows removes no file that is open, and the database is open
        // while the cache is.
        CacheDatabase::Instance().Close();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
    }
    CacheDirectory(const CacheDirectory&) = delete;
    CacheDirectory& operator=(const CacheDirectory&) = delete;

    std::string File(const std::string& name) const { return path + platform::PathSeparator() + name; }
    // The body file that key's row names (the name EncodeFileName gives the
    // key while it has no row).
    std::string BodyOf(const std::string& key) const;
    std::string Database() const { return File(DatabaseFileName); }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        platform::ListFiles(path.c_str(), &names);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> names = Files();
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& name) { return !IsTemporaryFileName(name); }),
                    names.end());
        return names;
    }

    const std::string path;
};

inline std::optional<std::string> ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path); }

inline void WriteFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
}

// A memory body as the download's sink collects it.
struct Body {
    explicit Body(const std::string& bytes) { writer.Write(bytes.data(), 1, bytes.size()); }
    CurlStream::BufferWriter writer;
};

inline std::string Contents(const CurlStream::BufferWriter& writer) {
    return std::string(writer.GetData(), static_cast<std::size_t>(writer.GetLength()));
}

// Runs statements (one or several, separated by semicolons) on the database
// with a connection of the test's own.
inline void RunStatements(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(database.c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error)) << sql << ": " << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

using Row = std::map<std::string, std::optional<std::string>>;

// Runs sql on the database with a connection of the test's own and returns
// the rows: column name to text, nothing for NULL. key, when given, is bound
// to the statement's one parameter.
inline std::vector<Row> Query(const std::string& database, const std::string& sql,
                              const std::optional<std::string>& key = std::nullopt) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        if (key) sqlite3_bind_text(statement, 1, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                if (text != nullptr)
                    row[sqlite3_column_name(statement, i)] =
                        std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, i));
                else
                    row[sqlite3_column_name(statement, i)] = std::nullopt;
            }
            rows.push_back(row);
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// The row of key as it lies in the database; empty when there is none.
inline Row RowOf(const CacheDirectory& directory, const std::string& key, const std::string& table = "HttpCache") {
    std::vector<Row> rows = Query(directory.Database(), "SELECT * FROM " + table + " WHERE key=?", key);
    EXPECT_LE(rows.size(), 1u) << "more than one row for " << key;
    return rows.empty() ? Row{} : rows.front();
}

inline std::string CacheDirectory::BodyOf(const std::string& key) const {
    Row row = RowOf(*this, key);
    if (row.empty() || !row["Body"]) return File(EncodeFileName(key));
    return File(*row["Body"]);
}

// Every test starts and ends with the cache closed and no fault armed.
class CacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ClearFaults();
        CacheDatabase::Instance().Close();
    }
    void TearDown() override {
        platform::ClearFaults();
        CacheDatabase::Instance().Close();
    }
    CacheDatabase& cache = CacheDatabase::Instance();
};

}  // namespace cachetest
