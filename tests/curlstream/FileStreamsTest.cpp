/*
 * Tests the file streams that transfers read from and write to, together with the path conversion
 * beneath them. Readers and writers are given a path first and open the file only when an
 * operation needs it, so the tests look at what exists on disk between the calls. Close ends one
 * pass over the file, and the next read or write starts at its beginning again. The writer also
 * remembers failures until it is restarted or given a new path, which the tests provoke with
 * injected faults, missing directories and append limits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "curlstream/FileReader.h"
#include "curlstream/FileWriter.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"

namespace {

using CurlStream::FileReader;
using CurlStream::FileWriter;

// A relative name, so the files land in the working directory; the token keeps tests from meeting
// each other's files. Each test removes its own.
std::string Unique(const std::string& stem) { return "zop-test-" + stem + "-" + testsupport::UniqueToken(); }

// A failed ASSERT leaves only this helper. The calling test is marked as failed but goes on.
void WriteFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
}

// The marker for a file that cannot be read keeps it apart from an empty file, which several tests
// depend on.
std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path).value_or("<missing>"); }

// Characters beyond U+FFFF become two units. For U+1F600 the remainder after subtracting 0x10000
// is 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00.
TEST(FileStreams, Utf8ToWideGivesUtf16Units) {
    struct Case {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
        {"", u""},
        {std::string("ab\0cd", 5), u"ab"},  // the result ends at the first zero unit
    };
    for (const Case& c : cases) EXPECT_EQ(c.wide, platform::Utf8ToWide(c.utf8.data(), c.utf8.size())) << c.utf8;
    // With a length, only that many bytes are read. The form without one reads to the terminating
    // zero.
    EXPECT_EQ(u"abc", platform::Utf8ToWide("abcdef", 3));
    EXPECT_EQ(u"h\u00E9", platform::Utf8ToWide("h\xC3\xA9"));
}

TEST(FileStreams, ReaderOfAMissingFileTriesAgainAtEveryCall) {
    std::string path = Unique("missing");
    FileReader reader;
    reader.SetPath(path.c_str());
    char buffer[16];
    // A size of 0 does not tell a missing file from an empty one. The failed open must not be
    // remembered, or the file written below would never be seen.
    EXPECT_EQ(0, reader.GetSize());
    EXPECT_EQ(0u, reader.Read(buffer, 1, sizeof buffer));
    WriteFile(path, "late");
    EXPECT_EQ(4, reader.GetSize()) << "the open was not tried again";
    EXPECT_EQ(4u, reader.Read(buffer, 1, sizeof buffer));
    reader.Close();
    platform::RemoveFile(path.c_str());

    FileReader unnamed;
    unnamed.SetPath(nullptr);
    EXPECT_EQ(0u, unnamed.Read(buffer, 1, sizeof buffer));
}

TEST(FileStreams, ReaderSizeLeavesThePositionAndCloseStartsOver) {
    std::string path = Unique("reader");
    WriteFile(path, "0123456789");
    FileReader reader;
    reader.SetPath(path.c_str());
    // Must not move the position either: the reads after it return the first 4 bytes and then
    // "456789".
    EXPECT_EQ(0u, reader.Read(nullptr, 1, 4)) << "a null buffer reads nothing";
    char buffer[16] = {};
    ASSERT_EQ(4u, reader.Read(buffer, 1, 4));
    // Asked for in the middle of reading. If finding the size left the position at the end, the
    // next read would return 0 bytes instead of 6.
    EXPECT_EQ(10, reader.GetSize());
    ASSERT_EQ(6u, reader.Read(buffer, 1, sizeof buffer));
    EXPECT_EQ("456789", std::string(buffer, 6));
    EXPECT_EQ(0u, reader.Read(buffer, 1, sizeof buffer));
    reader.Close();
    ASSERT_EQ(10u, reader.Read(buffer, 1, sizeof buffer)) << "after Close the file opens at its start again";
    reader.Close();
    platform::RemoveFile(path.c_str());
}

TEST(FileStreams, WriterCreatesItsFileOnlyWhenWritten) {
    std::string path = Unique("writer");
    {
        // Destroyed at the end of the block without a write, so that the check after it also
        // covers the destructor.
        FileWriter idle;
        idle.SetPath(path.c_str());
    }
    EXPECT_EQ("<missing>", ReadFile(path)) << "a writer never written created its file";

    FileWriter writer;
    writer.SetPath(path.c_str());
    EXPECT_EQ(0u, writer.Write("", 1, 0));
    writer.Close();
    EXPECT_EQ("", ReadFile(path)) << "a write of 0 bytes must create an empty file";

    // Holds a line break and a zero byte. A file opened in text mode on Windows would store an
    // additional carriage return, and string handling would stop at the zero.
    const char bytes[] = {'a', '\r', '\n', '\0', 'b'};
    EXPECT_EQ(5u, writer.Write(bytes, 1, 5));
    writer.Close();
    EXPECT_EQ(std::string(bytes, 5), ReadFile(path)) << "bytes were translated";
    EXPECT_EQ(2u, writer.Write("xy", 1, 2));
    writer.Close();
    EXPECT_EQ("xy", ReadFile(path)) << "writing after Close starts the file over";
    platform::RemoveFile(path.c_str());

    FileWriter nowhere;
    nowhere.SetPath("no-such-directory-zop/x/y.bin");
    // The writer does not create missing directories; the write reports 0 bytes.
    EXPECT_EQ(0u, nowhere.Write("x", 1, 1));
}

// A body appended after the file's last byte, limited to the length of the
// part it belongs to: within the limit it is appended piece by piece; a
// body that runs past it leaves the file as it was before the append,
// whatever was already appended, and its writes fail.
TEST(FileStreams, AnAppendThatRunsPastItsLimitCutsTheFileBack) {
    const std::string path = Unique("append");
    struct Case {
        std::vector<std::string> pieces;
        bool overran;
        std::string after;
    } cases[] = {
        {{"abc", "de"}, false, "12345abcde"},
        {{"abc", "def"}, true, "12345"},
        {{"abcdefgh"}, true, "12345"},
    };
    for (const Case& c : cases) {
        WriteFile(path, "12345");
        FileWriter writer;
        writer.SetPath(path.c_str());
        // The callback receives the pointer passed as the second argument, here the writer itself,
        // so it can set the limit when it picks the placement. The limit of 5 counts appended
        // bytes and not the 5 already in the file: "abc" and "de" fit exactly, while "abc" and
        // "def" make 6 and the file goes back to "12345", losing "abc" too.
        writer.SetPlacement([](void* context) {
            static_cast<FileWriter*>(context)->LimitAppend(5);
            return FileWriter::Placement::Append;
        }, &writer);
        // Once a write has fallen short, the remaining pieces are not offered.
        bool failed = false;
        for (const std::string& piece : c.pieces)
            failed = failed || writer.Write(piece.data(), 1, piece.size()) != piece.size();
        EXPECT_EQ(c.overran, failed);
        EXPECT_EQ(c.overran, writer.Overran());
        EXPECT_EQ(!c.overran, writer.CloseChecked());
        EXPECT_EQ(c.after, ReadFile(path));
    }
    platform::RemoveFile(path.c_str());
}

// What the writer tells about its file: whether every opening, write and
// close went through, and whether the file was replaced at all.
TEST(FileStreams, WriterReportsEveryFailureUntilItStartsOver) {
    std::string path = Unique("checked");
    WriteFile(path, "older");
    FileWriter writer;
    writer.SetPath(path.c_str());
    EXPECT_FALSE(writer.HasOpened());
    // Closing an unused writer succeeds and leaves the older content alone, because the file is
    // replaced only by an opening.
    EXPECT_TRUE(writer.CloseChecked()) << "nothing written, nothing failed";
    EXPECT_EQ("older", ReadFile(path));

    ASSERT_EQ(3u, writer.Write("abc", 1, 3));
    platform::InjectFault(platform::FaultPoint::CloseFile, 0, 1);
    EXPECT_FALSE(writer.CloseChecked()) << "a failed close was not reported";
    EXPECT_FALSE(writer.CloseChecked()) << "a second look forgot it";
    EXPECT_TRUE(writer.HasOpened());

    // Restart forgets the failure, not that the file was replaced.
    writer.Restart();
    // HasOpened starts over with Restart, while HasReplaced stays true, since the older content is
    // gone whatever happens next.
    EXPECT_FALSE(writer.HasOpened());
    EXPECT_TRUE(writer.HasReplaced());
    EXPECT_TRUE(writer.CloseChecked());
    // Lets one write through and fails the one after it: "de" is written, "fg" fails, "hi" is
    // written again. The file then holds "dehi", with a gap that the last successful write does
    // not reveal, so the close has to report it.
    platform::InjectFault(platform::FaultPoint::WriteBytes, 1, 1);
    EXPECT_EQ(2u, writer.Write("de", 1, 2));
    EXPECT_EQ(0u, writer.Write("fg", 1, 2)) << "a failed write counted as written";
    EXPECT_EQ(2u, writer.Write("hi", 1, 2));
    EXPECT_FALSE(writer.CloseChecked()) << "a failed write was forgotten at the close";
    EXPECT_EQ("dehi", ReadFile(path));

    // An empty body creates its file, once.
    writer.SetPath(path.c_str());
    // A new SetPath, even with the same path, clears what was known about the file, including the
    // failure above.
    EXPECT_FALSE(writer.HasReplaced());
    ASSERT_TRUE(writer.CreateIfUnwritten());
    EXPECT_TRUE(writer.CloseChecked());
    EXPECT_EQ("", ReadFile(path));
    writer.SetPath((path + "-missing/x").c_str());
    EXPECT_FALSE(writer.CreateIfUnwritten());
    EXPECT_FALSE(writer.CloseChecked()) << "a file that could not be created";
    platform::ClearFaults();
    platform::RemoveFile(path.c_str());
}

TEST(FileStreams, NonAsciiPathsNameTheSameFile) {
    // Contains UTF-8 sequences of two, three and four bytes, the last of which needs a surrogate
    // pair in UTF-16.
    std::string path = "zop-test-\xC3\xA9t\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80.bin";
    FileWriter writer;
    writer.SetPath(path.c_str());
    ASSERT_EQ(3u, writer.Write("abc", 1, 3));
    writer.Close();
#if defined(_WIN32)
    // Opens the file through the wide name, independently of the conversion under test. Writer and
    // reader alone would agree even if both turned the path into the same wrong name.
    std::FILE* wide = _wfopen(L"zop-test-\u00E9t\u00E9-\u20AC-\U0001F600.bin", L"rb");
    ASSERT_NE(nullptr, wide) << "the UTF-8 name did not name the UTF-16 one";
    std::fclose(wide);
#endif
    FileReader reader;
    reader.SetPath(path.c_str());
    EXPECT_EQ(3, reader.GetSize());
    reader.Close();
    EXPECT_TRUE(platform::RemoveFile(path.c_str()));
}

TEST(FileStreams, ReaderRewindsForLibcurl) {
    std::string path = Unique("seek");
    WriteFile(path, "0123456789");
    FileReader reader;
    reader.SetPath(path.c_str());
    char buffer[16] = {};
    ASSERT_EQ(5u, reader.Read(buffer, 1, 5));
    // libcurl rewinds a body when it has to send it again. After 5 bytes have been read, the next
    // read must return all 10.
    ASSERT_EQ(CURL_SEEKFUNC_OK, reader.Seek(0, SEEK_SET));
    EXPECT_EQ(10u, reader.Read(buffer, 1, sizeof buffer));
    EXPECT_EQ("0123456789", std::string(buffer, 10));
    // Counted from the end, -3 is offset 7, so 3 bytes remain.
    ASSERT_EQ(CURL_SEEKFUNC_OK, reader.Seek(-3, SEEK_END));
    EXPECT_EQ(3u, reader.Read(buffer, 1, sizeof buffer));
    reader.Close();
    platform::RemoveFile(path.c_str());
    // The reader was closed, so the seek has no open file to fall back on. CURL_SEEKFUNC_CANTSEEK
    // tells libcurl that seeking is impossible here, instead of claiming a rewind that did not
    // happen.
    EXPECT_EQ(CURL_SEEKFUNC_CANTSEEK, reader.Seek(0, SEEK_SET)) << "a missing file cannot be rewound";
}

}  // namespace
