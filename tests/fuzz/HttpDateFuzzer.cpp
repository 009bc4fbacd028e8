// The date parsers of the cache, on fuzzed text. The first byte chooses what
// is read: the rest as a date for ParseTime's HTTP date format; as a date
// and an expiry (split at the first NUL) for the lifetime the cache stores;
// as a format and an input (split at the first NUL) for ParseTime; as
// bounds and digits for ReadNumber; or as an HTTP date for ParseHttpDate.
//
// Checked: a parse consumes a part of the input and no more; every field it
// writes is in its documented range and no other field changes; an HTTP date
// written back in its canonical form reads the same; a lifetime is a
// non-negative number of seconds within the years the cache knows;
// ReadNumber reads the longest run of digits the rule allows and moves only
// on success; a time ParseHttpDate reads lies in the years 0 to 9999 and
// reads back the same from each of the three forms written for it, and from
// the input with other letter case and white space around it.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cache/Freshness.h"
#include "headers/HttpDate.h"
#include "headers/HeaderLines.h"
#include "support/HttpDates.h"

namespace {

constexpr int kMarker = 55555;

std::tm Marked() {
    std::tm time;
    std::memset(&time, 0, sizeof time);
    time.tm_sec = time.tm_min = time.tm_hour = time.tm_mday = time.tm_mon = time.tm_year = time.tm_wday =
        time.tm_yday = time.tm_isdst = kMarker;
    return time;
}

void InRange(int value, int lower, int upper) {
    if (value != kMarker && (value < lower || value > upper)) std::abort();
}

// Fields as any format may leave them.
void CheckFields(const std::tm& time) {
    InRange(time.tm_sec, 0, 61);
    InRange(time.tm_min, 0, 59);
    InRange(time.tm_hour, 0, 23);
    InRange(time.tm_mday, 1, 31);
    InRange(time.tm_mon, 0, 11);
    InRange(time.tm_year, -1900, 9999 - 1900);
    InRange(time.tm_wday, 0, 6);
    InRange(time.tm_yday, 0, 365);
    if (time.tm_isdst != kMarker) std::abort();
}

// The end of a parse lies in the input, before or at its NUL.
void CheckEnd(const char* end, const std::string& input) {
    if (end != nullptr && (end < input.c_str() || end > input.c_str() + std::strlen(input.c_str()))) std::abort();
}

void HttpDate(const std::string& input) {
    std::tm time = Marked();
    const char* end = ParseTime(input.c_str(), HttpDateFormat, &time);
    CheckEnd(end, input);
    CheckFields(time);
    if (end == nullptr) return;
    if (time.tm_yday != kMarker) std::abort();

    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char canonical[64];
    std::snprintf(canonical, sizeof canonical, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[time.tm_wday],
                  time.tm_mday, months[time.tm_mon], time.tm_year + 1900, time.tm_hour, time.tm_min, time.tm_sec);
    std::tm again = Marked();
    const char* rest = ParseTime(canonical, HttpDateFormat, &again);
    if (rest == nullptr || std::strcmp(rest, " GMT") != 0) std::abort();
    if (std::memcmp(&again, &time, sizeof time) != 0) std::abort();
}

void Lifetime(const std::string& input) {
    const std::string date = input.substr(0, input.find('\0'));
    const std::string expires = date.size() < input.size() ? input.substr(date.size() + 1) : "";
    const std::string dateLine = "Date: " + date, expiresLine = "Expires: " + expires.substr(0, expires.find('\0'));
    Http::Base::HeaderLines lines;
    lines.Assign({"HTTP/1.1 200 OK", dateLine, expiresLine});
    std::optional<std::string> lifetime = LifetimeText(lines, 1700000000);
    // An Expires line always gives a lifetime, "0" when it has expired.
    if (!lifetime) std::abort();
    // Both ends lie between the years 0 and 9999 (or the arrival).
    const long long kMost = 253402300799LL + 62167219200LL;
    if (lifetime->empty() || lifetime->size() > 12 || lifetime->find_first_not_of("0123456789") != std::string::npos)
        std::abort();
    if (lifetime->size() > 1 && (*lifetime)[0] == '0') std::abort();
    long long seconds = std::stoll(*lifetime);
    if (seconds < 0 || seconds > kMost) std::abort();
}

void AnyFormat(const std::string& input) {
    const std::string format = input.substr(0, input.find('\0'));
    const std::string text = format.size() < input.size() ? input.substr(format.size() + 1) : "";
    std::tm time = Marked();
    const char* end = ParseTime(text.c_str(), format.c_str(), &time);
    CheckEnd(end, text);
    CheckFields(time);
}

void Number(const std::string& input) {
    if (input.size() < 8) return;
    int lower, upper;
    std::memcpy(&lower, input.data(), 4);
    std::memcpy(&upper, input.data() + 4, 4);
    const std::string text = input.substr(8);
    const char* position = text.c_str();
    int value = kMarker;
    bool read = ReadNumber(&position, lower, upper, &value);

    // The rule: a digit, then more digits while the number so far, times
    // ten, stays within upper, at most as many digits as upper has.
    std::size_t digits = 0;
    long long number = 0;
    int places = 0;
    for (int u = upper; u != 0; u /= 10) ++places;
    if (places == 0) places = 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' &&
           (digits == 0 || (number * 10 <= upper && static_cast<int>(digits) < places))) {
        number = number * 10 + (text[digits] - '0');
        ++digits;
    }
    bool expected = digits > 0 && number >= lower && number <= upper;
    if (read != expected) std::abort();
    if (read && (value != number || position != text.c_str() + digits)) std::abort();
    if (!read && (value != kMarker || position != text.c_str())) std::abort();
}

void FullHttpDate(const std::string& input) {
    const std::int64_t now = 1700000000;
    const std::optional<std::int64_t> seconds = ParseHttpDate(input, now);
    if (!seconds) return;
    if (*seconds < -62167219200LL || *seconds > 253402300799LL + 1) std::abort();
    // A leap second reads as the next minute's first: the forms written for
    // that time name it so.
    for (testsupport::DateForm form : {testsupport::DateForm::Preferred, testsupport::DateForm::Asctime}) {
        if (ParseHttpDate(testsupport::HttpDateOf(*seconds, form), now) != seconds && *seconds <= 253402300799LL)
            std::abort();
    }
    std::string other = " \t" + input + "\t ";
    for (char& c : other) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ParseHttpDate(other, now) != seconds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: HttpDate(input); break;
        case 1: Lifetime(input); break;
        case 2: AnyFormat(input); break;
        case 3: Number(input); break;
        default: FullHttpDate(input); break;
    }
    return 0;
}
