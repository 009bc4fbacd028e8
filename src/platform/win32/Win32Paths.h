// Paths as the win32 backend hands them to the system: every file call
// (opening, removing, renaming, listing, identities, times, directories)
// goes through SystemPath, so a long path works wherever a short one does.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A path of this many UTF-16 units or more is passed in its "\\?\" form:
// CreateDirectoryW refuses 248 (MAX_PATH less room for an 8.3 file name),
// every other call 260.
constexpr std::size_t kLongPathUnits = 248;

// The UTF-16 form of a UTF-8 path, forward slashes made backslashes. A path
// whose absolute form (GetFullPathNameW) is kLongPathUnits or longer becomes
// that absolute form with the "\\?\" prefix ("\\?\UNC\server\share\..." for
// a UNC path), which lifts the MAX_PATH limit; a shorter one is passed as
// given (relative ones stay relative). A path already in "\\?\" or "\\.\"
// form is passed unchanged. Empty for a null or empty path, and when memory
// runs out.
std::wstring SystemPath(const char* utf8Path);
// GetFullPathNameW of a wide path; empty on failure.
std::wstring FullPathName(const std::wstring& path);
// UTF-16 (up to its zero unit) to UTF-8; throws std::bad_alloc.
std::string WideToUtf8(const wchar_t* text);

}  // namespace platform
