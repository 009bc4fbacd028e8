// Character classes of the C locale, whatever locale the process runs in:
// white space as isspace reports it there, ASCII digits, and letter case
// folded for ASCII letters only.
#pragma once

#include <cstddef>

inline bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool IsCDigit(char c) { return c >= '0' && c <= '9'; }
inline char CLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text contains word (given in lower case), ASCII letter case ignored.
inline bool ContainsIgnoringCase(const char* text, const char* word) {
    for (; *text != '\0'; ++text) {
        std::size_t i = 0;
        while (word[i] != '\0' && CLower(text[i]) == word[i]) ++i;
        if (word[i] == '\0') return true;
    }
    return false;
}
