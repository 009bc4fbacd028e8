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
// True when path names something that is neither a regular file nor a
// directory (a device such as /dev/null or NUL, a pipe), through links.
bool IsSpecialFile(const std::string& path);
void RemoveFile(const std::string& path);
// Removes a directory, when it is empty.
void RemoveEmptyDirectory(const std::string& path);
// The directory part of path with its separator ("dir/"; "" for a bare name):
// what a file name is appended to for a file beside path.
std::string DirectoryOf(const std::string& path);

// A new directory of this process's own in the system's temporary
// directory, under a name no one can know beforehand, open to its owner only
// (on Windows it takes the temporary folder's access rules, which are the
// user's own). Its path as DirectoryOf gives one, ending in the separator;
// empty when none can be made.
std::string MakePrivateDirectory();
// Creates a file that did not exist, directory + prefix + 16 random hex
// digits + suffix (directory as DirectoryOf gives it), and opens it for
// writing: never a file that was there, nor through a link planted under the
// name. ownerOnly: readable by its owner alone (0600; on Windows the folder's
// rules); otherwise as any new file (0666 less the umask). Null when it
// cannot be made; otherwise path is its name.
std::FILE* CreateNewFile(const std::string& directory, const std::string& prefix, const std::string& suffix,
                         bool ownerOnly, std::string& path);
// Moves the file from to the name to, only while nothing has that name (a
// file there is never replaced, a link there never followed). False, nothing
// changed, otherwise, or when the system cannot move it so (another volume,
// a file system without hard links).
bool MoveToNewName(const std::string& from, const std::string& to);
// Writes the bytes of the file from into the file to, created or emptied
// first, as an output file is written (through a link, keeping an existing
// file's permissions). False when either cannot be read or written whole.
bool CopyFileBytes(const std::string& from, const std::string& to);
// True when path is a directory after the call (made when missing; its parent must exist).
bool MakeDirectory(const std::string& path);

}  // namespace cli
