#include "cache/CacheDatabase.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "cache/CacheBodyFile.h"
#include "cache/CacheFileName.h"
#include "cache/CacheStatement.h"
#include "cache/StoredLines.h"
#include "cache/Vary.h"
#include "platform/Platform.h"

namespace {

const char kSelectRowSql[] = "SELECT * FROM HttpCache WHERE key=?";
// The lines a 304 updated, for the record of the body it confirmed.
const char kUpdateHeadersSql[] = "UPDATE ZopEntry SET Headers=? WHERE key=? AND Body=?";
const char kSelectRecordSql[] =
    "SELECT Body, Length, Vary, VaryDigest, Decoded, Cookies, Headers, MustRevalidate FROM ZopEntry WHERE key=?";

// The row's columns as "SELECT *" gives them.
constexpr int kKeyColumn = 0;
const char* const kEntryColumns[] = {nullptr, LastModifiedColumn, ETagColumn, MaxAgeColumn, DateColumn};
constexpr int kFirstEntryColumn = 1;
constexpr int kLastEntryColumn = 4;
constexpr int kBodyColumn = 5;

bool HasKey(const char* key) { return key != nullptr && *key != '\0'; }

bool SameText(const std::string* a, const std::string* b) {
    return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

// Whether two entries hold the same validators (both absent counts as the same).
bool SameValidators(const CacheEntry& a, const CacheEntry& b) {
    return SameText(a.Find(LastModifiedColumn), b.Find(LastModifiedColumn)) &&
           SameText(a.Find(ETagColumn), b.Find(ETagColumn));
}

std::optional<std::int64_t> Number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    long long value = std::strtoll(text->c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || value < 0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

CacheDatabase& CacheDatabase::Instance() {
    static Immortal<CacheDatabase> instance;
    return instance.Get();
}

void CacheDatabase::Close() {
    CriticalSectionGuard guard(lock);
    if (connection == nullptr) return;
    enabled.store(false, std::memory_order_release);
    CloseConnection();
    location.Clear();
}

int CacheDatabase::Step(CacheStatement& statement) {
    int result = statement.Step();
    if (result != SQLITE_ROW && result != SQLITE_DONE) NoteResult(result);
    return result;
}

bool CacheDatabase::NoteResult(int result) {
    int primary = result & 0xFF;
    if (primary != SQLITE_OK && primary != SQLITE_ROW && primary != SQLITE_DONE && connection != nullptr)
        primary = sqlite3_errcode(connection) & 0xFF;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) damaged = true;
    return result == SQLITE_OK;
}

bool CacheDatabase::ReadRow(const std::string& key, Row* row) {
    {
        CacheStatement select(connection, kSelectRowSql);
        select.Bind(1, key);
        if (Step(select) != SQLITE_ROW) return false;
        // A damaged index can lead to another key's row; a damaged or
        // tampered row can name a file that is not this key's.
        if (select.ColumnText(kKeyColumn) != key) return false;
        std::optional<std::string> body = select.ColumnText(kBodyColumn);
        if (!body || !IsBodyFileNameOf(*body, key)) return false;
        row->body = *body;
        for (int column = kFirstEntryColumn; column <= kLastEntryColumn; ++column) {
            std::optional<std::string> text = select.ColumnText(column);
            if (text) row->entry.Add(kEntryColumns[column], *text);
        }
    }
    if (row->entry.IsEmpty()) return false;
    CacheStatement record(connection, kSelectRecordSql);
    record.Bind(1, key);
    // The record counts only for the file it was made for: a program that
    // knows nothing of it may have switched the row since. A record that
    // cannot be read (no memory, a lock held too long) is no missing
    // record: the row is not used at all.
    const int found = Step(record);
    if (found != SQLITE_ROW && found != SQLITE_DONE) return false;
    if (found == SQLITE_ROW && record.ColumnText(0) == row->body) {
        row->length = Number(record.ColumnText(1));
        row->varyNames = record.ColumnText(2).value_or(std::string());
        row->varyDigest = record.ColumnText(3);
        if (std::optional<std::string> decoded = record.ColumnText(4)) row->decoded = *decoded == "1";
        row->cookies = record.ColumnText(5).value_or(std::string());
        row->headers = record.ColumnText(6);
        if (std::optional<std::string> mustRevalidate = record.ColumnText(7))
            row->entry.Add(MustRevalidateRecord, *mustRevalidate);
    }
    return true;
}

bool CacheDatabase::Serves(const Row& row, const RequestLines& request) {
    // An answer drawn with cookies is served only to requests that send the
    // same ones; one drawn without (or not recorded) only to requests that
    // send none.
    if (row.cookies != CacheVary::CookieDigest(request)) return false;
    if (!row.varyNames || row.varyNames->empty()) return true;
    return row.varyDigest == CacheVary::VaryDigest(*row.varyNames, request);
}

CacheDatabase::CodingVerdict CacheDatabase::ForCoding(const Row& row, const BodyCoding& coding) {
    const bool decoded = row.decoded.value_or(false);
    // A decoded body is not what the server sends a download that decodes
    // nothing (a server may encode unasked), nor one with the host's own
    // Accept-Encoding line, which asked for the encoded bytes.
    if (decoded) return coding.decodes && !coding.hostAsksEncoding ? CodingVerdict::Serve : CodingVerdict::Refuse;
    // Bytes as received may be encoded (a host's own Accept-Encoding line
    // stored them, or the server encoded unasked); nothing tells: the
    // server is asked.
    return coding.decodes ? CodingVerdict::RevalidateOnly : CodingVerdict::Serve;
}

bool CacheDatabase::DescribeBody(const Http::Base::HeaderLines& headerLines, const RequestLines& request,
                                 const BodyCoding& coding, NewBody* body) {
    std::optional<std::string> names = CacheVary::VaryNames(headerLines);
    if (!names) return false;
    body->varyNames = *names;
    body->varyDigest = CacheVary::VaryDigest(*names, request);
    body->cookies = CacheVary::CookieDigest(request);
    body->headers = CacheLines::Kept(headerLines);
    body->decoded = coding.decodes;
    return true;
}

bool CacheDatabase::OpenBody(const Row& row, CacheBodyFile* body, std::int64_t* length) {
    if (!body->Open(location.BodyPath(row.body))) return false;
    const std::int64_t size = body->Size();
    if (size <= 0 || (row.length && *row.length != size)) return false;
    *length = size;
    return true;
}

bool CacheDatabase::Lookup(const char* key, CacheEntry& entry, const RequestLines& request, const BodyCoding& coding,
                           bool* revalidateOnly) {
    if (revalidateOnly != nullptr) *revalidateOnly = false;
    CriticalSectionGuard guard(lock);
    if (connection == nullptr || !HasKey(key)) return false;
    bool found = false;
    try {
        Row row;
        CacheBodyFile body;
        std::int64_t length = 0;
        found = ReadRow(key, &row) && Serves(row, request);
        const CodingVerdict verdict = found ? ForCoding(row, coding) : CodingVerdict::Refuse;
        // A row refused to this coding lends it no validators either.
        if (verdict == CodingVerdict::Refuse) row.entry.Clear();
        found = verdict != CodingVerdict::Refuse && OpenBody(row, &body, &length);
        if (found && verdict == CodingVerdict::RevalidateOnly) {
            found = false;
            if (revalidateOnly != nullptr) *revalidateOnly = true;
        }
        for (const char* name : {LastModifiedColumn, ETagColumn, MaxAgeColumn, DateColumn, MustRevalidateRecord})
            if (const std::string* text = row.entry.Find(name)) entry.Add(name, *text);
    } catch (...) {
        found = false;
    }
    RecoverIfDamaged();
    return found;
}

bool CacheDatabase::CopyLocked(const Row& row, CurlStream::CurlData* sink) {
    CacheBodyFile body;
    std::int64_t length = 0;
    return OpenBody(row, &body, &length) && body.CopyTo(sink, length);
}

bool CacheDatabase::CopyCachedBody(const char* key, CurlStream::CurlData* sink, const RequestLines& request,
                                   const BodyCoding& coding, ServedAnswer* served) {
    CriticalSectionGuard guard(lock);
    if (connection == nullptr || !HasKey(key) || sink == nullptr) return false;
    bool done = false;
    try {
        Row row;
        done = ReadRow(key, &row) && Serves(row, request) && ForCoding(row, coding) == CodingVerdict::Serve &&
               CopyLocked(row, sink);
        if (done && served != nullptr) {
            served->headers = row.headers;
            served->entry = row.entry;
        }
    } catch (...) {
        done = false;
    }
    RecoverIfDamaged();
    return done;
}

bool CacheDatabase::CopyConfirmedBody(const char* key, const CacheEntry& sent,
                                      const Http::Base::HeaderLines& headerLines, CurlStream::CurlData* sink,
                                      const RequestLines& request, const BodyCoding& coding, ServedAnswer* served) {
    CriticalSectionGuard guard(lock);
    if (!enabled.load(std::memory_order_relaxed) || !HasKey(key) || sink == nullptr) return false;
    bool done = false;
    try {
        Row row;
        done = ReadRow(key, &row) && Serves(row, request) && ForCoding(row, coding) == CodingVerdict::Serve &&
               SameValidators(row.entry, sent) && CopyLocked(row, sink);
        // The body served is the one the 304 confirmed; the row takes the
        // 304's validators only while it still names that body (another
        // process may have stored a new answer since).
        if (done) {
            StoreLocked(key, headerLines, nullptr, &row.body);
            // The stored lines as the 304 updates them, kept for the next use.
            if (row.headers) {
                const std::string updated = CacheLines::Updated(*row.headers, headerLines);
                const std::string keyText = key;
                CacheStatement update(connection, kUpdateHeadersSql);
                update.Bind(1, updated);
                update.Bind(2, keyText);
                update.Bind(3, row.body);
                Step(update);
                row.headers = updated;
            }
            if (served != nullptr) {
                served->headers = row.headers;
                served->entry = row.entry;
            }
        }
    } catch (...) {
        done = false;
    }
    RecoverIfDamaged();
    return done;
}

bool CacheDatabase::Store(const char* key, const Http::Base::HeaderLines& headerLines,
                          const CurlStream::BufferWriter* body, bool writeBody, const RequestLines& request,
                          const BodyCoding& coding) {
    CriticalSectionGuard guard(lock);
    if (!enabled.load(std::memory_order_relaxed) || !HasKey(key) || body == nullptr) return false;
    bool stored = false;
    try {
        stored = writeBody ? StoreFromMemory(key, headerLines, *body, request, coding) : StoreLocked(key, headerLines, nullptr);
    } catch (...) {
        stored = false;
    }
    RecoverIfDamaged();
    return stored;
}

bool CacheDatabase::Store(const char* key, const Http::Base::HeaderLines& headerLines, CurlStream::CacheWriter* copy,
                          bool writeBody, const RequestLines& request, const BodyCoding& coding) {
    if (copy == nullptr || !HasKey(key)) return false;
    // A copy in a temporary file is written out first, with the lock left
    // (its writing thread may still have a few buffers to write).
    if (writeBody && !copy->SpillPath().empty() && !copy->FinishSpill()) return false;
    CriticalSectionGuard guard(lock);
    if (!enabled.load(std::memory_order_relaxed)) return false;
    if (writeBody && !copy->HasCopy()) return false;
    bool stored = false;
    try {
        if (!writeBody) {
            stored = StoreLocked(key, headerLines, nullptr);
        } else if (copy->SpillPath().empty()) {
            stored = StoreFromMemory(key, headerLines, *copy, request, coding);
        } else {
            // The copy is complete in its temporary file: it becomes the body
            // file in one step.
            NewBody spilled{[copy](const std::string& path) {
                                if (!copy->FinishSpill()) return false;
                                if (!platform::RenameFileOver(copy->SpillPath().c_str(), path.c_str())) return false;
                                copy->ReleaseSpill();
                                return true;
                            },
                            copy->CopyLength(), {}, {}, false, {}, {}};
            stored = DescribeBody(headerLines, request, coding, &spilled) && StoreLocked(key, headerLines, &spilled);
        }
    } catch (...) {
        stored = false;
    }
    RecoverIfDamaged();
    return stored;
}

std::string CacheDatabase::NewTemporaryPath() {
    CriticalSectionGuard guard(lock);
    if (!enabled.load(std::memory_order_relaxed)) return std::string();
    try {
        return location.NewTemporaryPath();
    } catch (...) {
        return std::string();
    }
}

bool CacheDatabase::HoldsFile(const char* path) {
    CriticalSectionGuard guard(lock);
    if (!enabled.load(std::memory_order_relaxed) || path == nullptr) return false;
    try {
        return location.Holds(path);
    } catch (...) {
        // Unable to tell: the file is treated as one of the cache's.
        return true;
    }
}
