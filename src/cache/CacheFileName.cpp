/*
 * Makes and recognises the names of body files and temporary files. Both random forms draw their
 * digits from one helper, while the encoded form depends on the key alone. The recognisers test
 * length first, then the fixed characters, then each digit, so a name passes just when it has the
 * exact shape the makers produce. The shape constants are shared by both sides and must change
 * together.
 */
#include "cache/CacheFileName.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "cache/Sha256.h"
#include "platform/Platform.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";
const char kTemporaryPrefix[] = "zopBody-";
const char kTemporarySuffix[] = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;
// The own form: digest digits, the separator, generation digits.
constexpr std::size_t kDigestDigits = 32;
constexpr char kGenerationSeparator = '-';
constexpr std::size_t kGenerationDigits = 16;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The counter keeps calls in one process apart even when the fallback below sees the same time and
// address. If the device throws, bits still holds the plain counter, because the xor is assigned
// after both draws succeed.
std::uint64_t RandomBits() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = ++counter;
    try {
        std::random_device device;
        bits ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No random source: the time and an address at least differ between runs.
        bits ^= (static_cast<std::uint64_t>(platform::CurrentTime()) << 24) ^
                reinterpret_cast<std::uintptr_t>(&bits);
    }
    return bits;
}

}  // namespace

// Each group of three bytes gives four characters, and missing bytes count as zero and show as
// '='. The key "a" (0x61) gives index 24, 'Y', then 1 << 4 = 16, 'Q', so the name is "YQ==".
std::string EncodeFileName(const std::string& key) {
    std::string name;
    name.reserve((key.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < key.size(); i += 3) {
        std::size_t left = key.size() - i;
        unsigned b0 = static_cast<unsigned char>(key[i]);
        unsigned b1 = left > 1 ? static_cast<unsigned char>(key[i + 1]) : 0;
        unsigned b2 = left > 2 ? static_cast<unsigned char>(key[i + 2]) : 0;
        name += kAlphabet[b0 >> 2];
        name += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        name += left > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        name += left > 2 ? kAlphabet[b2 & 63] : '=';
    }
    return name;
}

// Cuts by length without comparing the text: "/c/httpCache.db" has 15 characters, less 12 leaves
// "/c/". A path shorter than the database name gives the bare file name.
std::string BodyFilePath(const std::string& databasePath, const std::string& fileName) {
    const std::size_t nameLength = std::strlen(DatabaseFileName);
    std::size_t directoryLength = databasePath.size() >= nameLength ? databasePath.size() - nameLength : 0;
    return databasePath.substr(0, directoryLength) + fileName;
}

// The padding in the format always yields 16 digits, which IsOwnBodyFileName relies on.
std::string NewBodyFileName(const std::string& key) {
    char generation[kGenerationDigits + 1];
    std::snprintf(generation, sizeof generation, "%016llx", static_cast<unsigned long long>(RandomBits()));
    return Sha256Hex(key).substr(0, kDigestDigits) + kGenerationSeparator + generation;
}

bool IsOwnBodyFileName(const std::string& name) {
    // The length, 32 + 1 + 16 = 49, is checked first, so the separator's index is within the name.
    if (name.size() != kDigestDigits + 1 + kGenerationDigits || name[kDigestDigits] != kGenerationSeparator)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != kDigestDigits && !IsHexDigit(name[i])) return false;
    return true;
}

bool IsBodyFileNameOf(const std::string& name, const std::string& key) {
    // An empty key encodes to an empty name, so without this test an empty name would match it.
    if (key.empty()) return false;
    // The digest part alone is compared, since the generation differs from store to store.
    if (IsOwnBodyFileName(name)) return name.compare(0, kDigestDigits, Sha256Hex(key), 0, kDigestDigits) == 0;
    return name == EncodeFileName(key);
}

std::string TemporaryFileName() {
    char digits[kTemporaryDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(RandomBits()));
    return std::string(kTemporaryPrefix) + digits + kTemporarySuffix;
}

bool IsTemporaryFileName(const std::string& fileName) {
    const std::size_t prefix = std::strlen(kTemporaryPrefix), suffix = std::strlen(kTemporarySuffix);
    // With the length fixed at 8 + 16 + 4 = 28, the offsets used below stay inside the name.
    if (fileName.size() != prefix + kTemporaryDigits + suffix) return false;
    if (fileName.compare(0, prefix, kTemporaryPrefix) != 0) return false;
    if (fileName.compare(prefix + kTemporaryDigits, suffix, kTemporarySuffix) != 0) return false;
    for (std::size_t i = prefix; i < prefix + kTemporaryDigits; ++i)
        if (!IsHexDigit(fileName[i])) return false;
    return true;
}
