// The host's trace of a transfer (ZOPOPT_DEBUG_FUNCTION) as a host uses it:
// the kinds of pieces every kind of call hands over (libcurl's text, each
// request's header block, each header line received, body bytes only when
// asked), on the thread the progress function uses, before the end report
// and the completion and never after a cancellation; credentials replaced
// by the mark unless asked for; a queue that stays bounded while the
// start-up thread does not take the pieces; and the pieces adding up to
// what zopGetHttpInfo counts. The gtest main thread is the start-up thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestFiles.h"
#include "support/DirectoryTest.h"
#include "support/TestServers.h"
#include "support/TransferKinds.h"
#include "zophttp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Kind;

struct Piece {
    int kind;
    std::string bytes;
    std::thread::id thread;
};

// What a trace function saw, and when, among the host's other functions.
struct TraceRecord {
    std::vector<Piece> pieces;
    // "trace", "progress" and "completion", in the order they ran.
    std::vector<const char*> events;
    bool completed = false;
    int afterCompletion = 0;
    bool cancelled = false;
    int afterCancel = 0;
    ResponseHandle response = nullptr;
    // Runs inside the trace function at each piece, when set.
    std::function<void(TraceRecord&, const Piece&)> onPiece;

    std::string All(int kind) const {
        std::string joined;
        for (const Piece& piece : pieces)
            if (piece.kind == kind) joined += piece.bytes;
        return joined;
    }
    // Every piece but the request lines, which carry the URL as asked.
    std::string AllButRequestLines() const {
        std::string joined;
        for (const Piece& piece : pieces) {
            if (piece.kind == ZOPHTTP_DEBUG_HEADER_OUT)
                joined += piece.bytes.substr(piece.bytes.find('\n') + 1);
            else
                joined += piece.bytes;
        }
        return joined;
    }
    std::vector<std::string> Of(int kind) const {
        std::vector<std::string> found;
        for (const Piece& piece : pieces)
            if (piece.kind == kind) found.push_back(piece.bytes);
        return found;
    }
};

void ZOPHTTP_CALL RecordPiece(void* userData, int32_t kind, const char* data, uint32_t length) {
    auto* record = static_cast<TraceRecord*>(userData);
    if (record->completed) ++record->afterCompletion;
    if (record->cancelled) ++record->afterCancel;
    record->pieces.push_back({kind, std::string(data, length), std::this_thread::get_id()});
    record->events.push_back("trace");
    if (record->onPiece) record->onPiece(*record, record->pieces.back());
}

int32_t ZOPHTTP_CALL RecordProgress(void* userData, int64_t, int64_t, int64_t, int64_t) {
    static_cast<TraceRecord*>(userData)->events.push_back("progress");
    return 0;
}

void ZOPHTTP_CALL Completed(ResponseHandle response, void* userData) {
    auto* record = static_cast<TraceRecord*>(userData);
    record->events.push_back("completion");
    record->completed = true;
    record->response = response;
}

OptionsHandle TraceOptions(TraceRecord& record) {
    OptionsHandle options = zopCreateOptions();
    EXPECT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_DEBUG_FUNCTION, reinterpret_cast<ZopFunction>(&RecordPiece),
                                       &record));
    return options;
}

std::int64_t Info(ResponseHandle response, int32_t info) {
    ZopInfoValue value{};
    EXPECT_EQ(1, zopGetHttpInfo(response, info, &value));
    return value.number;
}

// One transfer through a kind of call: a GET (a download for the download
// kinds), or a POST of a one-field form. Synchronous calls run on a thread
// of their own (their pieces belong there); asynchronous ones are pumped on
// this thread until their completion, and a little longer to catch a stray
// piece. Returns the thread the trace must run on; the response stays in
// record.response.
std::thread::id RunOne(Kind kind, OptionsHandle options, const std::string& url, const std::string& path,
                    TraceRecord& record) {
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "field", "value");
    std::thread::id thread;
    if (testsupport::IsSync(kind)) {
        std::thread caller([&] {
            thread = std::this_thread::get_id();
            ResponseHandle response = nullptr;
            if (kind == Kind::SyncRequest)
                response = zopSyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0);
            else if (kind == Kind::SyncDownload)
                response = zopSyncDownloadWith(options, url.c_str(), nullptr, path.c_str());
            else
                response = zopSyncPostFormWith(options, url.c_str(), nullptr, form);
            record.completed = true;
            record.response = response;
        });
        caller.join();
    } else {
        thread = std::this_thread::get_id();
        uint32_t id = 0;
        if (kind == Kind::AsyncRequest)
            id = zopAsyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0, &Completed, &record);
        else if (kind == Kind::AsyncDownload)
            id = zopAsyncDownloadWith(options, url.c_str(), nullptr, path.c_str(), &Completed, &record);
        else
            id = zopAsyncPostFormWith(options, url.c_str(), nullptr, form, &Completed, &record, 0);
        EXPECT_NE(0u, id);
        EXPECT_TRUE(testsupport::PumpUntil([&] { return record.completed; }, 60s));
        testsupport::PumpFor(200ms);
    }
    zopDeleteForm(form);
    return thread;
}

std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class Trace : public testsupport::DirectoryTest {
public:
    Trace() : DirectoryTest("zop-trace-") {}
    void TearDown() override {
        zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr);
        DirectoryTest::TearDown();
    }

};

TEST_F(Trace, EveryKindOfCallSeesTheRequestsAndAnswersOfARedirect) {
    for (Kind kind : testsupport::kKinds) {
        SCOPED_TRACE(testsupport::Name(kind));
        TraceRecord record;
        OptionsHandle options = TraceOptions(record);
        const std::string query = "?" + token;
        const std::thread::id thread = RunOne(kind, options, testsupport::HttpUrl("/redirect/1" + query), Path("r.bin"),
                                           record);
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, record.response);
        EXPECT_EQ(200, zopGetHttpCode(record.response));

        // Two requests: the first as asked, the second where the 302 led
        // (a form's POST becomes a GET there).
        const std::vector<std::string> sent = record.Of(ZOPHTTP_DEBUG_HEADER_OUT);
        ASSERT_EQ(2u, sent.size());
        const bool form = kind == Kind::SyncForm || kind == Kind::AsyncForm;
        EXPECT_EQ(0u, sent[0].find(std::string(form ? "POST" : "GET") + " /redirect/1" + query + " HTTP/1.1\r\n"))
            << sent[0];
        EXPECT_EQ(0u, sent[1].find("GET /redirect/0 HTTP/1.1\r\n")) << sent[1];
        for (const std::string& block : sent) EXPECT_TRUE(EndsWith(block, "\r\n\r\n")) << block;
        // One piece per header line received, each with its CR LF.
        const std::vector<std::string> received = record.Of(ZOPHTTP_DEBUG_HEADER_IN);
        for (const char* line : {"HTTP/1.1 302 Found\r\n", "X-Hop: 1\r\n", "HTTP/1.1 200 OK\r\n", "X-Final: yes\r\n"})
            EXPECT_NE(received.end(), std::find(received.begin(), received.end(), line)) << line;
        for (const std::string& line : received) EXPECT_TRUE(EndsWith(line, "\r\n")) << line;
        // libcurl's text, a line each; no body bytes without asking.
        const std::vector<std::string> text = record.Of(ZOPHTTP_DEBUG_TEXT);
        EXPECT_FALSE(text.empty());
        for (const std::string& line : text) EXPECT_TRUE(EndsWith(line, "\n")) << line;
        EXPECT_TRUE(record.Of(ZOPHTTP_DEBUG_DATA_IN).empty());
        EXPECT_TRUE(record.Of(ZOPHTTP_DEBUG_DATA_OUT).empty());
        // Requests before their answers.
        std::size_t firstOut = record.pieces.size(), firstIn = record.pieces.size();
        for (std::size_t i = record.pieces.size(); i-- > 0;) {
            if (record.pieces[i].kind == ZOPHTTP_DEBUG_HEADER_OUT) firstOut = i;
            if (record.pieces[i].kind == ZOPHTTP_DEBUG_HEADER_IN) firstIn = i;
        }
        EXPECT_LT(firstOut, firstIn);
        // On the progress function's thread, all before the completion.
        for (const Piece& piece : record.pieces) EXPECT_EQ(thread, piece.thread);
        EXPECT_EQ(0, record.afterCompletion);
        // What zopGetHttpInfo counts is what the trace showed.
        EXPECT_EQ(static_cast<std::int64_t>(record.All(ZOPHTTP_DEBUG_HEADER_IN).size()),
                  Info(record.response, ZOPINFO_HEADER_BYTES_RECEIVED));
        EXPECT_EQ(static_cast<std::int64_t>(record.All(ZOPHTTP_DEBUG_HEADER_OUT).size()),
                  Info(record.response, ZOPINFO_HEADER_BYTES_SENT));
        zopFreeHttp(record.response);
    }
}

TEST_F(Trace, BodyBytesOnlyWhenAsked) {
    const std::string body = std::string("posted-body\0with a NUL", 22) + token;
    for (bool async : {false, true}) {
        for (int bodies : {0, 1}) {
            SCOPED_TRACE(std::string(async ? "asynchronous" : "synchronous") + (bodies ? ", bodies" : ", no bodies"));
            TraceRecord record;
            OptionsHandle options = TraceOptions(record);
            ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_DEBUG_BODIES, bodies));
            const std::string url = testsupport::HttpUrl("/mirror");
            if (async) {
                ASSERT_NE(0u, zopAsyncRequestWith(options, "POST", url.c_str(), nullptr, body.data(),
                                                  static_cast<uint32_t>(body.size()), &Completed, &record));
                ASSERT_TRUE(testsupport::PumpUntil([&] { return record.completed; }));
            } else {
                record.response = zopSyncRequestWith(options, "POST", url.c_str(), nullptr, body.data(),
                                                     static_cast<uint32_t>(body.size()));
            }
            zopDeleteOptions(options);
            ASSERT_NE(nullptr, record.response);
            EXPECT_EQ(bodies ? body : "", record.All(ZOPHTTP_DEBUG_DATA_OUT));
            EXPECT_EQ(bodies ? body : "", record.All(ZOPHTTP_DEBUG_DATA_IN));
            EXPECT_FALSE(record.Of(ZOPHTTP_DEBUG_HEADER_OUT).empty());
            zopFreeHttp(record.response);
        }
    }
    // A download's body, byte for byte, as the trace saw it arrive.
    std::string pattern;
    for (int i = 0; i < 300000; ++i) pattern += static_cast<char>(i % 251);
    for (Kind kind : {Kind::SyncDownload, Kind::AsyncDownload}) {
        SCOPED_TRACE(testsupport::Name(kind));
        TraceRecord record;
        OptionsHandle options = TraceOptions(record);
        ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_DEBUG_BODIES, 1));
        RunOne(kind, options, testsupport::HttpUrl("/bytes/300000?" + token), Path("body.bin"), record);
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, record.response);
        EXPECT_TRUE(record.All(ZOPHTTP_DEBUG_DATA_IN) == pattern);
        EXPECT_EQ(300000, Info(record.response, ZOPINFO_BODY_BYTES_RECEIVED));
        zopFreeHttp(record.response);
    }
}

TEST_F(Trace, CredentialsAreReplacedByTheMarkUnlessAsked) {
    const std::string proxyCredentials = testsupport::Env("ZOP_TEST_PROXY_CRED");
    struct Row {
        const char* what;
        // Sets up the transfer (options, the jar) and returns its URLs; each
        // is fetched in turn with the lines.
        std::function<std::vector<std::string>(OptionsHandle)> setUp;
        const char* lines;
        std::vector<std::string> secrets;
        std::vector<std::string> marks;
    };
    const std::vector<Row> rows = {
        {"the host's own Authorization and Cookie lines",
         [](OptionsHandle) { return std::vector<std::string>{testsupport::HttpUrl("/echo/own")}; },
         "Authorization: Bearer s3cret-token\r\nCookie: c=s3cret-cookie\r\nX-Visible: shown",
         {"s3cret-token", "s3cret-cookie"},
         {"\r\nAuthorization: [redacted]\r\n", "\r\nCookie: [redacted]\r\n", "\r\nX-Visible: shown\r\n"}},
        {"the server's credentials (ZOPOPT_USER, ZOPOPT_PASSWORD)",
         [](OptionsHandle options) {
             zopOptionsSetText(options, ZOPOPT_USER, "user");
             zopOptionsSetText(options, ZOPOPT_PASSWORD, "pw-s3cret");
             return std::vector<std::string>{testsupport::HttpUrl("/basic-auth/user/pw-s3cret")};
         },
         nullptr,
         {Base64("user:pw-s3cret")},
         {"\r\nAuthorization: [redacted]\r\n"}},
        {"a proxy's credentials",
         [&proxyCredentials](OptionsHandle options) {
             zopOptionsSetText(options, ZOPOPT_PROXY, testsupport::Env("ZOP_TEST_HTTP_PROXY_AUTH").c_str());
             zopOptionsSetText(options, ZOPOPT_PROXY_CREDENTIALS, proxyCredentials.c_str());
             return std::vector<std::string>{testsupport::HttpUrl("/echo/proxied")};
         },
         nullptr,
         {Base64(proxyCredentials)},
         {"\r\nProxy-Authorization: [redacted]\r\n"}},
        {"the jar's cookies, set and sent",
         [](OptionsHandle) {
             EXPECT_EQ(1, zopHttpSetCookies(ZOPHTTP_COOKIES_MEMORY, nullptr));
             return std::vector<std::string>{testsupport::HttpUrl("/set-cookie/flavour/s3cretoat"),
                                             testsupport::HttpUrl("/echo/jar")};
         },
         nullptr,
         {"s3cretoat"},
         {"Set-Cookie: [redacted]\r\n", "\r\nCookie: [redacted]\r\n", "Added cookie flavour=\"[redacted]\" for domain"}},
    };
    for (const Row& row : rows) {
        for (bool async : {false, true}) {
            for (int credentials : {0, 1}) {
                SCOPED_TRACE(std::string(row.what) + (async ? ", asynchronous" : ", synchronous") +
                             (credentials ? ", credentials asked for" : ""));
                TraceRecord record;
                OptionsHandle options = TraceOptions(record);
                ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_DEBUG_CREDENTIALS, credentials));
                for (const std::string& url : row.setUp(options)) {
                    record.completed = false;
                    if (async) {
                        ASSERT_NE(0u, zopAsyncRequestWith(options, "GET", url.c_str(), row.lines, nullptr, 0,
                                                          &Completed, &record));
                        ASSERT_TRUE(testsupport::PumpUntil([&] { return record.completed; }));
                    } else {
                        record.response = zopSyncRequestWith(options, "GET", url.c_str(), row.lines, nullptr, 0);
                    }
                    ASSERT_NE(nullptr, record.response);
                    // The trace changes nothing of what was sent.
                    EXPECT_EQ(200, zopGetHttpCode(record.response));
                    zopFreeHttp(record.response);
                    record.response = nullptr;
                }
                zopDeleteOptions(options);
                zopHttpSetCookies(ZOPHTTP_COOKIES_OFF, nullptr);
                const std::string trace = record.AllButRequestLines();
                for (const std::string& secret : row.secrets)
                    EXPECT_EQ(credentials == 1, trace.find(secret) != std::string::npos) << secret;
                for (const std::string& mark : row.marks) {
                    const bool isMark = mark.find(ZOPHTTP_DEBUG_REDACTED) != std::string::npos;
                    EXPECT_EQ(!isMark || credentials == 0, trace.find(mark) != std::string::npos) << mark;
                }
            }
        }
    }
}

// Asynchronous pieces run on the start-up thread before the end progress
// call, which comes before the completion function; nothing after it.
TEST_F(Trace, AsynchronousPiecesComeBeforeTheEndReportAndTheCompletion) {
    for (Kind kind : {Kind::AsyncRequest, Kind::AsyncDownload, Kind::AsyncForm}) {
        SCOPED_TRACE(testsupport::Name(kind));
        TraceRecord record;
        OptionsHandle options = TraceOptions(record);
        ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_DEBUG_BODIES, 1));
        ASSERT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_PROGRESS_FUNCTION,
                                           reinterpret_cast<ZopFunction>(&RecordProgress), &record));
        RunOne(kind, options, testsupport::HttpUrl("/drip/400/1?" + token), Path("drip.bin"), record);
        zopDeleteOptions(options);
        ASSERT_NE(nullptr, record.response);
        zopFreeHttp(record.response);
        const std::vector<const char*>& events = record.events;
        ASSERT_FALSE(events.empty());
        EXPECT_STREQ("completion", events.back());
        ASSERT_GE(events.size(), 3u);
        EXPECT_STREQ("progress", events[events.size() - 2]);
        std::size_t lastTrace = 0;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (std::string(events[i]) == "trace") lastTrace = i;
        EXPECT_LT(lastTrace, events.size() - 2);
        EXPECT_EQ(0, record.afterCompletion);
        EXPECT_EQ(400u, record.All(ZOPHTTP_DEBUG_DATA_IN).size());
    }
}

TEST_F(Trace, NoPieceAfterACancellationHasReturned) {
    for (bool download : {false, true}) {
        SCOPED_TRACE(download ? "a download" : "a request");
        TraceRecord record;
        OptionsHandle options = TraceOptions(record);
        ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_DEBUG_BODIES, 1));
        const std::string name = token + (download ? "d" : "r");
        const std::string url = testsupport::HeldUrl(name, 60000, 100, "");
        const uint32_t id =
            download ? zopAsyncDownloadWith(options, url.c_str(), nullptr, Path("held.bin").c_str(), &Completed, &record)
                     : zopAsyncRequestWith(options, "GET", url.c_str(), nullptr, nullptr, 0, &Completed, &record);
        zopDeleteOptions(options);
        ASSERT_NE(0u, id);
        // The answer's head and its first bytes have come; the rest is held.
        ASSERT_TRUE(testsupport::PumpUntil([&] { return !record.All(ZOPHTTP_DEBUG_DATA_IN).empty(); }));
        if (download)
            zopAsyncCancelDownload(id);
        else
            zopAsyncCancel(id);
        record.cancelled = true;
        testsupport::ReleaseAllHeld(name);
        testsupport::PumpFor(500ms);
        EXPECT_EQ(0, record.afterCancel);
        EXPECT_FALSE(record.completed);
    }
}

// While the start-up thread takes no messages, a transfer's trace waits in
// memory up to its bound; what passed it is left out, and a line says how
// much. The pieces delivered are the trace's beginning, in order.
TEST_F(Trace, TheQueueStaysBoundedWhileTheStartUpThreadIsBusy) {
    const std::int64_t size = 3 * ZOPHTTP_DEBUG_QUEUE_BOUND;
    TraceRecord record;
    OptionsHandle options = TraceOptions(record);
    ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_DEBUG_BODIES, 1));
    const std::string path = Path("large.bin");
    ASSERT_NE(0u, zopAsyncDownloadWith(options, testsupport::HttpUrl("/bytes/" + std::to_string(size) + "?" + token).c_str(),
                                       nullptr, path.c_str(), &Completed, &record));
    zopDeleteOptions(options);
    // No message is taken until the whole body is in the file.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::error_code error;
    while (fs::file_size(fs::u8path(path), error) != static_cast<std::uintmax_t>(size) || error) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(testsupport::PumpUntil([&] { return record.completed; }, 60s));
    ASSERT_NE(nullptr, record.response);
    EXPECT_EQ(0, zopGetHttpError(record.response));
    zopFreeHttp(record.response);

    // Notes say how many bytes were left out, in all at least the body bytes
    // not delivered. The body pieces before the first note are the body's
    // beginning; a piece that fitted again after a gap follows its note.
    const std::string data = record.All(ZOPHTTP_DEBUG_DATA_IN);
    EXPECT_LE(data.size(), static_cast<std::size_t>(ZOPHTTP_DEBUG_QUEUE_BOUND));
    std::size_t notes = 0;
    long long leftOut = 0;
    std::string beforeNote;
    for (const Piece& piece : record.pieces) {
        if (piece.kind == ZOPHTTP_DEBUG_TEXT && piece.bytes.find(" bytes of the trace left out") != std::string::npos) {
            ++notes;
            ASSERT_EQ(0u, piece.bytes.find('[')) << piece.bytes;
            leftOut += std::stoll(piece.bytes.substr(1));
        } else if (piece.kind == ZOPHTTP_DEBUG_DATA_IN && notes == 0) {
            beforeNote += piece.bytes;
        }
    }
    EXPECT_GE(notes, 1u);
    EXPECT_GT(beforeNote.size(), 0u);
    bool prefix = true;
    for (std::size_t i = 0; i < beforeNote.size() && prefix; ++i) prefix = beforeNote[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(prefix);
    EXPECT_GE(leftOut, size - static_cast<std::int64_t>(data.size()));
}

// A synchronous call's trace runs inside the call: a shutdown there does
// nothing, as in its progress and body functions.
TEST_F(Trace, AShutdownInsideASynchronousTraceDoesNothing) {
    TraceRecord record;
    int shutdowns = 0;
    record.onPiece = [&shutdowns](TraceRecord&, const Piece&) {
        if (shutdowns++ == 0) zopHttpShutdown();
    };
    OptionsHandle options = TraceOptions(record);
    ResponseHandle response =
        zopSyncRequestWith(options, "GET", testsupport::HttpUrl("/bytes/10").c_str(), nullptr, nullptr, 0);
    zopDeleteOptions(options);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(200, zopGetHttpCode(response));
    zopFreeHttp(response);
    // Still started: an asynchronous request is taken and delivered.
    TraceRecord later;
    ASSERT_NE(0u, zopAsyncGet(testsupport::HttpUrl("/bytes/10").c_str(), nullptr, &Completed, &later));
    ASSERT_TRUE(testsupport::PumpUntil([&] { return later.completed; }));
    zopFreeHttp(later.response);
}

TEST_F(Trace, TheOptionsTakeOnlyTheirValues) {
    OptionsHandle options = zopCreateOptions();
    for (int32_t option : {ZOPOPT_DEBUG_BODIES, ZOPOPT_DEBUG_CREDENTIALS}) {
        EXPECT_EQ(1, zopOptionsSetNumber(options, option, 0));
        EXPECT_EQ(1, zopOptionsSetNumber(options, option, 1));
        EXPECT_EQ(0, zopOptionsSetNumber(options, option, 2));
        EXPECT_EQ(0, zopOptionsSetNumber(options, option, -1));
        EXPECT_EQ(0, zopOptionsSetText(options, option, "1"));
        EXPECT_EQ(1, zopOptionsUnset(options, option));
    }
    EXPECT_EQ(0, zopOptionsSetNumber(options, ZOPOPT_DEBUG_FUNCTION, 1));
    EXPECT_EQ(1, zopOptionsSetFunction(options, ZOPOPT_DEBUG_FUNCTION, nullptr, nullptr));
    EXPECT_EQ(1, zopOptionsUnset(options, ZOPOPT_DEBUG_FUNCTION));
    zopDeleteOptions(options);
}

}  // namespace
