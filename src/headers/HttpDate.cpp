#include "headers/HttpDate.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "headers/CLocaleChars.h"

// The format ends at the seconds. For "Tue, 05 Mar 2024 10:20:30 GMT" it stores tm_mday 5, tm_mon
// 2 and tm_year 124, and ParseTime returns the position of " GMT".
const char* const HttpDateFormat = "%a, %d %b %Y %T";

namespace {

const char* const kFullDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kFullMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An HTTP date being read: each step consumes what it matches, or fails
// and leaves the rest unread.
struct DateReader {
    std::string_view text;
    std::size_t at = 0;

    bool Literal(std::string_view expected) {
        if (text.size() - at < expected.size()) return false;
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (CLower(text[at + i]) != CLower(expected[i])) return false;
        at += expected.size();
        return true;
    }
    // Exactly count digits.
    bool Digits(int count, int* value) {
        if (text.size() - at < static_cast<std::size_t>(count)) return false;
        int number = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text[at + static_cast<std::size_t>(i)];
            if (!IsCDigit(c)) return false;
            number = number * 10 + (c - '0');
        }
        at += static_cast<std::size_t>(count);
        *value = number;
        return true;
    }
    // One of the names, whole (so "Sun" is no "Sunday"); its index.
    bool Name(const char* const* names, int count, int* index) {
        for (int i = 0; i < count; ++i) {
            const std::size_t start = at;
            if (Literal(names[i])) {
                *index = i;
                return true;
            }
            at = start;
        }
        return false;
    }
    // "HH:MM:SS" as seconds into the day.
    bool TimeOfDay(std::int64_t* seconds) {
        int hour, minute, second;
        if (!Digits(2, &hour) || !Literal(":") || !Digits(2, &minute) || !Literal(":") || !Digits(2, &second))
            return false;
        if (hour > 23 || minute > 59 || second > 60) return false;
        *seconds = hour * 3600 + minute * 60 + second;
        return true;
    }
};

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(std::int64_t year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && IsLeapYear(year) ? 29 : days[month];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month
// 0-11, day 1-31), negative before it.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    const int m = month + 1;
    year -= m <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The year (proleptic Gregorian) of a time in seconds since 1970.
std::int64_t YearOf(std::int64_t seconds) {
    std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    return yearOfEra + era * 400 + (monthIndex >= 10 ? 1 : 0);
}

const char* SkipSpace(const char* input) {
    while (IsCSpace(*input)) ++input;
    return input;
}

// The input position after word when the input starts with it (letter case
// ignored), else null. The input's NUL never matches a letter of word.
const char* MatchWord(const char* input, const char* word) {
    for (; *word != '\0'; ++word, ++input)
        if (CLower(*input) != CLower(*word)) return nullptr;
    return input;
}

// For each index from 0 the full name, then the short one: the first that
// matches wins, so "Sunday" takes six characters and "Sun," three.
const char* MatchName(const char* input, const char* const* full, const char* const* shorter, int count,
                      int* index) {
    for (int i = 0; i < count; ++i) {
        const char* after = MatchWord(input, full[i]);
        if (after == nullptr) after = MatchWord(input, shorter[i]);
        if (after != nullptr) {
            *index = i;
            return after;
        }
    }
    return nullptr;
}

// One call's state: the split-year flag, set by the first %C or %y.
struct Parse {
    std::tm* time;
    bool splitYear = false;

    const char* Run(const char* input, const char* format);
    const char* Convert(const char* input, char conversion);
    void SetYear(int year) { time->tm_year = year - 1900; }
    int Year() const { return time->tm_year + 1900; }
};

// Reads a number into *field (after adding offset) when it is in range.
const char* Number(const char* input, int lower, int upper, int offset, int* field) {
    int value;
    if (!ReadNumber(&input, lower, upper, &value)) return nullptr;
    *field = value + offset;
    return input;
}

const char* Parse::Convert(const char* input, char conversion) {
    int value = 0;
    switch (conversion) {
        case '%':
            return *input == '%' ? input + 1 : nullptr;
        case 'a':
        case 'A':
            return MatchName(input, kFullDays, kShortDays, 7, &time->tm_wday);
        case 'b':
        case 'B':
        case 'h':
            return MatchName(input, kFullMonths, kShortMonths, 12, &time->tm_mon);
        case 'C':
            if (!ReadNumber(&input, 0, 99, &value)) return nullptr;
            // The century replaces the hundreds and keeps the two digits an earlier %y stored: 94,
            // then 20, gives 2094. Without an earlier half the year is the century's first, 1900
            // for 19.
            if (splitYear)
                SetYear(value * 100 + Year() % 100);
            else
                SetYear(value * 100);
            splitYear = true;
            return input;
        case 'y':
            if (!ReadNumber(&input, 0, 99, &value)) return nullptr;
            // After %C only the last two digits change: 19, then 94, gives 1994. Alone, 0 to 68
            // mean 2000 to 2068 and 69 to 99 mean 1969 to 1999.
            if (splitYear)
                SetYear(Year() / 100 * 100 + value);
            else
                SetYear(value <= 68 ? 2000 + value : 1900 + value);
            splitYear = true;
            return input;
        case 'c':
            // Composite conversions run a nested parse on the same tm but with a splitYear of its
            // own, so a %y inside does not join a %C outside.
            return ParseTime(input, "%x %X", time);
        case 'D':
        case 'x':
            return ParseTime(input, "%m/%d/%y", time);
        case 'R':
            return ParseTime(input, "%H:%M", time);
        case 'r':
            return ParseTime(input, "%I:%M:%S %p", time);
        case 'T':
        case 'X':
            return ParseTime(input, "%H:%M:%S", time);
        case 'd':
        case 'e':
            return Number(input, 1, 31, 0, &time->tm_mday);
        case 'H':
        case 'k':
            return Number(input, 0, 23, 0, &time->tm_hour);
        case 'I':
        case 'l':
            if (!ReadNumber(&input, 1, 12, &value)) return nullptr;
            // 12 is stored as 0 so that %p can simply add 12: "12 PM" becomes 12 and "12 AM" stays
            // 0.
            time->tm_hour = value == 12 ? 0 : value;
            return input;
        case 'j':
            return Number(input, 1, 366, -1, &time->tm_yday);
        case 'M':
            return Number(input, 0, 59, 0, &time->tm_min);
        case 'm':
            return Number(input, 1, 12, -1, &time->tm_mon);
        case 'n':
        case 't':
            return SkipSpace(input);
        case 'p': {
            const char* after = MatchWord(input, "AM");
            bool pm = false;
            if (after == nullptr) {
                after = MatchWord(input, "PM");
                pm = true;
            }
            // Works on the hour already stored, so %p has to follow the hour in the format. An
            // hour above 11, such as 13 read by %H, is a mismatch.
            if (after == nullptr || time->tm_hour > 11) return nullptr;
            if (pm) time->tm_hour += 12;
            return after;
        }
        case 'S':
            return Number(input, 0, 61, 0, &time->tm_sec);
        case 'U':
        case 'W':
            // The week number is checked for range and then dropped, as value is local; the tm is
            // left unchanged.
            return Number(input, 0, 53, 0, &value);
        case 'w':
            return Number(input, 0, 6, 0, &time->tm_wday);
        case 'Y':
            return Number(input, 0, 9999, -1900, &time->tm_year);
        default:
            return nullptr;
    }
}

const char* Parse::Run(const char* input, const char* format) {
    for (; *format != '\0'; ++format) {
        char c = *format;
        if (IsCSpace(c)) {
            // White space in the format matches any run of it in the input, including none.
            input = SkipSpace(input);
        } else if (c != '%') {
            if (*input != c) return nullptr;
            ++input;
        } else {
            ++format;
            // The E and O modifiers are skipped, so %Ey reads as %y.
            if (*format == 'E' || *format == 'O') ++format;
            // A format ending in '%' (or in a modifier) names no conversion.
            if (*format == '\0') return nullptr;
            input = Convert(input, *format);
            if (input == nullptr) return nullptr;
        }
    }
    return input;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text, std::int64_t now) {
    std::size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    DateReader date{text.substr(first, last - first)};
    int weekday = 0, day = 0, month = 0, year = 0;
    std::int64_t timeOfDay = 0;
    bool read = false;
    // The full names first: "Sunday" starts with "Sun".
    if (date.Name(kFullDays, 7, &weekday)) {
        // Sunday, 06-Nov-94 08:49:37 GMT
        int shortYear = 0;
        read = date.Literal(", ") && date.Digits(2, &day) && date.Literal("-") &&
               date.Name(kShortMonths, 12, &month) && date.Literal("-") && date.Digits(2, &shortYear) &&
               date.Literal(" ") && date.TimeOfDay(&timeOfDay) && date.Literal(" GMT");
        if (read) {
            // The latest year with these last two digits no more than 50
            // years ahead of now's.
            const std::int64_t latest = YearOf(now) + 50;
            std::int64_t full = latest - ((latest % 100 + 100) % 100) + shortYear;
            if (full > latest) full -= 100;
            if (full < 0 || full > 9999) return std::nullopt;
            year = static_cast<int>(full);
        }
    } else if (date.Name(kShortDays, 7, &weekday)) {
        if (date.Literal(", ")) {
            // Sun, 06 Nov 1994 08:49:37 GMT
            read = date.Digits(2, &day) && date.Literal(" ") && date.Name(kShortMonths, 12, &month) &&
                   date.Literal(" ") && date.Digits(4, &year) && date.Literal(" ") && date.TimeOfDay(&timeOfDay) &&
                   date.Literal(" GMT");
        } else if (date.Literal(" ")) {
            // Sun Nov  6 08:49:37 1994
            read = date.Name(kShortMonths, 12, &month) && date.Literal(" ");
            if (read) {
                const std::size_t start = date.at;
                if (date.Literal(" ")) {
                    read = date.Digits(1, &day);
                } else {
                    date.at = start;
                    read = date.Digits(2, &day);
                }
            }
            read = read && date.Literal(" ") && date.TimeOfDay(&timeOfDay) && date.Literal(" ") &&
                   date.Digits(4, &year);
        }
    }
    if (!read || date.at != date.text.size()) return std::nullopt;
    if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    return DaysFromCivil(year, month, day) * 86400 + timeOfDay;
}

// Takes no sign or leading space, and moves the position and stores the value only on success.
bool ReadNumber(const char** position, int lower, int upper, int* value) {
    const char* p = *position;
    if (!IsCDigit(*p)) return false;
    int number = 0;
    int limit = upper;
    do {
        const int digit = *p - '0';
        // A number past the largest int is past upper too.
        if (number > (INT_MAX - digit) / 10) return false;
        number = number * 10 + digit;
        ++p;
        // limit runs out after as many digits as upper has, leading zeros included. With upper 31,
        // "0512" gives 5 and leaves "12". The loop also stops when another digit must exceed
        // upper: "45" gives 4 and leaves "5". This lets numbers stand side by side, as in
        // "%Y%m%d".
        limit /= 10;
    } while (upper >= 0 && number <= upper / 10 && limit != 0 && IsCDigit(*p));
    if (number < lower || number > upper) return false;
    *position = p;
    *value = number;
    return true;
}

// Text left after the format is no error; the caller sees it at the returned position. Fields the
// format does not name keep their values, and a failed parse may already have changed some.
const char* ParseTime(const char* input, const char* format, std::tm* time) {
    if (input == nullptr || format == nullptr || time == nullptr) return nullptr;
    Parse parse{time};
    return parse.Run(input, format);
}
