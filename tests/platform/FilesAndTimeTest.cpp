#include "platform/Platform.h"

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

}  // namespace
