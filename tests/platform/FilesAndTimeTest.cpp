/*
 * Google Test cases that hold the platform layer to its contract for time, C streams,
 * unbuffered-style file handles, file identity and paths on Windows and POSIX. The cases use real
 * files: a helper writes known bytes, the call in question runs, and the outcome is read back,
 * often by another route than the one that wrote it. The later cases put their files in a Scratch
 * directory whose destructor removes them, so handles are closed before it goes out of scope.
 * Injected faults outlive the call that arms them, so each case that arms one uses it up or clears
 * it before it ends. Links are optional, and rows that need one are skipped where it cannot be
 * made.
 */
#include "platform/Platform.h"

#include "platform/Faults.h"
#include "support/TestFiles.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "platform/win32/Win32Paths.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Turns calendar numbers into the offsets std::tm stores: years since 1900 and months from zero,
// so Date(1994, 11, 6) holds 94, 10 and 6. The value initialisation also leaves tm_isdst at 0,
// which means standard time. Nothing is range checked, which lets the range cases below pass years
// such as 94 or 9999.
std::tm Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(FilesAndTime, MakeTimeDifferencesAreExactSeconds) {
    std::int64_t a = platform::MakeTime(Date(1994, 11, 6, 8, 49, 37));
    std::int64_t b = platform::MakeTime(Date(1994, 11, 7, 8, 49, 38));
    ASSERT_NE(-1, a);
    ASSERT_NE(-1, b);
    // One day and one second: 86400 + 1. Comparing a difference instead of absolute values keeps
    // the result independent of the time zone of the machine.
    EXPECT_EQ(86401, b - a);
    // Summer and winter dates are both read as standard time.
    std::int64_t winter = platform::MakeTime(Date(2024, 1, 15, 12));
    std::int64_t summer = platform::MakeTime(Date(2024, 7, 15, 12));
    // 2024 is a leap year, so 15 January is day 15, 15 July is day 197, and 197 - 15 = 182 days.
    // Applying daylight saving to one of the two dates would typically put the difference an hour
    // off.
    EXPECT_EQ(182LL * 86400, summer - winter);
}

// MakeTime reports a date it cannot represent as -1. The rows stay at least a day away from the
// limits, because the local time zone can shift a date near a limit by several hours to either
// side of it.
TEST(FilesAndTime, MakeTimeRangeIs1970To3000) {
    struct Case {
        std::tm time;
        bool representable;
    } cases[] = {
        {Date(1969, 6, 1), false},
        {Date(1971, 1, 1), true},
        {Date(2999, 12, 30), true},
        {Date(3001, 1, 2), false},
        {Date(9999, 1, 1), false},
        {Date(94, 11, 6), false},  // a two-digit year read as year 94
    };
    for (const Case& c : cases) {
        std::int64_t seconds = platform::MakeTime(c.time);
        // Adding 1900 undoes the offset from Date, so a failure names the calendar year of its
        // row.
        EXPECT_EQ(c.representable, seconds != -1) << "year " << c.time.tm_year + 1900;
    }
}

TEST(FilesAndTime, CurrentTimeIsSecondsSince1970) {
    std::int64_t now = platform::CurrentTime();
    // The bounds catch a wrong unit or epoch. The lower one falls in November 2023 and the upper
    // one is the last second of the year 3000 in UTC; a count in milliseconds would be near 1.7
    // million million and break the upper bound.
    EXPECT_GT(now, 1700000000LL);
    EXPECT_LT(now, 32535215999LL);
}

TEST(FilesAndTime, Utf8PathsNameTheirFileInBinaryMode) {
    // The name mixes two-byte and three-byte UTF-8 characters, so it survives only if the bytes
    // are taken as UTF-8 and not as the code page of the system.
    const std::string path = std::string("zop-test-\xC3\xA9t\xC3\xA9-\xE2\x82\xAC.bin");
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    // Eight bytes with the terminator that sizeof counts. They mix a carriage return pair, a lone
    // line feed and an embedded zero, so both line end translation and string handling that stops
    // at zero would show.
    const char bytes[] = "a\r\nb\n\0c";
    ASSERT_EQ(sizeof bytes, std::fwrite(bytes, 1, sizeof bytes, file));
    std::fclose(file);

    file = platform::OpenFile(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    char back[32] = {};
    // The read asks for 32 bytes and must get exactly 8. A text mode read would fold the pair into
    // one line feed and return 7.
    EXPECT_EQ(sizeof bytes, std::fread(back, 1, sizeof back, file)) << "line ends were translated";
    EXPECT_EQ(0, std::memcmp(bytes, back, sizeof bytes));
    std::fclose(file);
#if defined(_WIN32)
    // The UTF-16 form of the name finds the same file.
    file = _wfopen(L"zop-test-\u00E9t\u00E9-\u20AC.bin", L"rb");
    ASSERT_NE(nullptr, file) << "the UTF-8 name did not become the UTF-16 one";
    std::fclose(file);
#endif
    // The stream is closed first because Windows normally refuses to delete a file that is still
    // open. The failed open afterwards proves that the name is gone, not merely that the call
    // returned true.
    EXPECT_TRUE(platform::RemoveFile(path.c_str()));
    EXPECT_EQ(nullptr, platform::OpenFile(path.c_str(), "rb"));

    // An empty and a null path are ordinary failures that return null, so callers need no check of
    // their own before the call.
    EXPECT_EQ(nullptr, platform::OpenFile("", "rb"));
    EXPECT_EQ(nullptr, platform::OpenFile(nullptr, "rb"));
}

TEST(FilesAndTime, PathSeparatorIsThePlatformsOwn) {
#if defined(_WIN32)
    EXPECT_EQ('\\', platform::PathSeparator());
#else
    EXPECT_EQ('/', platform::PathSeparator());
#endif
}

// A file that cannot be read gives the same empty string as an empty file. Comparing with a
// nonempty text therefore proves both that the file was there and what it held.
std::string ReadAll(const std::string& path) { return testsupport::ReadFileBytes(path).value_or(""); }

// Returns void because the ASSERT macros need it. A failed assertion leaves this helper only: the
// failure is recorded, but the calling test goes on. The bytes pass through platform::OpenFile and
// WriteBytes, so faults on those points must be armed after this call, not before.
void WriteAll(const std::string& path, const std::string& text) {
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(text.size(), platform::WriteBytes(file, text.data(), text.size()));
    std::fclose(file);
}

// The old text is longer than the new one, so a replacement that wrote over the target in place
// without truncating would leave a tail and fail the comparison.
TEST(FilesAndTime, RenameFileOverReplacesTheTargetWhole) {
    const std::string from = "zop-test-rename-\xC3\xA9.tmp", to = "zop-test-rename-\xC3\xA9.bin";
    WriteAll(to, "old contents, longer than the new");
    WriteAll(from, "new");
    ASSERT_TRUE(platform::RenameFileOver(from.c_str(), to.c_str()));
    EXPECT_EQ("new", ReadAll(to));
    EXPECT_EQ(nullptr, platform::OpenFile(from.c_str(), "rb")) << "the source name is left behind";
    // Onto a name that does not exist yet, too; a missing source fails.
    ASSERT_TRUE(platform::RenameFileOver(to.c_str(), from.c_str()));
    EXPECT_EQ("new", ReadAll(from));
    // The previous rename used up the name in to, so this call has no source. It and the empty
    // source below must fail without touching the target, which the successful removal at the end
    // confirms is still there.
    EXPECT_FALSE(platform::RenameFileOver(to.c_str(), from.c_str()));
    EXPECT_FALSE(platform::RenameFileOver("", from.c_str()));
    EXPECT_TRUE(platform::RemoveFile(from.c_str()));
}

// The size is 5 * 2^30 + 3 = 5368709123. Cut to 32 bits it would become 1073741827, so a narrow
// type anywhere in seeking, telling or measuring gives a visibly different number.
TEST(FilesAndTime, SizesAndPositionsAre64Bit) {
    const std::string path = "zop-test-large.bin";
    const std::int64_t size = (5LL << 30) + 3;  // past both 2^31 and 2^32
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    // Seeking to size - 1 and writing one byte gives a file of exactly size bytes without writing
    // the gigabytes before it.
    ASSERT_TRUE(platform::SeekFile(file, size - 1, SEEK_SET));  // sparse where the file system allows
    ASSERT_EQ(1u, platform::WriteBytes(file, "x", 1));
    std::fclose(file);

    file = platform::OpenFile(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    // Position 7 is neither the start nor the end, so a FileSize that seeks to the end and forgets
    // to return, or returns to the start, is caught by the TellFile check after it.
    ASSERT_TRUE(platform::SeekFile(file, 7, SEEK_SET));
    EXPECT_EQ(size, platform::FileSize(file));
    EXPECT_EQ(7, platform::TellFile(file)) << "FileSize moved the position";
    ASSERT_TRUE(platform::SeekFile(file, -1, SEEK_END));
    EXPECT_EQ(size - 1, platform::TellFile(file));
    EXPECT_EQ('x', std::fgetc(file));
    std::fclose(file);
    EXPECT_TRUE(platform::RemoveFile(path.c_str()));
    EXPECT_EQ(-1, platform::FileSize(nullptr));
}

TEST(FilesAndTime, InjectedFaultsFailTheChosenOperationsOnly) {
    const std::string path = "zop-test-faults.bin";
    WriteAll(path, "abc");
    // The arguments after the point are how many checks to let pass and how many to fail after
    // that. With 1 and 2, the first open succeeds, the second and third fail, and the fourth
    // succeeds again.
    platform::InjectFault(platform::FaultPoint::OpenFile, 1, 2);
    std::FILE* first = platform::OpenFile(path.c_str(), "rb");
    EXPECT_NE(nullptr, first) << "the skipped check failed";
    EXPECT_EQ(nullptr, platform::OpenFile(path.c_str(), "rb"));
    EXPECT_EQ(nullptr, platform::OpenFile(path.c_str(), "rb"));
    std::FILE* fourth = platform::OpenFile(path.c_str(), "rb");
    EXPECT_NE(nullptr, fourth) << "the fault outlived its count";
    // The checks above are EXPECT, which continue after a failure, so either stream may be null
    // here and fclose must not receive it.
    if (first) std::fclose(first);
    if (fourth) std::fclose(fourth);

    // Three points are armed together and must be counted separately. The append open is
    // unaffected, and then each armed operation fails once: the first write stores nothing and the
    // second stores its byte, which gives abcd and not abc or abcdd.
    platform::InjectFault(platform::FaultPoint::WriteBytes, 0, 1);
    platform::InjectFault(platform::FaultPoint::RenameFile, 0, 1);
    platform::InjectFault(platform::FaultPoint::RemoveFile, 0, 1);
    std::FILE* file = platform::OpenFile(path.c_str(), "ab");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(0u, platform::WriteBytes(file, "d", 1));
    EXPECT_EQ(1u, platform::WriteBytes(file, "d", 1));
    std::fclose(file);
    EXPECT_FALSE(platform::RenameFileOver(path.c_str(), (path + ".2").c_str()));
    EXPECT_FALSE(platform::RemoveFile(path.c_str()));
    EXPECT_EQ("abcd", ReadAll(path));

    // Five failures are armed and none is used, so the removal succeeds only if ClearFaults drops
    // the whole remaining count. The same removal cleans up the file of this test.
    platform::InjectFault(platform::FaultPoint::RemoveFile, 0, 5);
    platform::ClearFaults();
    EXPECT_TRUE(platform::RemoveFile(path.c_str()));
}

// ---- file handles ----

// A directory of its own for one test, removed with everything in it.
struct Scratch {
    // The directory is relative, so it lies under the current directory of the process. The
    // throwing overload of create_directory is used, so a directory that cannot be made ends the
    // test at once and not at some later check.
    Scratch() : path("zop-test-handles-" + testsupport::UniqueToken()) { std::filesystem::create_directory(path); }
    // The error_code overload reports failures without a file system exception, which matters
    // because an exception leaving a destructor ends the program. A handle still open on Windows
    // can keep its file from being removed, so tests close theirs first.
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Joins plain strings with a forward slash and does not tidy the result. A spelling such as
    // sub/./file.txt or g//h therefore reaches the platform call exactly as the test wrote it.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// The rest of the file from the handle's position.
std::string ReadRest(platform::FileHandle file) {
    // Reads blocks of up to 4096 bytes until a read returns 0. The string takes each block with
    // its length, so zero bytes are kept. The handle is left at the end of the file, so a caller
    // has to seek before it can read the same bytes again.
    std::string bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = platform::ReadFileHandle(file, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    return bytes;
}

// Creates or truncates the file and writes all bytes through the handle functions. It returns a
// bool so that a caller can put it in ASSERT_TRUE, which stops the test itself when setup fails.
bool WriteWhole(const std::string& path, const std::string& bytes) {
    platform::FileHandle file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::Write);
    if (file == nullptr) return false;
    bool written = platform::WriteFileHandle(file, bytes.data(), bytes.size());
    // CloseFileHandle stands first in the condition, so it runs even after a failed write; with
    // the operands swapped, a failed write would leak the handle.
    return platform::CloseFileHandle(file) && written;
}

TEST(FilesAndTime, HandlesWriteReadMeasureAndPosition) {
    Scratch scratch;
    const std::string path = scratch / "round-trip-\xC3\xA9.bin";
    // The length is 10 digits + 4 control bytes + 3 letters = 17, given explicitly because the
    // embedded zero would end the string early. The literal is split since a, b and c are hex
    // digits and would join the escape before them. Byte 0x1a marks the end of a file for Windows
    // text mode, so it must come through as data.
    const std::string bytes("0123456789\r\n\0\x1a" "abc", 17);
    ASSERT_TRUE(WriteWhole(path, bytes));
    EXPECT_EQ(bytes, ReadAll(path)) << "the handle's bytes differ from the stream's view";

    platform::FileHandle file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::Read);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(17, platform::SizeOfFileHandle(file));
    char buffer[64];
    ASSERT_EQ(4u, platform::ReadFileHandle(file, buffer, 4));
    EXPECT_EQ("0123", std::string(buffer, 4));
    // The rows depend on their order. Four bytes have been read, so moving 2 from the current
    // position lands on 6, hence substr(6). ReadRest then leaves the handle at the end, and the
    // later rows start from the beginning or the end and do not care. For example, -3 from the end
    // is 17 - 3 = 14, where abc begins.
    struct Move {
        std::int64_t offset;
        int origin;
        std::string rest;
    } moves[] = {
        {2, SEEK_CUR, bytes.substr(6)},
        {0, SEEK_SET, bytes},
        {-3, SEEK_END, "abc"},
        {10, SEEK_SET, bytes.substr(10)},
        {100, SEEK_SET, ""},  // past the end: nothing more to read
    };
    for (const Move& m : moves) {
        ASSERT_TRUE(platform::SeekFileHandle(file, m.offset, m.origin)) << m.offset << " from " << m.origin;
        EXPECT_EQ(m.rest, ReadRest(file)) << m.offset << " from " << m.origin;
    }
    EXPECT_FALSE(platform::SeekFileHandle(file, -1, SEEK_SET));
    EXPECT_TRUE(platform::CloseFileHandle(file));

    // Write truncates what was there.
    ASSERT_TRUE(WriteWhole(path, "new"));
    EXPECT_EQ("new", ReadAll(path));
    // Nothing to open, and a null handle.
    EXPECT_EQ(nullptr, platform::OpenFileHandle((scratch / "missing").c_str(), platform::FileAccess::Read));
    EXPECT_EQ(nullptr, platform::OpenFileHandle((scratch / "no/dir/file").c_str(), platform::FileAccess::Write));
    EXPECT_EQ(nullptr, platform::OpenFileHandle("", platform::FileAccess::Write));
    EXPECT_EQ(nullptr, platform::OpenFileHandle(nullptr, platform::FileAccess::Read));
    // Closing a null handle counts as success, which lets the tests below close the result of an
    // open that was refused without checking it first. The other calls on a null handle report
    // their failure value.
    EXPECT_TRUE(platform::CloseFileHandle(nullptr));
    EXPECT_EQ(0u, platform::ReadFileHandle(nullptr, buffer, sizeof buffer));
    EXPECT_FALSE(platform::WriteFileHandle(nullptr, "x", 1));
    EXPECT_EQ(-1, platform::SizeOfFileHandle(nullptr));
    EXPECT_FALSE(platform::SeekFileHandle(nullptr, 0, SEEK_SET));
}

// The counterpart of the large stream test for handles. The second open uses ReadRegular, so that
// mode is also shown to measure and seek past 32 bits.
TEST(FilesAndTime, HandleSizesAndPositionsAre64Bit) {
    Scratch scratch;
    const std::string path = scratch / "large.bin";
    const std::int64_t size = (5LL << 30) + 3;  // past both 2^31 and 2^32
    platform::FileHandle file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::Write);
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(platform::SeekFileHandle(file, size - 1, SEEK_SET));  // sparse where the file system allows
    ASSERT_TRUE(platform::WriteFileHandle(file, "x", 1));
    ASSERT_TRUE(platform::CloseFileHandle(file));

    file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::ReadRegular);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(size, platform::SizeOfFileHandle(file));
    ASSERT_TRUE(platform::SeekFileHandle(file, -1, SEEK_END));
    EXPECT_EQ("x", ReadRest(file));
    ASSERT_TRUE(platform::SeekFileHandle(file, size - 2, SEEK_SET));
    // Starting at size - 2 reads one byte of the gap and the written byte after it. The gap must
    // read as zero, and the explicit length 2 keeps that zero in the expected string.
    EXPECT_EQ(std::string("\0x", 2), ReadRest(file));
    EXPECT_TRUE(platform::CloseFileHandle(file));
}

// What ReadRegular opens: regular files only, and it never waits.
TEST(FilesAndTime, ReadRegularOpensRegularFilesOnly) {
    Scratch scratch;
    const std::string regular = scratch / "regular.txt", directory = scratch / "directory";
    ASSERT_TRUE(WriteWhole(regular, "plain"));
    ASSERT_TRUE(platform::CreateDirectories(directory.c_str()));
    // Each path is opened both ways, because the difference between opens and opensForRead is what
    // shows that a refusal comes from the ReadRegular mode and not from the path itself.
    struct Case {
        const char* what;
        std::string path;
        bool opens;
        bool opensForRead;  // with FileAccess::Read
    };
    std::vector<Case> cases = {
        {"a regular file", regular, true, true},
#if defined(_WIN32)
        {"a directory", directory, false, false},
#else
        {"a directory", directory, false, true},  // open(2) opens one; reading it fails
#endif
        {"nothing", scratch / "missing", false, false},
    };
#if !defined(_WIN32)
    const std::string fifo = scratch / "fifo", link = scratch / "link";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // The text of a symbolic link is resolved from the directory that holds the link, so the bare
    // name reaches the file beside it. ReadRegular must refuse the link although it leads to a
    // regular file, while Read follows it.
    ASSERT_EQ(0, ::symlink("regular.txt", link.c_str()));
    cases.push_back({"a symbolic link to a regular file", link, false, true});
    cases.push_back({"/dev/null", "/dev/null", false, true});
#endif
    for (const Case& c : cases) {
        platform::FileHandle file = platform::OpenFileHandle(c.path.c_str(), platform::FileAccess::ReadRegular);
        EXPECT_EQ(c.opens, file != nullptr) << c.what;
        if (file != nullptr) {
            EXPECT_EQ("plain", ReadRest(file)) << c.what;
        }
        // A refused row passes null here, which CloseFileHandle accepts.
        platform::CloseFileHandle(file);
        file = platform::OpenFileHandle(c.path.c_str(), platform::FileAccess::Read);
        EXPECT_EQ(c.opensForRead, file != nullptr) << c.what << ", opened for reading";
        platform::CloseFileHandle(file);
    }
#if !defined(_WIN32)
    // A FIFO without a writer: a blocking open would wait for one forever.
    // Should it block, the test opens the writing end itself so it ends,
    // and fails.
    auto opening = std::async(std::launch::async, [&fifo] {
        return platform::OpenFileHandle(fifo.c_str(), platform::FileAccess::ReadRegular);
    });
    // The open runs on its own thread so that a blocking one can be noticed. Thirty seconds is
    // only the limit for giving up; an open that does not wait is ready at once.
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a FIFO waited for a writer";
        // Opening the writing end releases a reader that is blocked in its own open. With
        // O_NONBLOCK this call fails instead of waiting when no reader is there, so the rescue
        // cannot hang in turn.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    // This waits for the thread to finish, so it has to come after the writer has released a
    // blocked open.
    platform::FileHandle fifoHandle = opening.get();
    EXPECT_EQ(nullptr, fifoHandle) << "a FIFO was opened as a regular file";
    platform::CloseFileHandle(fifoHandle);
#endif
}

// Links of both kinds, made through std::filesystem; Windows may refuse a
// symbolic link to an unprivileged process.
bool MakeLink(bool symbolic, const std::string& target, const std::string& link) {
    // The error_code overloads turn a refusal into false, which the tables use to skip a row. The
    // two kinds read target differently: a symbolic link stores the text and resolves it from its
    // own directory, while a hard link resolves it now from the current directory. Callers
    // therefore pass sub/file.txt for the first and the full scratch path for the second.
    std::error_code error;
    if (symbolic)
        std::filesystem::create_symlink(target, link, error);
    else
        std::filesystem::create_hard_link(target, link, error);
    return !error;
}

// Both files hold the same three bytes, so a comparison by content or size would wrongly call them
// one file. The links are made before any identity is read, which keeps the link count steady
// through the checks.
TEST(FilesAndTime, IdentityTellsFilesApartWhateverNamesThem) {
    Scratch scratch;
    ASSERT_TRUE(platform::CreateDirectories((scratch / "sub").c_str()));
    const std::string file = scratch / "sub/file.txt", other = scratch / "sub/other.txt";
    ASSERT_TRUE(WriteWhole(file, "one"));
    ASSERT_TRUE(WriteWhole(other, "one"));
    const bool hardLink = MakeLink(false, file, scratch / "hard.txt");
    const bool symbolicLink = MakeLink(true, "sub/file.txt", scratch / "symbolic.txt");
    struct Case {
        const char* what;
        std::string a, b;
        bool same;
        bool available;
    } cases[] = {
        {"the same spelling", file, file, true, true},
        {"a dot component", file, scratch / "sub/./file.txt", true, true},
        {"a parent component", file, scratch / "sub/../sub/file.txt", true, true},
        {"an absolute path", file, platform::AbsolutePath(file.c_str()), true, true},
#if defined(_WIN32)
        {"backslashes", file, scratch.path + "\\sub\\file.txt", true, true},
#endif
        {"a hard link", file, scratch / "hard.txt", true, hardLink},
        {"a symbolic link", file, scratch / "symbolic.txt", true, symbolicLink},
        {"another file with the same bytes", file, other, false, true},
        {"its directory", file, scratch / "sub", false, true},
    };
    for (const Case& c : cases) {
        if (!c.available) {
            std::printf("[ SKIPPED  ] %s: the link could not be made here\n", c.what);
            continue;
        }
        // Both identities are read by path and compared with ==, so each row tests a pair of
        // spellings. The last row sets a file against its own directory, which must differ
        // although both lie on the same volume.
        platform::FileIdentity a, b;
        ASSERT_TRUE(platform::IdentityOfPath(c.a.c_str(), &a)) << c.what;
        ASSERT_TRUE(platform::IdentityOfPath(c.b.c_str(), &b)) << c.what << ": " << c.b;
        EXPECT_EQ(c.same, a == b) << c.what;
    }
    // Through an open handle, with the count of names.
    platform::FileHandle handle = platform::OpenFileHandle(file.c_str(), platform::FileAccess::Read);
    ASSERT_NE(nullptr, handle);
    platform::FileIdentity byHandle, byPath;
    ASSERT_TRUE(platform::IdentityOfFileHandle(handle, &byHandle));
    ASSERT_TRUE(platform::IdentityOfPath(file.c_str(), &byPath));
    EXPECT_TRUE(byHandle == byPath);
    // A hard link is a second name for the file and raises the count to 2. The symbolic link is a
    // file of its own and adds nothing, so only hardLink decides the expected number.
    EXPECT_EQ(hardLink ? 2u : 1u, byHandle.links);
    platform::CloseFileHandle(handle);
    EXPECT_FALSE(platform::IdentityOfPath((scratch / "missing").c_str(), &byPath));
    EXPECT_FALSE(platform::IdentityOfFileHandle(nullptr, &byPath));
}

// A file for secrets is only ever a new one: nothing at the path (a file,
// a link to one, a dangling link, a directory) is opened, truncated or
// followed; a new one is the owner's alone on POSIX, and its identity can
// be read through the handle.
TEST(FilesAndTime, CreatePrivateMakesANewFileOnly) {
    Scratch scratch;
    const std::string target = scratch / "target.txt", directory = scratch / "directory";
    ASSERT_TRUE(WriteWhole(target, "kept"));
    ASSERT_TRUE(platform::CreateDirectories(directory.c_str()));
    const std::string fresh = scratch / "fresh.txt";
    // The path does not exist yet, which is the one situation where this mode may succeed. The
    // identity is read while the handle is open for writing and compared with the one found by
    // path after closing, which ties the handle to the file at that name.
    platform::FileHandle file = platform::OpenFileHandle(fresh.c_str(), platform::FileAccess::CreatePrivate);
    ASSERT_NE(nullptr, file);
    EXPECT_TRUE(platform::WriteFileHandle(file, "new", 3));
    platform::FileIdentity byHandle, byPath;
    EXPECT_TRUE(platform::IdentityOfFileHandle(file, &byHandle));
    EXPECT_TRUE(platform::CloseFileHandle(file));
    ASSERT_TRUE(platform::IdentityOfPath(fresh.c_str(), &byPath));
    EXPECT_TRUE(byHandle == byPath);
    EXPECT_EQ("new", testsupport::ReadFileBytes(fresh).value_or(""));
#if !defined(_WIN32)
    struct stat status;
    ASSERT_EQ(0, ::stat(fresh.c_str(), &status));
    // The mask keeps the nine permission bits and drops the file type bits that st_mode also
    // carries. 0600 is reading and writing for the owner and nothing for group or others.
    EXPECT_EQ(0600u, status.st_mode & 0777u);
#endif
    // The MakeLink calls in the initialisers run while the table is built, so the links exist
    // before the loop opens anything. The first row reuses the file created above, which shows
    // that this mode refuses even its own earlier result.
    struct Case {
        const char* what;
        std::string path;
        bool available;
    } cases[] = {
        {"a file", fresh, true},
        {"a directory", directory, true},
        {"a hard link", scratch / "hard.txt", MakeLink(false, target, scratch / "hard.txt")},
        {"a symbolic link", scratch / "symbolic.txt", MakeLink(true, "target.txt", scratch / "symbolic.txt")},
        {"a dangling symbolic link", scratch / "dangling.txt",
         MakeLink(true, "nowhere.txt", scratch / "dangling.txt")},
    };
    for (const Case& c : cases) {
        if (!c.available) {
            std::printf("[ SKIPPED  ] %s: the link could not be made here\n", c.what);
            continue;
        }
        file = platform::OpenFileHandle(c.path.c_str(), platform::FileAccess::CreatePrivate);
        EXPECT_EQ(nullptr, file) << c.what;
        platform::CloseFileHandle(file);
    }
    // A refused open could still have truncated or created something on its way, so the null
    // result is not enough. Both existing files must keep their bytes, and the missing target of
    // the dangling link must still be missing.
    EXPECT_EQ("new", testsupport::ReadFileBytes(fresh).value_or(""));
    EXPECT_EQ("kept", testsupport::ReadFileBytes(target).value_or(""));
    EXPECT_FALSE(platform::IdentityOfPath((scratch / "nowhere.txt").c_str(), &byPath)) << "created through the link";
}

// The expected directories are identities, not paths, so a row passes whatever spelling the
// platform uses inside. A symbolic link counts where its target lies, a directory counts in its
// parent, a bare name counts in the current directory, and the last component need not exist as
// long as its directory does.
TEST(FilesAndTime, TheContainingDirectoryIsWhereTheFileReallyIs) {
    Scratch scratch;
    ASSERT_TRUE(platform::CreateDirectories((scratch / "here").c_str()));
    ASSERT_TRUE(platform::CreateDirectories((scratch / "elsewhere").c_str()));
    ASSERT_TRUE(WriteWhole(scratch / "elsewhere/target.txt", "x"));
    const bool symbolicLink = MakeLink(true, "../elsewhere/target.txt", scratch / "here/link.txt");
    platform::FileIdentity here, elsewhere, top, current;
    ASSERT_TRUE(platform::IdentityOfPath((scratch / "here").c_str(), &here));
    ASSERT_TRUE(platform::IdentityOfPath((scratch / "elsewhere").c_str(), &elsewhere));
    ASSERT_TRUE(platform::IdentityOfPath(scratch.path.c_str(), &top));
    ASSERT_TRUE(platform::IdentityOfPath(".", &current));
    struct Case {
        const char* what;
        std::string path;
        const platform::FileIdentity* directory;  // null: none
        bool available;
    } cases[] = {
        {"a file", scratch / "elsewhere/target.txt", &elsewhere, true},
        {"a symbolic link to a file in another directory", scratch / "here/link.txt", &elsewhere, symbolicLink},
        {"nothing, in an existing directory", scratch / "here/missing.txt", &here, true},
        {"a directory", scratch / "here", &top, true},
        {"a bare name", "zop-missing-" + testsupport::UniqueToken(), &current, true},
        {"nothing, in a missing directory", scratch / "missing/file.txt", nullptr, true},
    };
    for (const Case& c : cases) {
        if (!c.available) {
            std::printf("[ SKIPPED  ] %s: the link could not be made here\n", c.what);
            continue;
        }
        platform::FileIdentity found;
        bool known = platform::IdentityOfContainingDirectory(c.path.c_str(), &found);
        EXPECT_EQ(c.directory != nullptr, known) << c.what;
        // The found identity is compared only when the call reported success and the row expects a
        // directory; otherwise there is nothing to compare, or a null pointer to follow.
        if (known && c.directory != nullptr) {
            EXPECT_TRUE(found == *c.directory) << c.what;
        }
    }
}

// Where a file really is, for telling whether two paths name one file: its
// real directory (through a symbolic link) and name there, and the file's
// own identity when it is there, each as IdentityOfPath reads it, whatever
// spelling names it; the directory read again once it was made anew.
TEST(FilesAndTime, ThePlaceOfAFileIsItsRealDirectoryAndName) {
    Scratch scratch;
    ASSERT_TRUE(platform::CreateDirectories((scratch / "here").c_str()));
    ASSERT_TRUE(platform::CreateDirectories((scratch / "elsewhere").c_str()));
    const std::string target = scratch / "elsewhere/target.txt";
    ASSERT_TRUE(WriteWhole(target, "x"));
    const bool symbolicLink = MakeLink(true, "../elsewhere/target.txt", scratch / "here/link.txt");
    const bool hardLink = MakeLink(false, target, scratch / "here/hard.txt");
    platform::FileIdentity here, elsewhere, top, file;
    ASSERT_TRUE(platform::IdentityOfPath((scratch / "here").c_str(), &here));
    ASSERT_TRUE(platform::IdentityOfPath((scratch / "elsewhere").c_str(), &elsewhere));
    ASSERT_TRUE(platform::IdentityOfPath(scratch.path.c_str(), &top));
    ASSERT_TRUE(platform::IdentityOfPath(target.c_str(), &file));
    using Kind = platform::PathKind;
    // The two kinds of link are expected to differ. The symbolic link resolves to elsewhere and
    // target.txt, while the hard link is a real name of its own and stays in here as hard.txt,
    // although its file identity is the same. A missing file still has a place as long as its
    // directory exists, with the kind Absent.
    struct Case {
        const char* what;
        std::string path;
        const platform::FileIdentity* directory;  // null: no place
        const char* name;
        Kind kind;
        bool available;
    } cases[] = {
        {"a file", target, &elsewhere, "target.txt", Kind::Regular, true},
        {"a dot component", scratch / "elsewhere/./target.txt", &elsewhere, "target.txt", Kind::Regular, true},
        {"a parent component", scratch / "here/../elsewhere/target.txt", &elsewhere, "target.txt", Kind::Regular,
         true},
        {"an absolute path", platform::AbsolutePath(target.c_str()), &elsewhere, "target.txt", Kind::Regular, true},
#if defined(_WIN32)
        {"other letter case", scratch / "ELSEWHERE/Target.TXT", &elsewhere, "target.txt", Kind::Regular, true},
#endif
        {"a symbolic link to a file in another directory", scratch / "here/link.txt", &elsewhere, "target.txt",
         Kind::Regular, symbolicLink},
        {"a hard link", scratch / "here/hard.txt", &here, "hard.txt", Kind::Regular, hardLink},
        {"nothing, in an existing directory", scratch / "here/missing.txt", &here, "missing.txt", Kind::Absent,
         true},
        {"nothing, by a dot component", scratch / "here/./missing.txt", &here, "missing.txt", Kind::Absent, true},
        {"a directory", scratch / "here", &top, "here", Kind::Other, true},
        {"nothing, in a missing directory", scratch / "missing/file.txt", nullptr, "", Kind::Absent, true},
    };
    // Twice over: the second round finds what the first one read.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            if (!c.available) {
                if (round == 0) std::printf("[ SKIPPED  ] %s: the link could not be made here\n", c.what);
                continue;
            }
            platform::FilePlace place;
            const bool known = platform::PlaceOfFile(c.path.c_str(), &place);
            // A wrong answer here stops the test, because the fields of place are compared next
            // and mean something only after a successful call.
            ASSERT_EQ(c.directory != nullptr, known) << c.what;
            if (!known) continue;
            EXPECT_TRUE(place.directory == *c.directory) << c.what;
            EXPECT_EQ(c.name, place.name) << c.what;
            // The casts let a failure print the kinds as numbers, since a scoped enumeration does
            // not convert to int by itself.
            EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(place.kind)) << c.what;
            // Every Regular row names the one target file, by its own path, another spelling or a
            // link, so one identity serves them all.
            if (c.kind == Kind::Regular) {
                EXPECT_TRUE(place.file == file) << c.what;
            }
        }
    // The directory removed and made again at the same path: the place
    // names the new one.
    ASSERT_TRUE(platform::CreateDirectories((scratch / "again").c_str()));
    // The first lookup is made while the old directory exists, so a result kept from it would be
    // out of date after the directory is remade. The later place is checked against a freshly read
    // identity and not against before, because a file system may give a new directory the number
    // of a removed one.
    platform::FilePlace before, after;
    ASSERT_TRUE(platform::PlaceOfFile((scratch / "again/file.txt").c_str(), &before));
    ASSERT_TRUE(WriteWhole(scratch / "again/file.txt", "z"));
    std::filesystem::remove_all(scratch / "again");
    ASSERT_TRUE(platform::CreateDirectories((scratch / "again").c_str()));
    platform::FileIdentity again;
    ASSERT_TRUE(platform::IdentityOfPath((scratch / "again").c_str(), &again));
    ASSERT_TRUE(platform::PlaceOfFile((scratch / "again/file.txt").c_str(), &after));
    EXPECT_TRUE(after.directory == again);
    EXPECT_EQ(static_cast<int>(Kind::Absent), static_cast<int>(after.kind));
}

#if defined(__linux__)
// Counts the entries of /proc/self/fd, one for each open descriptor of this process. The iterator
// holds a descriptor of its own while it runs, so the number is one too high; only the difference
// between two calls is meaningful, where that extra one cancels out.
int OpenDescriptors() {
    int count = 0;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd");
         entry != std::filesystem::directory_iterator(); ++entry)
        ++count;
    return count;
}
#endif

TEST(FilesAndTime, FaultPointsFailOpeningWritingAndClosingHandles) {
    Scratch scratch;
    const std::string path = scratch / "faults.bin";
    platform::InjectFault(platform::FaultPoint::OpenFile, 0, 1);
    EXPECT_EQ(nullptr, platform::OpenFileHandle(path.c_str(), platform::FileAccess::Write));
    platform::FileHandle file = platform::OpenFileHandle(path.c_str(), platform::FileAccess::Write);
    ASSERT_NE(nullptr, file) << "the fault outlived its count";

    // One write is let through and the next fails, so ab is stored, cd is not and ef is. The
    // expected abef also shows that the failed write neither stored a part nor moved the position,
    // which would have left a gap.
    platform::InjectFault(platform::FaultPoint::WriteBytes, 1, 1);
    EXPECT_TRUE(platform::WriteFileHandle(file, "ab", 2));
    EXPECT_FALSE(platform::WriteFileHandle(file, "cd", 2));
    EXPECT_TRUE(platform::WriteFileHandle(file, "ef", 2));
#if defined(__linux__)
    const int before = OpenDescriptors();
#endif
    platform::InjectFault(platform::FaultPoint::CloseFile, 0, 1);
    // The close reports failure but must still release the descriptor, so the handle is finished
    // either way and may not be closed again. On Linux the count has to drop by exactly one to
    // prove it.
    EXPECT_FALSE(platform::CloseFileHandle(file));
#if defined(__linux__)
    EXPECT_EQ(before - 1, OpenDescriptors()) << "a close that reports a fault left its handle open";
#endif
    EXPECT_EQ("abef", ReadAll(path));
    platform::ClearFaults();
}

// The ways CopyFileHandle takes: the kernel's first (a clone where the
// file system shares blocks, copy_file_range, sendfile), each handing over
// to the next when it cannot serve the files, read and write last; on
// Windows read and write only. Every way copies the first bytes of the
// source whatever its position.
TEST(FilesAndTime, CopyFileHandleCopiesTheFirstBytesByEveryWay) {
    Scratch scratch;
    // The size is 3145733 bytes: more than the 2 MiB length used below, so that length is a true
    // part of the file, and not a multiple of a block, so the last piece is a short one.
    std::string bytes(3 * 1024 * 1024 + 5, '\0');
    // The product with 131 repeats every 256 bytes, and the quotient by 4093 shifts that pattern
    // by one at intervals that do not match block sizes. Data copied from a wrong offset therefore
    // differs: byte 0 is 0, while byte 1000 is 131000 % 256 = 184.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) % 256);
    const std::string source = scratch / "source.bin";
    ASSERT_TRUE(WriteWhole(source, bytes));
    std::vector<std::pair<std::string, std::string>> targets = {{"on the same file system", scratch / "target.bin"}};
#if defined(__linux__)
    platform::FileIdentity shm, here;
    if (platform::IdentityOfPath("/dev/shm", &shm) && platform::IdentityOfPath(scratch.path.c_str(), &here) &&
        shm.volume != here.volume)
        targets.push_back({"on another file system", "/dev/shm/" + scratch.path + ".bin"});
#endif
    using Route = platform::CopyRoute;
    for (const auto& target : targets) {
        // The number of kernel ways made to fail before a copy: 0 leaves them all, 1 and 2 push
        // the copy on to a later one, and 3 leaves only read and write.
        for (int refused = 0; refused <= 3; ++refused) {
            for (std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(2 * 1024 * 1024), bytes.size()}) {
                SCOPED_TRACE(target.first + ", " + std::to_string(refused) + " kernel way(s) refused, " +
                             std::to_string(length) + " bytes");
                platform::FileHandle from = platform::OpenFileHandle(source.c_str(), platform::FileAccess::Read);
                platform::FileHandle to = platform::OpenFileHandle(target.second.c_str(), platform::FileAccess::Write);
                ASSERT_NE(nullptr, from);
                ASSERT_NE(nullptr, to);
                // Moves the source away from its start. A copy that began at the current position
                // would deliver byte 1000 first, which the comparison with the first bytes catches
                // even for a length of 1.
                ASSERT_TRUE(platform::SeekFileHandle(from, 1000, SEEK_SET));
                platform::InjectFault(platform::FaultPoint::KernelCopy, 0, refused);
                // Starts as a value that the zero length case must not report, so Route::None
                // there proves that the call wrote the route.
                Route route = Route::Clone;
                EXPECT_TRUE(platform::CopyFileHandle(from, to, static_cast<std::int64_t>(length), &route));
                // A copy may end before using up its faults, for instance when the length is 0,
                // and what is left would otherwise carry over into the next round.
                platform::ClearFaults();
                EXPECT_TRUE(platform::CloseFileHandle(to));
                platform::CloseFileHandle(from);
                EXPECT_TRUE(ReadAll(target.second) == bytes.substr(0, length)) << "not the first bytes";
#if defined(_WIN32)
                EXPECT_EQ(length == 0 ? Route::None : Route::UserSpace, route);
#else
                // The order of the branches matters: an empty copy takes no way at all, whatever
                // was refused. One or two refusals still leave a kernel way, and so does a length
                // of 1 with none refused, because a clone is ruled out there. With the whole file
                // and no refusal, the file system decides between clone and kernel copy, so both
                // are accepted.
                if (length == 0)
                    EXPECT_EQ(Route::None, route);
                else if (refused == 3)
                    EXPECT_EQ(Route::UserSpace, route);
                else if (refused >= 1 || length != bytes.size())  // a clone takes the whole file only
                    EXPECT_EQ(Route::Kernel, route);
                else
                    EXPECT_TRUE(route == Route::Clone || route == Route::Kernel);
#endif
            }
        }
        std::remove(target.second.c_str());
    }
    // More than the source holds, a write that fails, no handles.
    platform::FileHandle from = platform::OpenFileHandle(source.c_str(), platform::FileAccess::Read);
    const std::string target = scratch / "target.bin";
    // Asking for one byte more than the source holds must fail both when the kernel copies (0
    // refused) and when read and write do (3 refused), because the two notice the early end of the
    // source in different places.
    for (int refused : {0, 3}) {
        platform::FileHandle to = platform::OpenFileHandle(target.c_str(), platform::FileAccess::Write);
        platform::InjectFault(platform::FaultPoint::KernelCopy, 0, refused);
        EXPECT_FALSE(platform::CopyFileHandle(from, to, static_cast<std::int64_t>(bytes.size()) + 1)) << refused;
        platform::ClearFaults();
        platform::CloseFileHandle(to);
    }
    platform::FileHandle to = platform::OpenFileHandle(target.c_str(), platform::FileAccess::Write);
    // No kernel way is refused at this point, so the fault on writing has to fail the copy
    // whichever way it would take.
    platform::InjectFault(platform::FaultPoint::WriteBytes, 0, 1);
    EXPECT_FALSE(platform::CopyFileHandle(from, to, 10));
    platform::ClearFaults();
    EXPECT_FALSE(platform::CopyFileHandle(nullptr, to, 10));
    EXPECT_FALSE(platform::CopyFileHandle(from, nullptr, 10));
    platform::CloseFileHandle(to);
    platform::CloseFileHandle(from);
}

#if defined(__linux__)
TEST(FilesAndTime, AFullDeviceFailsTheWriteItself) {
    // This Linux device opens normally and then fails writes as if the disk were full. Because
    // WriteFileHandle itself has to return false, the error may not be held back in a buffer until
    // the handle is closed.
    platform::FileHandle full = platform::OpenFileHandle("/dev/full", platform::FileAccess::Write);
    ASSERT_NE(nullptr, full);
    EXPECT_FALSE(platform::WriteFileHandle(full, "x", 1));
    platform::CloseFileHandle(full);
}
#endif

TEST(FilesAndTime, AbsolutePathsJoinTheCurrentDirectory) {
    std::string current = std::filesystem::current_path().string();
#if defined(_WIN32)
    const char separator = '\\';
    const std::string absolute = "C:\\zop\\file.txt";
#else
    const char separator = '/';
    const std::string absolute = "/zop/file.txt";
#endif
    // A root directory such as / already ends in the separator, and adding another would expect
    // //zop-name.txt.
    if (current.back() != separator) current += separator;
    std::string relative = platform::AbsolutePath("zop-name.txt");
    EXPECT_EQ(current + "zop-name.txt", relative);
    EXPECT_EQ(absolute, platform::AbsolutePath(absolute.c_str()));
    // An empty or null path gives an empty string, not the current directory, so a missing name
    // cannot turn into a valid path.
    EXPECT_EQ("", platform::AbsolutePath(""));
    EXPECT_EQ("", platform::AbsolutePath(nullptr));
}

TEST(FilesAndTime, CreateDirectoriesMakesEveryMissingParent) {
    Scratch scratch;
    ASSERT_TRUE(WriteWhole(scratch / "file", "in the way"));
    // The rows run in order and build on each other: the first makes a/b/c, which is why a/b
    // already exists for the second and can take d in the third. A directory that is already there
    // counts as success, but a regular file at the name or among its parents does not.
    struct Case {
        const char* what;
        std::string path;
        bool created;
    } cases[] = {
        {"nested, none there yet", scratch / "a/b/c", true},
        {"existing", scratch / "a/b", true},
        {"inside an existing one", scratch / "a/b/d", true},
        {"a separator at the end", scratch / "e/f/", true},
        {"a doubled separator", scratch / "g//h", true},
        {"a file in the way", scratch / "file/sub", false},
        {"a file of that name", scratch / "file", false},
        {"an absolute path", platform::AbsolutePath((scratch / "i/j").c_str()), true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.created, platform::CreateDirectories(c.path.c_str())) << c.what;
        // Success is checked on disk as well, through std::filesystem, so a true result without a
        // directory fails.
        if (c.created) {
            EXPECT_TRUE(std::filesystem::is_directory(c.path)) << c.what;
        }
    }
    EXPECT_FALSE(platform::CreateDirectories(nullptr));
}

TEST(FilesAndTime, ModificationTimesAreSecondsSince1970) {
    Scratch scratch;
    const std::string path = scratch / "dated.txt";
    ASSERT_TRUE(WriteWhole(path, "x"));
    std::int64_t written = platform::FileModificationTime(path.c_str());
    EXPECT_GT(written, 1700000000LL);
    // The extra second allows for the file system clock and CurrentTime rounding differently
    // around a second boundary.
    EXPECT_LE(written, platform::CurrentTime() + 1);
    // Moves the stored time back by a whole number of seconds, 48 * 3600 = 172800. Any fraction of
    // a second stays as it was, so the rounded result must move by exactly that amount.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(48));
    EXPECT_EQ(written - 48 * 3600, platform::FileModificationTime(path.c_str()));
    EXPECT_EQ(-1, platform::FileModificationTime((scratch / "missing").c_str()));
}

// A path of about 400 characters, past MAX_PATH (260) and CreateDirectoryW's
// 248: every file operation takes it.
TEST(FilesAndTime, LongPathsWorkEverywhere) {
    Scratch scratch;
    std::string directory = scratch.path;
    // Each round adds a slash, 44 letters, a hyphen and a two-byte character, 48 bytes in all, so
    // eight rounds add 384 bytes. Each name stays far below the usual limit of 255 for one
    // component, so only the total length is put to the test.
    for (int i = 0; i < 8; ++i) directory += "/" + std::string(44, static_cast<char>('a' + i)) + "-\xC3\xA9";
    ASSERT_GT(directory.size(), 380u);
    ASSERT_TRUE(platform::CreateDirectories(directory.c_str()));
    EXPECT_TRUE(platform::CreateDirectories(directory.c_str())) << "an existing long directory";
    const std::string file = directory + "/file.bin", renamed = directory + "/renamed.bin";

    ASSERT_TRUE(WriteWhole(file, "long way down"));
    platform::FileHandle handle = platform::OpenFileHandle(file.c_str(), platform::FileAccess::ReadRegular);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ("long way down", ReadRest(handle));
    platform::CloseFileHandle(handle);
    EXPECT_EQ("long way down", ReadAll(file)) << "the C runtime stream of a long path";
    ASSERT_TRUE(platform::RenameFileOver(file.c_str(), renamed.c_str()));
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListFiles(directory.c_str(), &names));
    // ListFiles returns bare names without the directory. One entry also shows that the rename
    // left no second name behind.
    EXPECT_EQ(std::vector<std::string>{"renamed.bin"}, names);
    platform::FileIdentity identity, container, parent;
    EXPECT_TRUE(platform::IdentityOfPath(renamed.c_str(), &identity));
    ASSERT_TRUE(platform::IdentityOfContainingDirectory(renamed.c_str(), &container));
    ASSERT_TRUE(platform::IdentityOfPath(directory.c_str(), &parent));
    EXPECT_TRUE(container == parent);
    EXPECT_GT(platform::FileModificationTime(renamed.c_str()), 0);
    std::FILE* stream = platform::OpenFile(renamed.c_str(), "ab");
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(1u, platform::WriteBytes(stream, "!", 1));
    std::fclose(stream);
    EXPECT_EQ("long way down!", ReadAll(renamed));
    EXPECT_TRUE(platform::RemoveFile(renamed.c_str()));
    EXPECT_FALSE(platform::IdentityOfPath(renamed.c_str(), &identity));
    // The vector still holds the name from the first listing, so it comes back empty only if
    // ListFiles replaces its contents and does not append to them.
    ASSERT_TRUE(platform::ListFiles(directory.c_str(), &names));
    EXPECT_TRUE(names.empty());
#if defined(_WIN32)
    // The directories go one by one, deepest first, in the long form the C
    // runtime's own removal would not use.
    std::u16string wide = platform::Utf8ToWide(platform::AbsolutePath(directory.c_str()).c_str());
    // The prefix makes Windows take the rest literally, without resolving relative parts or
    // turning slashes around. That is why the path goes through AbsolutePath first.
    std::wstring path = L"\\\\?\\" + std::wstring(wide.begin(), wide.end());
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(0, ::RemoveDirectoryW(path.c_str())) << i;
        // RemoveDirectoryW takes only an empty directory, so after each removal the last component
        // is cut off and the parent is next. Eight rounds undo the eight levels made above and
        // leave the scratch directory itself to its destructor.
        path.resize(path.rfind(L'\\'));
    }
#endif
}

#if defined(_WIN32)
// Wine opens long paths without the prefix too, so the form every Win32
// call receives is checked here as Windows needs it.
TEST(FilesAndTime, LongPathsTakeTheirPrefixedForm) {
    std::u16string current16 = platform::Utf8ToWide(platform::AbsolutePath(".").c_str());
    std::wstring current(current16.begin(), current16.end());
    // Brings the current directory to a form that ends in exactly one backslash, whether or not
    // AbsolutePath kept the dot and whether or not it is a drive root. The expected value of the
    // long relative row is built on it.
    if (current.back() == L'.') current.pop_back();
    if (current.back() != L'\\') current += L'\\';
    const std::string longName(300, 'n');
    const std::wstring longWide(300, L'n');
    struct Case {
        const char* what;
        std::string path;
        std::wstring expected;
    } cases[] = {
        {"short and relative, kept as given", "dir/file.txt", L"dir\\file.txt"},
        {"short and absolute", "C:/dir/file.txt", L"C:\\dir\\file.txt"},
        {"long and absolute", "C:/dir/" + longName, L"\\\\?\\C:\\dir\\" + longWide},
        {"long and relative", "dir/./" + longName, L"\\\\?\\" + current + L"dir\\" + longWide},
        {"long UNC", "\\\\server\\share\\" + longName, L"\\\\?\\UNC\\server\\share\\" + longWide},
        {"long with a parent component", "C:\\a\\..\\b\\" + longName, L"\\\\?\\C:\\b\\" + longWide},
        {"already prefixed", "\\\\?\\C:\\x/y", L"\\\\?\\C:\\x\\y"},
        {"a device", "\\\\.\\NUL", L"\\\\.\\NUL"},
        {"empty", "", L""},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.expected == platform::SystemPath(c.path.c_str())) << c.what;
    // Relative paths count with the directory they are resolved against.
    std::string nearlyLong(platform::kLongPathUnits - current.size() + 1, 'r');
    // The name has kLongPathUnits - current.size() + 1 units, so together with the current
    // directory it comes to kLongPathUnits + 1. A check of the relative text alone would find it
    // short and leave the prefix out.
    std::wstring prefixed = platform::SystemPath(nearlyLong.c_str());
    EXPECT_EQ(0u, prefixed.find(L"\\\\?\\")) << "short alone, long in the current directory";
}
#endif

}  // namespace
