// SHA-256 (FIPS 180-4) of a byte text, for the cache's own body file names:
// a fixed-length digest of the key that names of other keys cannot meet,
// whatever their letter case or length.
//
// Any thread may call it.
#pragma once

#include <string>

// The 32-byte digest of bytes, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::string& bytes);
