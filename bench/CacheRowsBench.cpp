// A fresh cached answer (a 1 KiB body with Cache-Control: max-age=3600 and an
// ETag, from the test server's /resource route) served from a database of 10
// rows and from one of 100,000 rows. Goal: the large database <= 2 x the
// small one. The answer is stored by a download; the other rows are inserted
// with SQLite directly (fresh rows of other URLs of the same server, with no
// body files), since storing 100,000 answers through downloads takes long.
// Rounds alternate between the two databases; the median per call of each
// counts. Also the test server's count of connections over the timed calls.
//
//   cache_rows_bench HTTP-HOST:PORT WORK-DIR [CALLS-PER-ROUND [ROUNDS]]
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "CacheBenchSupport.h"
#include "zophttp.h"

namespace {

using namespace cachebench;

// A body file name as the cache makes one: the key in base64 with '[' and
// ']' for '+' and '/'.
std::string BodyName(const std::string& key) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";
    std::string name;
    for (std::size_t i = 0; i < key.size(); i += 3) {
        std::size_t left = key.size() - i;
        unsigned b0 = static_cast<unsigned char>(key[i]);
        unsigned b1 = left > 1 ? static_cast<unsigned char>(key[i + 1]) : 0;
        unsigned b2 = left > 2 ? static_cast<unsigned char>(key[i + 2]) : 0;
        name += alphabet[b0 >> 2];
        name += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        name += left > 1 ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        name += left > 2 ? alphabet[b2 & 63] : '=';
    }
    return name;
}

// Adds `count` fresh rows of other URLs to the database in cache (closed by
// the library meanwhile); the number of rows afterwards, -1 on failure.
long AddRows(const std::string& cache, const std::string& base, int count) {
    sqlite3* db = nullptr;
    long rows = -1;
    if (sqlite3_open((cache + "/httpCache.db").c_str(), &db) == SQLITE_OK) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO HttpCache(key, LastModified, ETag, MaxAge, Date, Body) "
                           "VALUES(?, NULL, '\"e\"', '3600', ?, ?)",
                           -1, &insert, nullptr);
        const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
        bool ok = insert != nullptr;
        for (int i = 0; ok && i < count; ++i) {
            std::string key = base + "/resource/cacherows-other-" + std::to_string(i), name = BodyName(key);
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_stmt* countRows = nullptr;
        if (ok && sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM HttpCache", -1, &countRows, nullptr) == SQLITE_OK &&
            sqlite3_step(countRows) == SQLITE_ROW)
            rows = sqlite3_column_int64(countRows, 0);
        sqlite3_finalize(countRows);
    }
    sqlite3_close(db);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cache_rows_bench HTTP-HOST:PORT WORK-DIR [CALLS-PER-ROUND [ROUNDS]]\n");
        return 2;
    }
    const std::string base = std::string("http://") + argv[1], work = argv[2];
    const int calls = argc > 3 ? std::atoi(argv[3]) : 200;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::string url = base + "/resource/cacherows", out = work + "/rows-download.bin";
    const long sizes[2] = {10, 100000};
    curl_global_init(CURL_GLOBAL_ALL);
    std::string body(1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    Control(base + "/_set/cacherows", &body,
            {"X-Set-Cache-Control: max-age=3600", "X-Set-ETag: \"cacherows\"", "Expect:"});

    std::string caches[2];
    for (int k = 0; k < 2; ++k) {
        caches[k] = work + "/rows-cache-" + std::to_string(sizes[k]);
        std::filesystem::remove_all(caches[k]);
        std::filesystem::create_directories(caches[k]);
        zopHttpSetCachePath(caches[k].c_str());
        int first = Download(url, out);
        zopHttpShutdown();  // closes the cache
        long rows = AddRows(caches[k], base, static_cast<int>(sizes[k] - 1));
        if (first != 200 || rows != sizes[k]) {
            std::fprintf(stderr, "the cache of %ld rows could not be made (status %d, %ld rows)\n", sizes[k], first,
                         rows);
            return 1;
        }
    }

    std::vector<double> times[2];
    int served[2] = {0, 0};
    const int before = Connections(base);
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            zopHttpSetCachePath(caches[k].c_str());
            Download(url, out);  // warms SQLite's page cache
            for (int i = 0; i < calls; ++i) {
                auto start = Clock::now();
                if (Download(url, out) == 304) ++served[k];
                times[k].push_back(Since(start));
            }
            zopHttpShutdown();
        }
    }
    const int opened = Connections(base) - before;
    double small = Median(times[0]), large = Median(times[1]);
    std::printf("fresh cached 1 KiB answer, median of %d calls: %ld rows %.3f ms (%d served with 304), %ld rows "
                "%.3f ms (%d served with 304), ratio %.2f (goal <= 2); connections meanwhile: %d (goal: 0)\n",
                calls * rounds, sizes[0], small * 1e3, served[0], sizes[1], large * 1e3, served[1], large / small,
                opened);
    for (const std::string& cache : caches) std::filesystem::remove_all(cache);
    std::remove(out.c_str());
    curl_global_cleanup();
    return 0;
}
