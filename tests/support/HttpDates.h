// HTTP dates of given times, for the header lines test servers send: the
// preferred form and the two obsolete ones, written out by plain calendar
// arithmetic (no time zone, no C library clock functions).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace testsupport {

enum class DateForm { Preferred, Rfc850, Asctime };

// The date of `seconds` (since 1970, UTC) in that form, e.g. "Sun, 06 Nov
// 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6
// 08:49:37 1994".
inline std::string HttpDateOf(std::int64_t seconds, DateForm form = DateForm::Preferred) {
    static const char* const days[] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t dayNumber = seconds / 86400;
    std::int64_t second = seconds % 86400;
    if (second < 0) {
        second += 86400;
        --dayNumber;
    }
    const int weekday = static_cast<int>(((dayNumber % 7) + 7) % 7);
    // Days to year, month and day of the proleptic Gregorian calendar.
    const std::int64_t z = dayNumber + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
    const long long year = yearOfEra + era * 400 + (month <= 1 ? 1 : 0);
    const int hour = static_cast<int>(second / 3600), minute = static_cast<int>(second / 60 % 60),
              sec = static_cast<int>(second % 60);
    const std::string shortDay = std::string(days[weekday]).substr(0, 3);
    char text[64];
    switch (form) {
        case DateForm::Preferred:
            std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", shortDay.c_str(), day,
                          months[month], year, hour, minute, sec);
            break;
        case DateForm::Rfc850:
            std::snprintf(text, sizeof text, "%s, %02d-%s-%02lld %02d:%02d:%02d GMT", days[weekday], day,
                          months[month], year % 100, hour, minute, sec);
            break;
        case DateForm::Asctime:
            std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04lld", shortDay.c_str(), months[month], day,
                          hour, minute, sec, year);
            break;
    }
    return text;
}

}  // namespace testsupport
