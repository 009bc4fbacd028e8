// The little of the operating system that the tool needs: files by UTF-8
// path (wide-character calls on Windows, where the library also takes UTF-8),
// new files and a directory no one else can have made or linked beforehand,
// binary standard streams, the command line in UTF-8, a terminal test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Standard input and output carry bytes unchanged (no CR/LF translation).
void SetBinaryStdio();
// The arguments in UTF-8; on Windows from the wide command line, elsewhere argv itself.
std::vector<std::string> CommandLine(int argc, char** argv);
bool StderrIsTerminal();
bool StdoutIsTerminal();

std::FILE* OpenFile(const std::string& path, const char* mode);
// Reads a whole file ("-": standard input); false when it cannot be read.
bool ReadFile(const std::string& path, std::string& contents);
// The size of a file, or -1 when it cannot be seen.
std::int64_t FileSize(const std::string& path);
bool IsReadableFile(const std::string& path);
void RemoveFile(const std::string& path);
// Removes a directory, when it is empty.
void RemoveEmptyDirectory(const std::string& path);

// A new directory of this process's own in the system's temporary
// directory, under a name no one can know beforehand, open to its owner only
// (on Windows it takes the temporary folder's access rules, which are the
// user's own). Its path ends in the separator, ready for a file name;
// empty when none can be made.
std::string MakePrivateDirectory();
// Creates a file that did not exist, directory + prefix + 16 random hex
// digits + suffix (directory ending in its separator), and opens it for
// writing: never a file that was there, nor through a link planted under the
// name. ownerOnly: readable by its owner alone (0600; on Windows the folder's
// rules); otherwise as any new file (0666 less the umask). Null when it
// cannot be made; otherwise path is its name.
std::FILE* CreateNewFile(const std::string& directory, const std::string& prefix, const std::string& suffix,
                         bool ownerOnly, std::string& path);
// True when path is a directory after the call (made when missing; its parent must exist).
bool MakeDirectory(const std::string& path);

}  // namespace cli
