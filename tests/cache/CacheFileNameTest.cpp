/*
 * Checks the rules for the names of cache files: how a key is encoded into a name, how a body's
 * path is derived from the database path, how temporary names are told from the others, and how a
 * directory is listed. Keys from a generated table, decoded from hex, feed the encoding test, and
 * the same table's names serve again as names that must not pass for temporary ones. Only the
 * listing test touches the disk, in a directory of its own that it removes at the end.
 */
#include "cache/CacheFileName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/TestServers.h"

namespace {

// Takes two hex digits per byte, so "4a00" gives 0x4A and a zero byte that stays in the string. An
// odd last digit is dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

struct TableRow {
    const char* keyHex;
    const char* name;
};

// 200 random keys with the names Python's base64 gives them
// (make-file-name-table.py), so the encoding is checked against an
// implementation other than ours.
const TableRow kTable[] = {
#include "FileNameTable.inc"
};

TEST(CacheFileName, EncodingMatchesAnIndependentBase64) {
    std::size_t replaced = 0;
    for (const TableRow& row : kTable) {
        std::string key = FromHex(row.keyHex);
        EXPECT_EQ(row.name, EncodeFileName(key)) << "key " << row.keyHex;
        std::string name = row.name;
        replaced += std::count(name.begin(), name.end(), '[') + std::count(name.begin(), name.end(), ']');
    }
    // Catches a table that was cut short, which the loop alone would pass.
    EXPECT_EQ(200u, sizeof kTable / sizeof kTable[0]);
    EXPECT_GT(replaced, 0u) << "the table never reaches the two replaced characters";
}

TEST(CacheFileName, PaddingAndTheTwoReplacedCharacters) {
    // Three 0xFF bytes split into four six-bit groups of 63, each written "]"; FB EF BE splits
    // into four groups of 62, each written "[". The backslashes between question marks keep the
    // compiler from reading a trigraph.
    struct Case {
        std::string key, name;
    } cases[] = {
        {"abc", "YWJj"},  {"ab", "YWI="},  {"a", "YQ=="},  {"?\?>", "Pz8["}, {"?\?\?", "Pz8]"},
        {"", ""},         {"\xFF\xFF\xFF", "]]]]"},          {"\xFB\xEF\xBE", "[[[["},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, EncodeFileName(c.key)) << c.key;
}

TEST(CacheFileName, BodyFilesLieBesideTheDatabase) {
    const char sep = platform::PathSeparator();
    const std::string directory = std::string("cache") + sep + "dir";
    const std::string database = directory + sep + DatabaseFileName;
    EXPECT_EQ(directory + sep + "YWJj", BodyFilePath(database, EncodeFileName("abc")));
    // The path is the database path with its file name replaced, whatever it holds.
    EXPECT_EQ("D:\\cache\\YWJj", BodyFilePath("D:\\cache\\httpCache.db", "YWJj"));
    // Directly under the root, the separator is all that precedes the file name and must survive.
    EXPECT_EQ(std::string(1, sep) + "x", BodyFilePath(std::string(1, sep) + DatabaseFileName, "x"));
}

TEST(CacheFileName, TemporaryNamesNeverMeetBodyNamesAndAreFoundAgain) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string name = TemporaryFileName();
        EXPECT_TRUE(IsTemporaryFileName(name)) << name;
        EXPECT_TRUE(seen.insert(name).second) << "a temporary name came twice: " << name;
    }
    // Body names use only the base64 alphabet with "[", "]" and "=", which
    // never forms a temporary name; nor do the database and its journals.
    for (const TableRow& row : kTable) EXPECT_FALSE(IsTemporaryFileName(row.name)) << row.name;
    // Near misses: no digits, a "g" among them, a clipped suffix, an extra first letter, capital
    // digits.
    for (const char* name : {"httpCache.db", "httpCache.db-journal", "httpCache.db-wal", "zopBody-.tmp",
                             "zopBody-0123456789abcdeg.tmp", "zopBody-0123456789abcdef.tm",
                             "xzopBody-0123456789abcdef.tmp", "zopBody-0123456789ABCDEF.tmp"})
        EXPECT_FALSE(IsTemporaryFileName(name)) << name;
    EXPECT_TRUE(IsTemporaryFileName("zopBody-0123456789abcdef.tmp"));
}

TEST(CacheFileName, ListFilesNamesTheFilesOfADirectory) {
    namespace fs = std::filesystem;
    const std::string directory = "zop-test-list-\xC3\xA9-" + testsupport::UniqueToken();
    ASSERT_TRUE(fs::create_directory(fs::u8path(directory)));
    const std::vector<std::string> files = {"a", "YWJj", "zopBody-0123456789abcdef.tmp", "\xE2\x82\xAC.bin"};
    for (const std::string& name : files) {
        std::FILE* file = platform::OpenFile((directory + platform::PathSeparator() + name).c_str(), "wb");
        ASSERT_NE(nullptr, file) << name;
        std::fclose(file);
    }
    fs::create_directory(fs::u8path(directory + "/subdirectory"));

    // The old element shows that the list is replaced, not appended to.
    std::vector<std::string> names = {"left over"};
    ASSERT_TRUE(platform::ListFiles(directory.c_str(), &names));
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names) << "subdirectories, \".\" and \"..\" are left out; names are UTF-8";

    // The list still holds four names here, so finding it empty shows that a failed call clears
    // it.
    EXPECT_FALSE(platform::ListFiles((directory + "-missing").c_str(), &names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(platform::ListFiles("", &names));
    fs::remove_all(fs::u8path(directory));
}

}  // namespace
