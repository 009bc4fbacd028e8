// Multipart forms through the exports, received by the test server, which
// records the exact bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/Library.h"
#include "curlstream/HttpForm.h"
#include "service/DataService.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "support/Pump.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace {

using namespace std::chrono_literals;

// Byte i is (i * 31 + seed) % 256, so seed 3 gives 3, 34, 65 and so on, and a shorter pattern is
// the start of a longer one with the same seed. A CR (13) is followed by 44, so a pattern holds no
// CR LF, which Part relies on to find where a part ends.
std::string Pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 256);
    return bytes;
}

// A file in the working directory, removed with the object.
struct TempFile {
    // The unique token keeps the files of different tests apart. The stream is closed here, so all
    // the bytes are in the file before a form reads it; an empty string leaves an existing file of
    // size 0.
    explicit TempFile(const std::string& bytes) : path("zop-form-" + testsupport::UniqueToken() + ".bin") {
        std::FILE* file = platform::OpenFile(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    // Some tests remove the file themselves to make a part unreadable, so this may find nothing
    // left to remove.
    ~TempFile() { platform::RemoveFile(path.c_str()); }
    std::string path;
};

// The body of a raw request, with chunked framing removed (a form with a
// part of unknown length is sent chunked).
std::string Body(const std::string& raw) {
    // The first blank line ends the request's head. Without one the request has no body to speak
    // of, and the result is empty.
    std::size_t start = raw.find("\r\n\r\n");
    if (start == std::string::npos) return "";
    std::string head = raw.substr(0, start), body = raw.substr(start + 4);
    if (head.find("\r\nTransfer-Encoding: chunked") == std::string::npos) return body;
    std::string plain;
    std::size_t at = 0;
    for (;;) {
        // Each round reads a size line at `at`. For "5 CR LF hello CR LF 0 CR LF", lineEnd is 1
        // and the size 5, the data starts at 3, and the next size line is at 1 + 2 + 5 + 2 = 10,
        // where the size 0 ends the loop.
        std::size_t lineEnd = body.find("\r\n", at);
        // A body cut off before its last chunk gives what was decoded so far, so the caller's
        // comparison fails rather than the loop running on.
        if (lineEnd == std::string::npos) return plain;
        // Chunk sizes are hexadecimal: "1f4" is 500 bytes.
        std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) return plain;
        plain += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

// The bytes of the part with that name in a raw multipart request, or
// "<none>"; its Content-Disposition line goes to *disposition.
std::string Part(const std::string& request, const std::string& name, std::string* disposition = nullptr) {
    std::string raw = Body(request);
    // The closing quote belongs to the marker, so looking for "f1" does not stop at "f10". The
    // name has to be given as it stands on the wire, with its escapes.
    std::string marker = "Content-Disposition: form-data; name=\"" + name + "\"";
    std::size_t at = raw.find(marker);
    if (at == std::string::npos) return "<none>";
    // A part that is not found returns before this, so *disposition then keeps its former value.
    if (disposition != nullptr) *disposition = raw.substr(at, raw.find("\r\n", at) - at);
    // The blank line is looked for from the disposition on, which skips any further header line of
    // the part, such as a file's Content-Type.
    std::size_t start = raw.find("\r\n\r\n", at) + 4;
    // The line break before the next boundary belongs to the boundary and not to the part. A value
    // that itself held CR LF and two dashes would be cut there.
    std::size_t end = raw.find("\r\n--", start);
    return raw.substr(start, end - start);
}

// Posts the form, checks that the answer is a 200, and returns the request as the server logged it
// under the token, so each call needs a token of its own. The form is only lent: the caller may
// post it again and has to delete it.
std::string PostSync(FormHandle form, const std::string& token) {
    ResponseHandle response = zopSyncPostForm(testsupport::HttpUrl("/echo/" + token).c_str(), "X-Form: 1", form);
    EXPECT_NE(nullptr, response);
    EXPECT_EQ(1, zopIsSuccess(response));
    EXPECT_EQ(200, zopGetHttpCode(response));
    zopFreeHttp(response);
    return testsupport::FetchLog(token);
}

// One counter for the whole process: a test that waits for a certain number sets it back to 0
// first.
int delivered = 0;
void ZOPHTTP_CALL Count(ResponseHandle response, void*) {
    ++delivered;
    zopFreeHttp(response);
}

// First: the library is not started yet.
TEST(FormExports, AsyncPostRefusedBeforeStartup) {
    FormHandle form = zopCreateForm();
    // The last argument, 1, would hand the form over, but a refused post takes no ownership. The
    // form is still the test's, and deleting it below is neither a leak nor a second deletion.
    EXPECT_EQ(0u, zopAsyncPostForm(testsupport::HttpUrl("/echo").c_str(), nullptr, form, &Count, nullptr, 1));
    zopDeleteForm(form);  // the library kept no reference to it
}

TEST(FormExports, RefusalsOfTheFormCalls) {
    zopHttpStartup();
    FormHandle form = zopCreateForm();
    ASSERT_NE(nullptr, form);
    // These calls return nothing, so a wrongly accepted part cannot be seen here. The post at the
    // end of the test shows whether one got in.
    zopFormAddValue(nullptr, "a", "b");
    zopFormAddValue(form, "", "b");
    zopFormAddValue(form, "a", "");
    zopFormAddValue(form, nullptr, "b");
    zopFormAddValue(form, "a", nullptr);
    EXPECT_FALSE(zopFormAddFile(nullptr, "f", "x"));
    EXPECT_FALSE(zopFormAddFile(form, "", "x"));
    EXPECT_FALSE(zopFormAddFile(form, "f", ""));
    EXPECT_FALSE(zopFormAddFile(form, nullptr, "x"));
    EXPECT_FALSE(zopFormAddFile(form, "f", nullptr));
    // A refused synchronous post gives no response at all, and a refused asynchronous one the
    // identifier 0.
    EXPECT_EQ(nullptr, zopSyncPostForm(nullptr, nullptr, form));
    EXPECT_EQ(nullptr, zopSyncPostForm("", nullptr, form));
    EXPECT_EQ(nullptr, zopSyncPostForm("http://127.0.0.1/", nullptr, nullptr));
    std::string url = testsupport::HttpUrl("/echo");
    // Each of these lends the form (last argument 0), as it is still needed for the post below.
    EXPECT_EQ(0u, zopAsyncPostForm("", nullptr, form, &Count, nullptr, 0));
    EXPECT_EQ(0u, zopAsyncPostForm(nullptr, nullptr, form, &Count, nullptr, 0));
    EXPECT_EQ(0u, zopAsyncPostForm(url.c_str(), nullptr, nullptr, &Count, nullptr, 0));
    EXPECT_EQ(0u, zopAsyncPostForm(url.c_str(), nullptr, form, nullptr, nullptr, 0));
    zopDeleteForm(nullptr);

    // Nothing was added by the refused calls: the form posts no parts.
    std::string raw = PostSync(form, testsupport::UniqueToken());
    EXPECT_EQ(std::string::npos, raw.find("Content-Disposition"));
    zopDeleteForm(form);
}

// A part that cannot be added for want of memory: a file part is reported as
// not added and the form posts without it; a text part, whose call cannot
// tell the host, leaves the form incomplete, and both posts refuse it.
TEST(FormExports, APartThatCannotBeAddedIsNeverSentAsIfItWere) {
    zopHttpStartup();
    TempFile file("file bytes");
    FormHandle form = zopCreateForm();
    ASSERT_NE(nullptr, form);
    zopFormAddValue(form, "kept", "yes");
    // The file part's record, then libcurl's copies.
    for (int skip : {0, 1}) {
        // The fault lets `skip` allocations pass and fails the next one, so 0 fails the first and
        // 1 the second. It is cleared before anything else runs, so that only the call under test
        // meets it.
        platform::InjectFault(platform::FaultPoint::Allocation, skip, 1);
        EXPECT_FALSE(zopFormAddFile(form, "lost", file.path.c_str())) << "allocation " << skip + 1;
        platform::ClearFaults();
    }
    // The host was told that the file part is missing, so the form counts as whole without it and
    // still posts.
    std::string raw = PostSync(form, testsupport::UniqueToken());
    EXPECT_EQ("yes", Part(raw, "kept"));
    EXPECT_EQ("<none>", Part(raw, "lost"));

    platform::InjectFault(platform::FaultPoint::Allocation, 0, 1);
    zopFormAddValue(form, "lost", "value");
    platform::ClearFaults();
    // A later part that is added without trouble does not make the form complete again.
    zopFormAddValue(form, "after", "value");
    const std::string token = testsupport::UniqueToken();
    const std::string url = testsupport::HttpUrl("/echo/" + token);
    EXPECT_EQ(nullptr, zopSyncPostForm(url.c_str(), nullptr, form));
    EXPECT_EQ(0u, zopAsyncPostForm(url.c_str(), nullptr, form, &Count, nullptr, 0));
    // Refused although the form was to be handed over, so it stays with the test, which deletes it
    // below.
    EXPECT_EQ(0u, zopAsyncPostForm(url.c_str(), nullptr, form, &Count, nullptr, 1));
    EXPECT_EQ(0, testsupport::FetchCount(token));
    zopDeleteForm(form);
}

// As for the other synchronous transfers (SyncExports): the response, the
// copy of the host's line, the header sink and the body sink, each missing,
// keep the form from being sent.
TEST(FormExports, APostThatCannotBePreparedIsNotSent) {
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "a", "b");
    const std::string token = testsupport::UniqueToken();
    const std::string url = testsupport::HttpUrl("/echo/" + token);
    // With the first allocation failing there is no response object that could carry an error, so
    // the call returns null.
    platform::InjectFault(platform::FaultPoint::Allocation, 0, 1);
    EXPECT_EQ(nullptr, zopSyncPostForm(url.c_str(), "X-A: b", form));
    // From the second allocation on the response exists, so the failure is reported through it: no
    // success, and the error for a transfer that was not completed.
    for (int skip : {1, 2, 3}) {
        platform::InjectFault(platform::FaultPoint::Allocation, skip, 1);
        ResponseHandle response = zopSyncPostForm(url.c_str(), "X-A: b", form);
        platform::ClearFaults();
        ASSERT_NE(nullptr, response) << "allocation " << skip + 1;
        EXPECT_EQ(0, zopIsSuccess(response)) << "allocation " << skip + 1;
        EXPECT_EQ(ZOPHTTP_ERROR_NOT_COMPLETED, zopGetHttpError(response)) << "allocation " << skip + 1;
        EXPECT_STREQ("the transfer did not complete", zopGetHttpErrorText(response)) << "allocation " << skip + 1;
        zopFreeHttp(response);
    }
    // None of the four attempts above reached the server.
    EXPECT_EQ(0, testsupport::FetchCount(token));
    zopDeleteForm(form);
}

TEST(FormExports, PartsArriveWithNamesFileNamesAndExactBytes) {
    TempFile data(Pattern(70000, 3));
    TempFile empty("");
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "field", "some value");
    // Added with a directory in front, so the file name expected below shows that the directory is
    // not sent.
    EXPECT_TRUE(zopFormAddFile(form, "upload", ("./" + data.path).c_str()));
    EXPECT_TRUE(zopFormAddFile(form, "plain", empty.path.c_str()));
    std::string token = testsupport::UniqueToken();
    std::string raw = PostSync(form, token);

    // rfind from position 0 can only match at the very start, so this checks the request line
    // without searching the whole body.
    ASSERT_EQ(0u, raw.rfind("POST /echo/" + token, 0));
    EXPECT_NE(std::string::npos, raw.find("\r\nContent-Type: multipart/form-data; boundary="));
    EXPECT_NE(std::string::npos, raw.find("\r\nX-Form: 1\r\n"));
    std::string disposition;
    EXPECT_EQ("some value", Part(raw, "field"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70,000 bytes.
    EXPECT_TRUE(Pattern(70000, 3) == Part(raw, "upload", &disposition)) << "the file part's bytes differ";
    EXPECT_EQ("Content-Disposition: form-data; name=\"upload\"; filename=\"" + data.path + "\"", disposition);
    EXPECT_EQ("", Part(raw, "plain", &disposition));
    EXPECT_EQ("Content-Disposition: form-data; name=\"plain\"; filename=\"" + empty.path + "\"", disposition);
    zopDeleteForm(form);
}

TEST(FormExports, QuotesAndLineBreaksInNamesAreEscapedOnTheWire) {
    // A name cannot end its parameter or its header line: libcurl writes
    // " CR LF as %22 %0D %0A (the HTML form encoding), so no name adds a
    // header line or a part.
    TempFile data("file bytes");
    FormHandle form = zopCreateForm();
    // The name tries to close its quote, add a file name and a header line, end the part's head
    // and begin a boundary. The value carries a line break too, but values are sent as they are,
    // since they stand after the part's head.
    zopFormAddValue(form, "a\"; filename=\"x\r\nX-Injected: 1\r\n\r\n--", "value\r\nX-Not-A-Header: 2");
    EXPECT_TRUE(zopFormAddFile(form, "up\nload\r", data.path.c_str()));
    std::string request = PostSync(form, testsupport::UniqueToken());
    zopDeleteForm(form);

    EXPECT_EQ("value\r\nX-Not-A-Header: 2", Part(request, "a%22; filename=%22x%0D%0AX-Injected: 1%0D%0A%0D%0A--"));
    std::string disposition;
    EXPECT_EQ("file bytes", Part(request, "up%0Aload%0D", &disposition));
    EXPECT_EQ("Content-Disposition: form-data; name=\"up%0Aload%0D\"; filename=\"" + data.path + "\"", disposition);
    std::string raw = Body(request);
    // The text X-Injected does arrive, inside the escaped name. Only a line break right before it
    // would make it a header line.
    EXPECT_EQ(std::string::npos, raw.find("\nX-Injected")) << raw;
    // One disposition for each part that was added, two in all; a third would mean that a name had
    // opened a part of its own.
    std::size_t dispositions = 0;
    for (std::size_t at = raw.find("Content-Disposition"); at != std::string::npos;
         at = raw.find("Content-Disposition", at + 1))
        ++dispositions;
    EXPECT_EQ(2u, dispositions) << raw;
}

// Both kinds of slash separate, on any platform, and the last of either kind counts: "a/b\c.bin"
// gives "c.bin". A path that ends in a separator has an empty name.
TEST(FormExports, PartFileNamesAreWhatFollowsTheLastSeparator) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"C:\\no\\such\\dir\\report.txt", "report.txt"},
        {"a/b\\c.bin", "c.bin"},
        {"plain.txt", "plain.txt"},
        {"no-such-dir/", ""},
        {"dir\\", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.name, Http::Base::BaseName(c.path)) << c.path;
}

// Writes bytes to the file in the given mode: "ab" adds them at the end, "wb" replaces what was
// there. It returns an empty string when the file could be opened, else a message, so a caller can
// compare the result with "".
std::string Cat(const std::string& path, const std::string& bytes, const char* mode) {
    std::FILE* file = platform::OpenFile(path.c_str(), mode);
    if (file == nullptr) return "cannot open";
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return "";
}

// The size of a file part is fixed when it is added. A file that grew is sent up to that size,
// without the 5,000 new bytes; one that became shorter or is gone cannot fill it, so the whole
// post fails.
TEST(FormExports, FilePartsSendExactlyTheSizeAnnouncedOrFail) {
    // What happens to a part's file between zopFormAddFile and the send.
    struct Case {
        const char* what;
        std::size_t addedSize;
        void (*change)(const std::string& path);
        bool success;
    } cases[] = {
        {"unchanged", 70000, [](const std::string&) {}, true},
        {"grew", 70000, [](const std::string& p) { Cat(p, Pattern(5000, 9), "ab"); }, true},
        {"shrank", 70000, [](const std::string& p) { Cat(p, Pattern(100, 3), "wb"); }, false},
        {"removed", 70000, [](const std::string& p) { platform::RemoveFile(p.c_str()); }, false},
        {"missing when added", 0, [](const std::string&) {}, false},
    };
    for (const Case& c : cases) {
        TempFile data(Pattern(c.addedSize, 3));
        // A size of 0 stands for a file that is not there when the part is added, not for an empty
        // one.
        if (c.addedSize == 0) platform::RemoveFile(data.path.c_str());
        FormHandle form = zopCreateForm();
        zopFormAddValue(form, "before", "1");
        // Adding succeeds even for the missing file; the failure shows only when the form is sent.
        EXPECT_TRUE(zopFormAddFile(form, "upload", data.path.c_str())) << c.what;
        zopFormAddValue(form, "after", "2");
        c.change(data.path);
        std::string token = testsupport::UniqueToken();
        ResponseHandle response = zopSyncPostForm(testsupport::HttpUrl("/echo/" + token).c_str(), nullptr, form);
        EXPECT_EQ(c.success ? 1 : 0, zopIsSuccess(response)) << c.what;
        if (!c.success) {
            // libcurl ends the send from the form's reader, and the server's
            // 100 Continue is no status: error 42, status 0.
            EXPECT_EQ(42, zopGetHttpError(response)) << c.what << ": " << zopGetHttpErrorText(response);
            EXPECT_EQ(0, zopGetHttpCode(response)) << c.what;
            EXPECT_EQ(0u, zopGetHttpHeaderCount(response)) << c.what;
        }
        zopFreeHttp(response);
        if (c.success) {
            std::string raw = testsupport::FetchLog(token);
            EXPECT_TRUE(Pattern(c.addedSize, 3) == Part(raw, "upload")) << c.what << ": the part's bytes differ";
            // The part behind the file arrives only if the file part ended exactly where its
            // announced size says.
            EXPECT_EQ("2", Part(raw, "after")) << c.what << ": the parts after the file were cut off";
            std::string body = Body(raw);
            std::size_t length = raw.find("\r\nContent-Length: ");
            ASSERT_NE(std::string::npos, length) << c.what;
            // 18 is the length of the searched text, its leading line break included, so the
            // number starts at length + 18. The search for the line's end starts at length + 2 to
            // step over that leading break.
            EXPECT_EQ(std::to_string(body.size()), raw.substr(length + 18, raw.find("\r\n", length + 2) - length - 18))
                << c.what << ": the body does not have its announced length";
        }
        zopDeleteForm(form);
    }
}

// What the completion function of an asynchronous post saw.
struct PostOutcome {
    // The error and status start at values that no case expects, so a callback that left them
    // unset could not pass for the expected 42 and 0.
    bool done = false;
    int error = -100, status = -1;
    std::uint32_t headerLines = 0;
};
void ZOPHTTP_CALL RecordPost(ResponseHandle response, void* userData) {
    auto* outcome = static_cast<PostOutcome*>(userData);
    outcome->error = zopGetHttpError(response);
    outcome->status = zopGetHttpCode(response);
    outcome->headerLines = zopGetHttpHeaderCount(response);
    zopFreeHttp(response);
    // Set last, because the waiting test goes on as soon as it sees this and its outcome object
    // then goes out of scope.
    outcome->done = true;
}

// As the synchronous post (FilePartsSendExactlyTheSizeAnnouncedOrFail): a
// file part that cannot be read to the end fails the asynchronous post
// with error 42 and status 0, whether the form is handed over or lent, with
// or without an options object; the server never receives a whole form.
TEST(FormExports, AnAsynchronousPostWhoseFilePartCannotBeReadFailsWith42) {
    zopHttpStartup();
    struct Case {
        const char* what;
        std::size_t addedSize;
        void (*change)(const std::string& path);
    } cases[] = {
        {"shrank", 70000, [](const std::string& p) { Cat(p, Pattern(100, 3), "wb"); }},
        {"removed", 70000, [](const std::string& p) { platform::RemoveFile(p.c_str()); }},
        {"missing when added", 0, [](const std::string&) {}},
    };
    OptionsHandle options = zopCreateOptions();
    ASSERT_EQ(1, zopOptionsSetNumber(options, ZOPOPT_MAX_REDIRECTS, 5));
    for (const Case& c : cases) {
        // Three file changes, each lent and handed over, each with and without options, make
        // twelve posts, each with a form, a file and a token of its own.
        for (int ownsForm : {0, 1}) {
            for (OptionsHandle with : {static_cast<OptionsHandle>(nullptr), options}) {
                const std::string where = std::string(c.what) + (ownsForm ? ", handed over" : ", lent") +
                                          (with ? ", zopAsyncPostFormWith" : ", zopAsyncPostForm");
                TempFile data(Pattern(c.addedSize, 3));
                if (c.addedSize == 0) platform::RemoveFile(data.path.c_str());
                FormHandle form = zopCreateForm();
                zopFormAddValue(form, "before", "1");
                EXPECT_TRUE(zopFormAddFile(form, "upload", data.path.c_str())) << where;
                zopFormAddValue(form, "after", "2");
                c.change(data.path);
                const std::string token = testsupport::UniqueToken();
                const std::string url = testsupport::HttpUrl("/echo/" + token);
                PostOutcome outcome;
                const RequestId id =
                    with ? zopAsyncPostFormWith(with, url.c_str(), nullptr, form, &RecordPost, &outcome, ownsForm)
                         : zopAsyncPostForm(url.c_str(), nullptr, form, &RecordPost, &outcome, ownsForm);
                ASSERT_NE(0u, id) << where;
                ASSERT_TRUE(testsupport::PumpUntil([&outcome] { return outcome.done; })) << where;
                // A form handed over belongs to the library once the post is accepted, so only a
                // lent one is deleted here.
                if (!ownsForm) zopDeleteForm(form);
                EXPECT_EQ(42, outcome.error) << where;
                EXPECT_EQ(0, outcome.status) << where;
                EXPECT_EQ(0u, outcome.headerLines) << where;
                // The server records a request only once it has read all of it.
                EXPECT_EQ(0, testsupport::FetchCount(token)) << where << ": the server received a whole form";
            }
        }
    }
    zopDeleteOptions(options);
}

// A file part's Content-Type line follows its file name's extension, in any
// letter case; any other name is application/octet-stream. One post, one
// part per case, read at the server byte for byte.
TEST(FormExports, AFilePartsContentTypeFollowsItsExtension) {
    struct Case {
        const char* name;  // the end of the file's name
        const char* type;
    } cases[] = {
        {"a.gif", "image/gif"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.svg", "image/svg+xml"},
        {"a.txt", "text/plain"},
        {"a.htm", "text/html"},
        {"a.html", "text/html"},
        {"a.pdf", "application/pdf"},
        {"a.xml", "application/xml"},
        {"UPPER.PNG", "image/png"},
        {"Mixed.Html", "text/html"},
        {"a.bin", "application/octet-stream"},
        {"a.json", "application/octet-stream"},
        {"a.txt.gz", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
    };
    const std::string prefix = "zop-form-" + testsupport::UniqueToken() + "-";
    std::vector<std::string> paths;
    FormHandle form = zopCreateForm();
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // The case's name is only the end of the file's name; the shared prefix keeps the files of
        // one run apart from others.
        paths.push_back(prefix + cases[i].name);
        ASSERT_EQ("", Cat(paths.back(), "bytes " + std::to_string(i), "wb"));
        EXPECT_TRUE(zopFormAddFile(form, ("f" + std::to_string(i)).c_str(), paths.back().c_str()));
    }
    const std::string raw = PostSync(form, testsupport::UniqueToken());
    zopDeleteForm(form);
    // Removed only after the post, since the parts' files are read while the form is sent.
    for (const std::string& path : paths) platform::RemoveFile(path.c_str());

    const std::string body = Body(raw);
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const std::string disposition =
            "Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"" + paths[i] + "\"\r\n";
        const std::size_t at = body.find(disposition);
        ASSERT_NE(std::string::npos, at) << c.name;
        const std::size_t headEnd = body.find("\r\n\r\n", at);
        ASSERT_NE(std::string::npos, headEnd) << c.name;
        // The text from the disposition to the blank line is the part's whole head, so this also
        // fails if the part carries any further header line.
        EXPECT_EQ(disposition + "Content-Type: " + c.type, body.substr(at, headEnd - at)) << c.name;
        EXPECT_EQ("bytes " + std::to_string(i), Part(raw, "f" + std::to_string(i))) << c.name;
    }
}

TEST(FormExports, FilePartsOf4GiBAndMoreAnnounceTheirWholeSize) {
    // A sparse file; the server answers before asking for the body, so only
    // the announced length travels.
    const std::string path = "zop-form-large-" + testsupport::UniqueToken() + ".bin";
    // 4,294,967,306 bytes. Cut to 32 bits this would be 10, which the comparison at the end would
    // show at once.
    const std::int64_t size = (4LL << 30) + 10;
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    // Seeking to the last byte and writing just that one gives the file its full size without
    // writing 4 GiB.
    ASSERT_TRUE(platform::SeekFile(file, size - 1, SEEK_SET));
    ASSERT_EQ(1u, platform::WriteBytes(file, "x", 1));
    std::fclose(file);

    FormHandle form = zopCreateForm();
    ASSERT_TRUE(zopFormAddFile(form, "big", path.c_str()));
    std::string token = testsupport::UniqueToken();
    // The canned answer is part of the URL, and the token is added as a query so that the request
    // can be found in the server's log.
    std::string url = testsupport::RawUrl("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") +
                      "?t=" + token;
    ResponseHandle response = zopSyncPostForm(url.c_str(), nullptr, form);
    EXPECT_EQ(413, zopGetHttpCode(response));
    zopFreeHttp(response);
    zopDeleteForm(form);
    platform::RemoveFile(path.c_str());

    std::string raw = testsupport::FetchLog(token);
    std::size_t at = raw.find("\r\nContent-Length: ");
    ASSERT_NE(std::string::npos, at) << raw;
    long long announced = std::stoll(raw.substr(at + 18));
    EXPECT_GT(announced, size) << "the part's size was cut to 32 bits";
    // Beyond the file itself the announced length covers only the boundaries and the head of one
    // part, well under 1,000 bytes.
    EXPECT_LT(announced, size + 1000);
}

TEST(FormExports, OneFormSentTwiceSendsTheSamePartsBothTimes) {
    // Sizes at and off libcurl's buffer size: a part read exactly to its end
    // must still be sent again from its start.
    TempFile exact(Pattern(65536, 1)), odd(Pattern(100001, 2));
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "v", "1");
    zopFormAddFile(form, "exact", exact.path.c_str());
    zopFormAddFile(form, "odd", odd.path.c_str());
    // A synchronous post leaves the parts in the form, so the same form can be posted again,
    // unlike a form lent to an asynchronous post.
    std::string first = PostSync(form, testsupport::UniqueToken());
    std::string second = PostSync(form, testsupport::UniqueToken());
    for (const std::string* raw : {&first, &second}) {
        EXPECT_EQ("1", Part(*raw, "v"));
        EXPECT_TRUE(Pattern(65536, 1) == Part(*raw, "exact")) << "the 64 KiB part differs";
        EXPECT_TRUE(Pattern(100001, 2) == Part(*raw, "odd")) << "the odd-sized part differs";
    }
    zopDeleteForm(form);
}

TEST(FormExports, EmptyFormPostsNoParts) {
    FormHandle form = zopCreateForm();
    std::string raw = PostSync(form, testsupport::UniqueToken());
    // A form without parts is still sent as a POST, not refused.
    EXPECT_EQ(0u, raw.rfind("POST ", 0));
    EXPECT_EQ(std::string::npos, raw.find("Content-Disposition"));
    zopDeleteForm(form);
}

TEST(FormExports, BorrowedFormIsEmptiedAfterAnAsynchronousPostAndCanBeFilledAgain) {
    zopHttpStartup();
    delivered = 0;
    TempFile data(Pattern(5000, 9));
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "round", "one");
    zopFormAddFile(form, "file", data.path.c_str());
    std::string token = testsupport::UniqueToken();
    // The last argument, 0, lends the form: the library takes its parts with the post, but the
    // form itself stays with the test.
    ASSERT_NE(0u, zopAsyncPostForm(testsupport::HttpUrl("/echo/" + token).c_str(), nullptr, form, &Count, nullptr, 0));
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered == 1; }));
    std::string raw = testsupport::FetchLog(token);
    EXPECT_EQ("one", Part(raw, "round"));
    EXPECT_TRUE(Pattern(5000, 9) == Part(raw, "file")) << "the file part's bytes differ";

    // The synchronous post serves to look into the form: whatever parts it still had would show up
    // in the log.
    std::string after = PostSync(form, testsupport::UniqueToken());
    EXPECT_EQ(std::string::npos, after.find("Content-Disposition")) << "the form kept its parts";

    zopFormAddValue(form, "round", "two");
    token = testsupport::UniqueToken();
    ASSERT_NE(0u, zopAsyncPostForm(testsupport::HttpUrl("/echo/" + token).c_str(), nullptr, form, &Count, nullptr, 0));
    // The counter was not set back after the first round, so the second delivery makes it 2.
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered == 2; }));
    EXPECT_EQ("two", Part(testsupport::FetchLog(token), "round"));
    zopDeleteForm(form);
}

TEST(FormExports, HandedOverFormIsDestroyedWithItsCancelledRequest) {
    zopHttpStartup();
    delivered = 0;
    TempFile data(Pattern(1000, 4));
    std::string token = testsupport::UniqueToken();
    // Answered only after a delay, this request keeps the service busy, so the post started behind
    // it stays queued. The wait below makes sure it has reached the server before the post is
    // cancelled.
    zopAsyncGet(testsupport::HttpUrl("/slow/2000/" + token).c_str(), nullptr, &Count, nullptr);
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "a", "b");
    zopFormAddFile(form, "f", data.path.c_str());
    RequestId id = zopAsyncPostForm(testsupport::HttpUrl("/echo/" + token + "x").c_str(), nullptr, form, &Count,
                                    nullptr, 1);
    ASSERT_NE(0u, id);
    while (testsupport::FetchCount(token) == 0) platform::SleepMilliseconds(2);
    zopAsyncCancel(id);
    // While the slow request runs, a delivery pass on this thread applies
    // the cancellation to the post that is still queued.
    {
        // The use is held only for this block and ends before the pumping below starts.
        Api::ExportUse use(Api::ExportUse::Asynchronous);
        ASSERT_TRUE(use);
        Http::Base::AsyncServiceBase::PostCompletion(use.RequestService());
    }
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered == 1; }));
    // The one delivery so far is the slow request's. Pumping on gives a wrongly kept callback of
    // the cancelled post time to arrive.
    testsupport::PumpFor(200ms);
    EXPECT_EQ(1, delivered) << "the cancelled post called back";
    EXPECT_EQ(0, testsupport::FetchCount(token + "x")) << "the cancelled post was sent";
    // The form went with the request record; a leak would show under ASan.
}

TEST(FormExports, DeletingABorrowedFormRightAfterCancellingItsRunningPostIsSafe) {
    zopHttpStartup();
    delivered = 0;
    TempFile data(Pattern(300000, 5));
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "a", "b");
    zopFormAddFile(form, "f", data.path.c_str());
    std::string token = testsupport::UniqueToken();
    // The slow answer keeps the post running after the server has its request, so the cancellation
    // below meets it while it is under way.
    RequestId id = zopAsyncPostForm(testsupport::HttpUrl("/slow/2000/" + token).c_str(), nullptr, form, &Count,
                                    nullptr, 0);
    while (testsupport::FetchCount(token) == 0) platform::SleepMilliseconds(2);
    zopAsyncCancel(id);
    zopDeleteForm(form);  // the worker may still hold it: deleted when it lets go
    int marker = 0;
    // A request after the cancelled one shows that the service still works; its delivery is the
    // only one expected. Count does not use the marker.
    zopAsyncGet(testsupport::HttpUrl("/status/200").c_str(), nullptr, &Count, &marker);
    ASSERT_TRUE(testsupport::PumpUntil([] { return delivered == 1; }));
    testsupport::PumpFor(100ms);
    EXPECT_EQ(1, delivered);
}

TEST(FormExports, FilePartOpenWhenTheFormGoesIsClosed) {
    // A send that stops half way (the server hangs up) leaves the part's file
    // open; deleting the form closes it. (An open file could not be removed
    // on Windows, and a leaked stream shows under ASan.)
    auto* data = new TempFile(Pattern(3000000, 7));
    FormHandle form = zopCreateForm();
    zopFormAddFile(form, "f", data->path.c_str());
    // 3,000,000 bytes are far more than is sent before the server hangs up, so the file has not
    // been read to its end when the send stops.
    ResponseHandle response = zopSyncPostForm(testsupport::HttpUrl("/gone").c_str(), nullptr, form);
    EXPECT_EQ(0, zopIsSuccess(response));
    zopFreeHttp(response);
    zopDeleteForm(form);
    // Copied first, since deleting the object removes the file and takes the path with it.
    std::string path = data->path;
    delete data;
    EXPECT_EQ(nullptr, platform::OpenFile(path.c_str(), "rb")) << "the file part was still open";
}

TEST(FormExports, FormsAreSentAgainWholeAfter307And308) {
    TempFile data(Pattern(100001, 6));
    FormHandle form = zopCreateForm();
    zopFormAddValue(form, "v", "1");
    zopFormAddFile(form, "f", data.path.c_str());
    // Both codes keep the method and the body, so within one call the form is sent a second time
    // and its file part has to start again from its first byte. The same form then serves the next
    // code too.
    for (const char* code : {"307", "308"}) {
        std::string token = testsupport::UniqueToken();
        ResponseHandle response =
            zopSyncPostForm(testsupport::HttpUrl(std::string("/moved/") + code + "/echo/" + token).c_str(), nullptr, form);
        EXPECT_EQ(1, zopIsSuccess(response)) << code;
        EXPECT_EQ(200, zopGetHttpCode(response)) << code;
        zopFreeHttp(response);
        std::string raw = testsupport::FetchLog(token);
        // The logged request is a POST to the redirect's target, so the method was kept on the
        // way.
        ASSERT_EQ(0u, raw.rfind("POST /echo/" + token, 0)) << code;
        EXPECT_EQ("1", Part(raw, "v")) << code;
        EXPECT_TRUE(Pattern(100001, 6) == Part(raw, "f")) << code << ": the file part sent again differs";
    }
    zopDeleteForm(form);
}

}  // namespace
