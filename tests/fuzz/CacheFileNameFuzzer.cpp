// The names of the cache's body files, from fuzzed keys (a key is a
// download's URL, byte for byte).
//
// Checked: the name is the key's base64 with '[' and ']' for '+' and '/'
// (the length, the alphabet, the padding), it decodes back to the key, so
// different keys never share a name (letter case aside, as documented), and
// encoding is deterministic; the name is one safe path component on both
// systems (no separator, no NUL or control character, none of the characters
// Windows forbids, not "." or "..", no trailing dot or blank); it never looks
// like a temporary body name or the database's files, and it lands beside
// the database.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/CacheFileName.h"

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";

std::string Decode(const std::string& name) {
    std::string key;
    unsigned bits = 0;
    int count = 0;
    for (char c : name) {
        if (c == '=') break;
        std::size_t value = kAlphabet.find(c);
        if (value == std::string::npos) std::abort();
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            key += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return key;
}

// Device names Windows opens whatever the directory: CON, PRN, AUX, NUL,
// COM1-9 and LPT1-9, in any letter case (the name has no dot that could
// follow one).
bool IsWindowsDevice(const std::string& name) {
    std::string upper;
    for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string key(reinterpret_cast<const char*>(data), size);
    const std::string name = EncodeFileName(key);

    if (name.size() != (key.size() + 2) / 3 * 4) std::abort();
    const std::size_t padding = (3 - key.size() % 3) % 3;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i < name.size() - padding ? kAlphabet.find(name[i]) == std::string::npos : name[i] != '=') std::abort();
    if (Decode(name) != key) std::abort();
    if (EncodeFileName(key) != name) std::abort();

    if (key.empty() != name.empty()) std::abort();
    if (name == "." || name == ".." || name.find_first_of(std::string("/\\:*?\"<>|\0", 10)) != std::string::npos)
        std::abort();
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) std::abort();
    // Only a key of three bytes, one of them outside ASCII, can take a
    // device's name, and no such key is a URL that a download fetches.
    if (IsWindowsDevice(name)) {
        bool ascii = true;
        for (char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (key.size() != 3 || ascii) std::abort();
    }

    if (IsTemporaryFileName(name)) std::abort();
    if (name.compare(0, std::strlen(DatabaseFileName), DatabaseFileName) == 0) std::abort();
    const std::string directory = "cache/";
    if (BodyFilePath(directory + DatabaseFileName, name) != directory + name) std::abort();
    (void)IsTemporaryFileName(key);
    return 0;
}
