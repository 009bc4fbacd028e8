// A large file part posted synchronously: throughput of zopSyncPostForm
// against raw libcurl posting the same file as a multipart part through its
// own read callback, and the process's peak resident memory, which must stay
// small because the file is streamed, never loaded (goal: at most 32 MiB
// above the idle process).
//
//   form_post_bench URL [MIB]
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zophttp.h"

namespace {

using Clock = std::chrono::steady_clock;

// ru_maxrss is in KiB on Linux and is a high-water mark: it does not fall when memory is freed, so
// the order of the readings in main matters.
long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Streams the part from the open file. fread returns items, which equals the bytes libcurl expects
// when size is 1; at the end of the file it returns 0.
std::size_t ReadFile(char* buffer, std::size_t size, std::size_t count, void* file) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}
std::size_t Drop(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: form_post_bench URL [MIB]\n");
        return 2;
    }
    std::string url = argv[1];
    long mib = argc > 2 ? std::atol(argv[2]) : 256;
    std::string path = "form-post-bench.bin";
    {
        // The file is written in 1 MiB chunks and closed before any post, so both posts read
        // complete data and its creation adds little to the memory peak.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 13);
        for (long i = 0; i < mib; ++i) std::fwrite(chunk.data(), 1, chunk.size(), file);
        std::fclose(file);
    }
    zopHttpStartup();
    // Warm up both paths with a tiny post, then take the idle peak.
    ResponseHandle warm = zopSyncGet(url.c_str(), nullptr);
    zopFreeHttp(warm);
    // Taken after the warm-up, so memory needed for a first request belongs to the baseline and
    // the later difference shows what the large post adds.
    long idle = PeakRssKiB();

    auto start = Clock::now();
    // Building the form is inside the timed span, as building the mime parts is for raw libcurl.
    // Both send the same two parts in the same order.
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "kind", "bench");
    zopFormAddFile(form, "file", path.c_str());
    ResponseHandle response = zopSyncPostForm(url.c_str(), nullptr, form);
    double library = std::chrono::duration<double>(Clock::now() - start).count();
    bool ok = zopIsSuccess(response) == 1 && zopGetHttpCode(response) == 200;
    zopFreeHttp(response);
    // The form is deleted only after the synchronous post has returned.
    zopDeleteForm(form);
    // Must be read before the raw post, whose own memory could raise the same process-wide peak.
    long afterLibrary = PeakRssKiB();

    start = Clock::now();
    // A new handle has no open connection, so the raw time includes connecting.
    CURL* handle = curl_easy_init();
    curl_mime* mime = curl_mime_init(handle);
    curl_mimepart* kind = curl_mime_addpart(mime);
    curl_mime_name(kind, "kind");
    curl_mime_data(kind, "bench", CURL_ZERO_TERMINATED);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filename(part, path.c_str());
    // The declared size must match what ReadFile delivers: 256 MiB is 256 << 20 = 268,435,456
    // bytes, the size written above. No seek or free callback is given, so the file cannot be
    // rewound for a resend and is closed by hand below.
    curl_mime_data_cb(part, static_cast<curl_off_t>(mib) << 20, &ReadFile, nullptr, nullptr, file);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Drop);
    CURLcode code = curl_easy_perform(handle);
    double raw = std::chrono::duration<double>(Clock::now() - start).count();
    curl_easy_cleanup(handle);
    // The handle refers to the mime structure and its parts to the file, so they are released in
    // that order: handle, mime, file.
    curl_mime_free(mime);
    std::fclose(file);
    std::remove(path.c_str());

    std::printf("%ld MiB file part, posted synchronously to %s\n", mib, url.c_str());
    std::printf("  zopSyncPostForm: %6.2f s  %7.1f MiB/s%s\n", library, mib / library, ok ? "" : "  (FAILED)");
    std::printf("  raw libcurl:     %6.2f s  %7.1f MiB/s%s\n", raw, mib / raw, code == CURLE_OK ? "" : "  (FAILED)");
    // Both posts carry the same bytes, so raw time over library time is the throughput ratio: 2.0
    // s raw and 2.5 s for the library give 0.8.
    std::printf("  ratio library/raw throughput: %.3f\n", raw / library);
    std::printf("  peak RSS: idle %.1f MiB, after the library's post %.1f MiB: %.1f MiB above idle (goal <= 32 MiB)\n",
                idle / 1024.0, afterLibrary / 1024.0, (afterLibrary - idle) / 1024.0);
    zopHttpShutdown();
    return ok && code == CURLE_OK ? 0 : 1;
}
