// Dates and times written as text: HTTP dates read into seconds (the cache's
// Date and Expires), and, in the manner of POSIX strptime, any text read
// into a broken-down time record under the control of a format.
//
// Day and month names are the fixed English ones, white space is what isspace
// reports in the C locale and letter case is folded for ASCII letters only:
// nothing here depends on the process's locale. No state is kept between
// calls, so any number of threads may parse at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

// An HTTP date as seconds since 1970 (negative before it), or nothing for
// any other text. Three forms are dates, each exactly as written here but
// for the letter case of its names, with white space (space, tab) allowed
// before and after it:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   the preferred form (zone GMT)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  the obsolete form with a two-digit
//                                     year: the latest year ending in those
//                                     digits that is at most 50 years after
//                                     the year of now (seconds since 1970)
//   "Sun Nov  6 08:49:37 1994"        the obsolete asctime form (a day
//                                     below 10 after a space or a 0)
// Anything else is no date: another zone ("AEST", "+0000"), a missing or
// extra field, a one-digit hour, a day its month lacks (31 April, 29
// February outside leap years). Seconds run to 60 (a leap second, counted
// as the next minute's first); the day's name is not checked against the
// date. Years run from 0000 to 9999.
std::optional<std::int64_t> ParseHttpDate(std::string_view text, std::int64_t now);

// The layout of the preferred HTTP date as a ParseTime format, e.g. "Sun, 06
// Nov 1994 08:49:37 GMT" (the zone name after the time is left unread);
// ParseTime is looser than an HTTP date (see ParseHttpDate for what the
// cache reads).
extern const char* const HttpDateFormat;

// Reads input as format says into *time, writing only the fields the format's
// conversions name. Returns the input position right after the last character
// consumed (text after it is allowed), or null when the input does not match;
// after a failure the record may hold partial results.
//
// Format: white space matches any run of input white space (none included);
// any other ordinary character must match exactly; '%' starts a conversion,
// with an optional 'E' or 'O' modifier that has no effect:
//   %%             a '%'
//   %a %A          day name, full or abbreviated      tm_wday
//   %b %B %h       month name, full or abbreviated    tm_mon
//   %d %e          1-31                               tm_mday
//   %H %k          0-23                               tm_hour
//   %I %l          1-12                               tm_hour, 12 as 0
//   %p             AM or PM, either case; the hour must be at most 11, PM adds 12
//   %M             0-59                               tm_min
//   %S             0-61                               tm_sec
//   %m             1-12                               tm_mon, number - 1
//   %j             1-366                              tm_yday, number - 1
//   %w             0-6                                tm_wday
//   %U %W          0-53                               read and dropped
//   %Y             0-9999                             tm_year, number - 1900
//   %y             0-99: 0-68 are 2000-2068, 69-99 are 1969-1999; after a %C
//                  of the same format, that year of the %C's century
//   %C             0-99: the year century * 100; after a %y of the same
//                  format, the %y's year moved into this century
//   %n %t          any run of white space, none included
//   %c             as "%x %X"
//   %D %x          as "%m/%d/%y" (a format of its own for the %C and %y rules)
//   %R             as "%H:%M"
//   %r             as "%I:%M:%S %p"
//   %T %X          as "%H:%M:%S"
const char* ParseTime(const char* input, const char* format, std::tm* time);

// Reads a decimal number at *position, taking no more digits than upper has
// and no further digit once the number read so far, times ten, is past upper
// (so with 1-31 "45" reads 4, and "32" fails). Advances *position and sets
// *value when the number is within [lower, upper]; otherwise fails and leaves
// *position where it was. Any bounds are allowed.
bool ReadNumber(const char** position, int lower, int upper, int* value);
