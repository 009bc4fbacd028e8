#include "cache/CacheDatabase.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <vector>

#include "cache/CacheFileName.h"
#include "cache/CacheStatement.h"
#include "cache/Freshness.h"
#include "platform/Faults.h"
#include "platform/Platform.h"

namespace {

const char kInsertSql[] = "INSERT INTO HttpCache VALUES(?, ?, ?, ?, ?, ?)";
// Date is set as well, so that a row a 304 has just confirmed counts its new
// lifetime from the confirmation.
const char kUpdateSql[] = "UPDATE HttpCache SET LastModified=?, ETag=?, MaxAge=?, Date=?, Body=? WHERE key=?";
const char kSelectRowSql[] = "SELECT * FROM HttpCache WHERE key=?";
const char kSelectBodySql[] = "SELECT Body FROM " "HttpCache" " WHERE key=?";

// The row's columns as "SELECT *" gives them.
const char* const kEntryColumns[] = {nullptr, LastModifiedColumn, ETagColumn, MaxAgeColumn, DateColumn};
constexpr int kFirstEntryColumn = 1;
constexpr int kLastEntryColumn = 4;

// Body files are written in pieces of this size.
constexpr std::size_t kWriteChunk = 64 * 1024;

std::optional<std::string> Text(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool HasKey(const char* key) { return key != nullptr && *key != '\0'; }

bool SameText(const std::string* a, const std::string* b) {
    return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

// Whether two entries hold the same validators (both absent counts as the same).
bool SameValidators(const CacheEntry& a, const CacheEntry& b) {
    return SameText(a.Find(LastModifiedColumn), b.Find(LastModifiedColumn)) &&
           SameText(a.Find(ETagColumn), b.Find(ETagColumn));
}

// The size of the file at path; 0 when it cannot be opened.
std::int64_t SizeOfFile(const std::string& path) {
    std::FILE* file = platform::OpenFile(path.c_str(), "rb");
    if (file == nullptr) return 0;
    std::int64_t size = platform::FileSize(file);
    std::fclose(file);
    return size > 0 ? size : 0;
}

}  // namespace

CacheDatabase& CacheDatabase::Instance() {
    static Immortal<CacheDatabase> instance;
    return instance.Get();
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
    if (directory == nullptr) return false;
    databasePath = std::string(directory) + platform::PathSeparator() + DatabaseFileName;
    // SQLite leaves a connection in `connection` also when it cannot open the
    // file (only a failed allocation leaves none); statements on it then fail.
    sqlite3_open_v2(databasePath.c_str(), &connection,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (connection == nullptr) return false;
    // Fails, changing nothing, when the table exists from an earlier run.
    sqlite3_exec(connection, createTableSql, nullptr, nullptr, nullptr);
    RemoveTemporaryFiles(directory);
    enabled.store(true, std::memory_order_release);
    return true;
}

void CacheDatabase::RemoveTemporaryFiles(const char* directory) {
    try {
        std::vector<std::string> names;
        if (!platform::ListFiles(directory, &names)) return;
        for (const std::string& name : names)
            if (IsTemporaryFileName(name)) platform::RemoveFile(BodyFilePath(databasePath, name).c_str());
    } catch (...) {
        // Out of memory: the files stay until the next Open.
    }
}

void CacheDatabase::Close() {
    CriticalSectionGuard guard(lock);
    if (connection == nullptr) return;
    enabled.store(false, std::memory_order_release);
    databasePath.clear();
    // Every statement is finalized before its operation returns, so nothing
    // keeps the connection open.
    sqlite3_close_v2(connection);
    connection = nullptr;
}

bool CacheDatabase::Lookup(const char* key, CacheEntry& entry) {
    CriticalSectionGuard guard(lock);
    if (connection == nullptr || !HasKey(key)) return false;
    try {
        return LookupLocked(key, entry);
    } catch (...) {
        return false;
    }
}

bool CacheDatabase::LookupLocked(const std::string& key, CacheEntry& entry) {
    {
        CacheStatement selectRow(connection, kSelectRowSql);
        selectRow.Bind(1, key);
        selectRow.Step();
        for (int column = kFirstEntryColumn; column <= kLastEntryColumn; ++column) {
            std::optional<std::string> text = selectRow.ColumnText(column);
            if (text) entry.Add(kEntryColumns[column], *text);
        }
    }
    if (entry.IsEmpty()) return false;
    std::string name;
    if (!SelectBodyName(key, &name)) return false;
    return SizeOfFile(BodyFilePath(databasePath, name)) != 0;
}

bool CacheDatabase::SelectBodyName(const std::string& key, std::string* name) {
    CacheStatement selectBody(connection, kSelectBodySql);
    selectBody.Bind(1, key);
    selectBody.Step();
    std::optional<std::string> text = selectBody.ColumnText(0);
    if (!text) return false;
    *name = *text;
    return true;
}

bool CacheDatabase::CopyCachedBody(const char* key, CurlStream::CurlData* sink) {
    CriticalSectionGuard guard(lock);
    if (connection == nullptr || !HasKey(key) || sink == nullptr) return false;
    try {
        return CopyLocked(key, sink);
    } catch (...) {
        return false;
    }
}

bool CacheDatabase::CopyConfirmedBody(const char* key, const CacheEntry& sent,
                                      const Http::Base::HeaderLines& headerLines, CurlStream::CurlData* sink) {
    CriticalSectionGuard guard(lock);
    if (databasePath.empty() || connection == nullptr || !HasKey(key) || sink == nullptr) return false;
    try {
        CacheEntry stored;
        LookupLocked(key, stored);
        if (stored.IsEmpty() || !SameValidators(stored, sent)) return false;
        if (!CopyLocked(key, sink)) return false;
        StoreLocked(key, headerLines, nullptr);
        return true;
    } catch (...) {
        return false;
    }
}

bool CacheDatabase::CopyLocked(const std::string& key, CurlStream::CurlData* sink) {
    std::string name;
    if (!SelectBodyName(key, &name)) return false;
    std::FILE* file = platform::OpenFile(BodyFilePath(databasePath, name).c_str(), "rb");
    if (file == nullptr) return false;
    std::int64_t size = platform::FileSize(file);
    bool done = false;
    // The body is read into one buffer of the file's size and passed on in one
    // call; a body too large to hold in memory is not served.
    if (size > 0 && static_cast<std::uint64_t>(size) <= SIZE_MAX &&
        !platform::FaultFires(platform::FaultPoint::Allocation)) {
        const std::size_t bytes = static_cast<std::size_t>(size);
        char* buffer = new (std::nothrow) char[bytes];
        if (buffer != nullptr) {
            try {
                if (std::fread(buffer, bytes, 1, file) == 1) done = sink->Write(buffer, bytes, 1) == bytes;
            } catch (...) {
                done = false;
            }
            delete[] buffer;
        }
    }
    std::fclose(file);
    return done;
}

bool CacheDatabase::Store(const char* key, const Http::Base::HeaderLines& headerLines,
                          const CurlStream::BufferWriter* body, bool writeBody) {
    CriticalSectionGuard guard(lock);
    if (databasePath.empty() || connection == nullptr || !HasKey(key) || body == nullptr) return false;
    try {
        if (!writeBody) return StoreLocked(key, headerLines, nullptr);
        return StoreLocked(key, headerLines, FromMemory(*body));
    } catch (...) {
        return false;
    }
}

bool CacheDatabase::Store(const char* key, const Http::Base::HeaderLines& headerLines, CurlStream::CacheWriter* copy,
                          bool writeBody) {
    CriticalSectionGuard guard(lock);
    if (databasePath.empty() || connection == nullptr || !HasKey(key) || copy == nullptr) return false;
    if (writeBody && !copy->HasCopy()) return false;
    try {
        if (!writeBody) return StoreLocked(key, headerLines, nullptr);
        if (copy->SpillPath().empty()) return StoreLocked(key, headerLines, FromMemory(*copy));
        return StoreLocked(key, headerLines, [this, copy](const std::string& name) {
            // The copy is complete in its temporary file: it becomes the body
            // file in one step.
            if (!copy->FinishSpill()) return false;
            if (!platform::RenameFileOver(copy->SpillPath().c_str(), BodyFilePath(databasePath, name).c_str()))
                return false;
            copy->ReleaseSpill();
            return true;
        });
    } catch (...) {
        return false;
    }
}

std::function<bool(const std::string& name)> CacheDatabase::FromMemory(const CurlStream::BufferWriter& body) {
    return [this, &body](const std::string& name) {
        return ReplaceBodyFile(name, body.GetData(), static_cast<std::size_t>(body.GetLength()));
    };
}

std::string CacheDatabase::NewTemporaryPath() {
    CriticalSectionGuard guard(lock);
    if (!enabled.load(std::memory_order_relaxed)) return std::string();
    try {
        return BodyFilePath(databasePath, TemporaryFileName());
    } catch (...) {
        return std::string();
    }
}

bool CacheDatabase::StoreLocked(const std::string& key, const Http::Base::HeaderLines& headerLines,
                                const std::function<bool(const std::string& name)>& writeBodyFile) {
    using Http::Base::FindHeader;
    const char* lastModified = FindHeader(headerLines, "Last-Modified");
    const char* etag = FindHeader(headerLines, "ETag");
    const char* cacheControl = FindHeader(headerLines, "Cache-Control");
    const char* date = FindHeader(headerLines, "Date");
    const char* expires = FindHeader(headerLines, "Expires");
    if (!IsStorable(lastModified, etag, cacheControl, expires)) return false;

    // Every text is bound without a copy, so each lives here until its step.
    const std::string name = EncodeFileName(key);
    const std::optional<std::string> lastModifiedText = Text(lastModified);
    const std::optional<std::string> etagText = Text(etag);
    const std::optional<std::string> lifetimeText = LifetimeText(cacheControl, date, expires);
    const std::optional<std::string> maxAgeText = MaxAgeText(cacheControl);
    const std::string storedAt = StoredAtText();

    // A database whose statements do not compile gets no body file either.
    CacheStatement insert(connection, kInsertSql);
    if (!insert.IsCompiled()) return false;
    if (writeBodyFile && !writeBodyFile(name)) return false;

    insert.Bind(1, key);
    insert.Bind(2, lastModifiedText);
    insert.Bind(3, etagText);
    insert.Bind(4, lifetimeText);
    insert.Bind(5, storedAt);
    insert.Bind(6, name);
    if (insert.Step() == SQLITE_DONE) return true;
    // In practice the key has a row already, and the unique key refuses a
    // second one. The update takes only max-age, never a lifetime from Expires.
    insert.Finalize();
    CacheStatement update(connection, kUpdateSql);
    update.Bind(1, lastModifiedText);
    update.Bind(2, etagText);
    update.Bind(3, maxAgeText);
    update.Bind(4, storedAt);
    update.Bind(5, name);
    update.Bind(6, key);
    return update.Step() == SQLITE_DONE;
}

bool CacheDatabase::ReplaceBodyFile(const std::string& name, const char* data, std::size_t length) {
    const std::string temporary = BodyFilePath(databasePath, TemporaryFileName());
    std::FILE* file = platform::OpenFile(temporary.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = true;
    for (std::size_t offset = 0; written && offset < length; offset += kWriteChunk) {
        std::size_t piece = length - offset < kWriteChunk ? length - offset : kWriteChunk;
        written = platform::WriteBytes(file, data + offset, piece) == piece;
    }
    // Closing flushes what the C runtime still holds; that can fail too.
    if (std::fclose(file) != 0) written = false;
    if (written && platform::RenameFileOver(temporary.c_str(), BodyFilePath(databasePath, name).c_str()))
        return true;
    platform::RemoveFile(temporary.c_str());
    return false;
}
