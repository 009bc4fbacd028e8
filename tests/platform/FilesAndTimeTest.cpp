#include "platform/Platform.h"

#include "platform/Faults.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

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
    EXPECT_EQ(86401, b - a);
    // Summer and winter dates are both read as standard time.
    std::int64_t winter = platform::MakeTime(Date(2024, 1, 15, 12));
    std::int64_t summer = platform::MakeTime(Date(2024, 7, 15, 12));
    EXPECT_EQ(182LL * 86400, summer - winter);
}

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
        EXPECT_EQ(c.representable, seconds != -1) << "year " << c.time.tm_year + 1900;
    }
}

TEST(FilesAndTime, CurrentTimeIsSecondsSince1970) {
    std::int64_t now = platform::CurrentTime();
    EXPECT_GT(now, 1700000000LL);
    EXPECT_LT(now, 32535215999LL);
}

TEST(FilesAndTime, Utf8PathsNameTheirFileInBinaryMode) {
    const std::string path = std::string("zop-test-\xC3\xA9t\xC3\xA9-\xE2\x82\xAC.bin");
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    const char bytes[] = "a\r\nb\n\0c";
    ASSERT_EQ(sizeof bytes, std::fwrite(bytes, 1, sizeof bytes, file));
    std::fclose(file);

    file = platform::OpenFile(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    char back[32] = {};
    EXPECT_EQ(sizeof bytes, std::fread(back, 1, sizeof back, file)) << "line ends were translated";
    EXPECT_EQ(0, std::memcmp(bytes, back, sizeof bytes));
    std::fclose(file);
#if defined(_WIN32)
    // The UTF-16 form of the name finds the same file.
    file = _wfopen(L"zop-test-\u00E9t\u00E9-\u20AC.bin", L"rb");
    ASSERT_NE(nullptr, file) << "the UTF-8 name did not become the UTF-16 one";
    std::fclose(file);
#endif
    EXPECT_TRUE(platform::RemoveFile(path.c_str()));
    EXPECT_EQ(nullptr, platform::OpenFile(path.c_str(), "rb"));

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

std::string ReadAll(const std::string& path) { return testsupport::ReadFileBytes(path).value_or(""); }

void WriteAll(const std::string& path, const std::string& text) {
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(text.size(), platform::WriteBytes(file, text.data(), text.size()));
    std::fclose(file);
}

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
    EXPECT_FALSE(platform::RenameFileOver(to.c_str(), from.c_str()));
    EXPECT_FALSE(platform::RenameFileOver("", from.c_str()));
    EXPECT_TRUE(platform::RemoveFile(from.c_str()));
}

TEST(FilesAndTime, SizesAndPositionsAre64Bit) {
    const std::string path = "zop-test-large.bin";
    const std::int64_t size = (5LL << 30) + 3;  // past both 2^31 and 2^32
    std::FILE* file = platform::OpenFile(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(platform::SeekFile(file, size - 1, SEEK_SET));  // sparse where the file system allows
    ASSERT_EQ(1u, platform::WriteBytes(file, "x", 1));
    std::fclose(file);

    file = platform::OpenFile(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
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
    platform::InjectFault(platform::FaultPoint::OpenFile, 1, 2);
    std::FILE* first = platform::OpenFile(path.c_str(), "rb");
    EXPECT_NE(nullptr, first) << "the skipped check failed";
    EXPECT_EQ(nullptr, platform::OpenFile(path.c_str(), "rb"));
    EXPECT_EQ(nullptr, platform::OpenFile(path.c_str(), "rb"));
    std::FILE* fourth = platform::OpenFile(path.c_str(), "rb");
    EXPECT_NE(nullptr, fourth) << "the fault outlived its count";
    if (first) std::fclose(first);
    if (fourth) std::fclose(fourth);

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

    platform::InjectFault(platform::FaultPoint::RemoveFile, 0, 5);
    platform::ClearFaults();
    EXPECT_TRUE(platform::RemoveFile(path.c_str()));
}

}  // namespace
