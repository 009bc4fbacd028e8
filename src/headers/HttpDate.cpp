/*
 * Parses a date text against a strptime-style format into a std::tm, with English names whatever
 * the locale. ParseTime starts a Parse, whose Run walks the format, matches white space and
 * literal characters itself and hands each conversion to Convert. Each step returns the new input
 * position, or null on a mismatch, which ends the parse. Fields are stored as they are read and
 * not checked against each other, so a wrong weekday passes.
 */
#include "headers/HttpDate.h"

#include <climits>
#include <cstddef>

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
