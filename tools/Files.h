// The little of the operating system that the tool needs: files by UTF-8
// path (wide-character calls on Windows, where the library also takes UTF-8),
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
// A file name of this process's own in the system's temporary directory.
std::string TemporaryPath(const std::string& stem);
// True when path is a directory after the call (made when missing; its parent must exist).
bool MakeDirectory(const std::string& path);

}  // namespace cli
