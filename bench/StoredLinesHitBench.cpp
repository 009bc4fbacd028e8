// A fresh cached answer that gives its stored header lines against one
// that gives none (a row stored without them, as every row was before the
// lines were kept): the same 4 KiB body and lifetime, twelve stored lines,
// in one process, in alternating rounds of zopSyncDownload calls; the
// median per call of each side and their ratio. Goal: <= 1.1 x.
//
//   stored_lines_hit_bench HTTP-HOST:PORT WORK-DIR [CALLS [ROUNDS]]
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CacheBenchSupport.h"
#include "zophttp.h"

namespace {

using cachebench::Clock;

// Sets the test server's resource name: its body and its header lines.
void SetResource(const std::string& base, const std::string& name, const std::string& body,
                 const std::vector<std::string>& lines) {
    std::vector<std::string> set;
    for (const std::string& line : lines) set.push_back("X-Set-" + line);
    cachebench::Control(base + "/_set/" + name, &body, set);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stored_lines_hit_bench HTTP-HOST:PORT WORK-DIR [CALLS [ROUNDS]]\n");
        return 2;
    }
    const std::string base = std::string("http://") + argv[1];
    const std::string work = argv[2];
    const int calls = argc > 3 ? std::atoi(argv[3]) : 500;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 9;
    const std::string cache = work + "/stored-lines-cache";
    std::filesystem::create_directories(cache);
    zopHttpStartup();
    if (zopHttpSetCachePath(cache.c_str()) != 1) return 1;
    const std::vector<std::string> lines = {
        "Cache-Control: public, max-age=86400", "ETag: \"a-long-enough-entity-tag-0123456789\"",
        "Last-Modified: Mon, 04 Jan 2027 10:00:00 GMT", "Content-Disposition: attachment; filename=\"report.pdf\"",
        "Vary: Accept-Language", "X-Request-Id: 0f8e9d2c-5b4a-4c3e-9d7f-1a2b3c4d5e6f", "Server: bench",
        "Accept-Ranges: bytes", "X-Frame-Options: DENY", "Strict-Transport-Security: max-age=31536000",
        "X-Content-Type-Options: nosniff", "Date: Mon, 04 Jan 2027 10:00:00 GMT"};
    const std::string body(4096, 'b');
    const std::string token = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string withLines = "lines-" + token, withoutLines = "none-" + token;
    SetResource(base, withLines, body, lines);
    SetResource(base, withoutLines, body, lines);
    const std::string urlWith = base + "/resource/" + withLines, urlWithout = base + "/resource/" + withoutLines;
    const std::string out = work + "/stored-lines-out.bin";
    if (cachebench::Download(urlWith, out) != 200 || cachebench::Download(urlWithout, out) != 200) return 1;
    // The second row as an earlier version stored it: no lines.
    sqlite3* db = nullptr;
    sqlite3_open((cache + "/httpCache.db").c_str(), &db);
    const std::string sql = "UPDATE ZopEntry SET Headers=NULL WHERE key='" + urlWithout + "'";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);

    std::vector<double> with, without;
    bool gaveLines = true, gaveNone = true;
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool lined = (side == 0) == (round % 2 == 0);
            const std::string& url = lined ? urlWith : urlWithout;
            Clock::time_point start = Clock::now();
            for (int i = 0; i < calls; ++i) {
                ResponseHandle response = zopSyncDownload(url.c_str(), nullptr, out.c_str());
                if (zopGetHttpCacheResult(response) != ZOPHTTP_CACHE_HIT) return 1;
                if (i == 0) {
                    const uint32_t count = zopGetHttpHeaderCount(response);
                    // The twelve, the server's Content-Type and Content-Length, an Age.
                    if (lined) gaveLines = gaveLines && count == lines.size() + 3;
                    else gaveNone = gaveNone && count == 0;
                }
                zopFreeHttp(response);
            }
            (lined ? with : without).push_back(cachebench::Since(start) / calls);
        }
    }
    const double a = cachebench::Median(with), b = cachebench::Median(without);
    std::printf("fresh hit, 4 KiB body: with 12 stored lines %.1f us per call, without lines %.1f us; ratio %.3f "
                "(goal <= 1.1)%s%s\n",
                a * 1e6, b * 1e6, a / b, gaveLines ? "" : " [lines not given]", gaveNone ? "" : " [lines given]");
    zopHttpShutdown();
    std::filesystem::remove_all(cache);
    std::remove(out.c_str());
    return 0;
}
