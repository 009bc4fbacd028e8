// Character classes of the C locale, whatever locale the process runs in:
// white space as isspace reports it there, ASCII digits, and letter case
// folded for ASCII letters only.
#pragma once

inline bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool IsCDigit(char c) { return c >= '0' && c <= '9'; }
inline char CLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
