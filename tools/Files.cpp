/*
 * Gives the tool one set of file, directory and console helpers, implemented once for Windows and
 * once for POSIX, followed by copy and read loops that both systems share and that reach files
 * through OpenFile. On Windows, UTF-8 paths go through Wide before a system call, and text coming
 * back goes through Utf8. New files join a RandomHex name with an exclusive create in a bounded
 * retry loop; private directories do the same on Windows and leave the naming to mkdtemp on POSIX.
 * No state is kept between calls, and failure shows in the return value: null, false, -1 or an
 * empty string.
 */
#include "Files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

// Names no one can guess: 16 hex digits from the system's random source
// (std::random_device: the processor's or the kernel's on Linux, rand_s on
// Windows). Empty when it fails.
std::string RandomHex() {
    // Two 32-bit draws give 8 digits each, taken from the lowest four bits upwards: a draw of
    // 0x1234abcd adds "dcba4321".
    static const char kHex[] = "0123456789abcdef";
    try {
        std::random_device source;
        std::string text;
        for (int half = 0; half < 2; ++half) {
            std::uint32_t bits = source();
            for (int i = 0; i < 8; ++i, bits >>= 4) text += kHex[bits & 15];
        }
        return text;
    } catch (...) {
        // A failing random_device throws; the empty string stands for that, and the callers stop
        // there instead of using a name that could be foreseen.
        return std::string();
    }
}

// Tries this many names before giving up on a new file or directory.
const int kNameAttempts = 100;

}  // namespace

#if defined(_WIN32)

namespace {

// The first conversion call only measures, the second fills the buffer. Passing the byte count
// instead of -1 keeps the terminator out of the length. Empty text and a failed conversion both
// give an empty string, so callers test for empty before they use the path.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

// With -1 as the input length the terminator is counted too: "ab" measures 3 and is cut back to 2
// after the conversion. A length of 1 is therefore an empty string, and 0 a failure; both return
// empty.
std::string Utf8(const wchar_t* text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return std::string();
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], length, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(length - 1));
    return narrow;
}

}  // namespace

void SetBinaryStdio() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

// The narrow argv is in the process's code page, which may lack characters of the real arguments,
// so they are split again from the wide command line. argv serves only when that split fails.
std::vector<std::string> CommandLine(int argc, char** argv) {
    std::vector<std::string> arguments;
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
        // CommandLineToArgvW returns the pointers and the strings in one block, so this single
        // call frees them together.
        LocalFree(wide);
        return arguments;
    }
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
    return arguments;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::FILE* OpenFile(const std::string& path, const char* mode) {
    std::wstring widePath = Wide(path), wideMode = Wide(mode);
    if (widePath.empty()) return nullptr;
    return _wfopen(widePath.c_str(), wideMode.c_str());
}

std::int64_t FileSize(const std::string& path) {
    struct _stat64 info;
    std::wstring widePath = Wide(path);
    if (widePath.empty() || _wstat64(widePath.c_str(), &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

// The type is checked before the file is opened, so a pipe or device is turned down without being
// opened. The trial open then tests the access rights, which the mode bits alone do not settle.
bool IsReadableFile(const std::string& path) {
    struct _stat64 info;
    std::wstring widePath = Wide(path);
    if (widePath.empty() || _wstat64(widePath.c_str(), &info) != 0 || (info.st_mode & _S_IFREG) == 0) return false;
    std::FILE* file = OpenFile(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

void RemoveFile(const std::string& path) {
    std::wstring widePath = Wide(path);
    if (!widePath.empty()) _wremove(widePath.c_str());
}

void RemoveEmptyDirectory(const std::string& path) {
    std::wstring widePath = Wide(path);
    if (!widePath.empty()) _wrmdir(widePath.c_str());
}

bool IsSpecialFile(const std::string& path) {
    struct _stat64 info;
    std::wstring widePath = Wide(path);
    return !widePath.empty() && _wstat64(widePath.c_str(), &info) == 0 && (info.st_mode & (_S_IFREG | _S_IFDIR)) == 0;
}

std::string DirectoryOf(const std::string& path) {
    // "C:name" is name in drive C's current directory: "C:" is its directory.
    std::size_t end = path.find_last_of("/\\:");
    // The separator stays in the result so that a name can be appended directly: "dir/name" has
    // its separator at 3 and gives the 4 characters "dir/".
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

std::string MakePrivateDirectory() {
    wchar_t directory[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    // When the buffer is too small GetTempPathW returns the size it needs, not 0, so a length
    // above MAX_PATH is a failure as well. The path it gives ends in a backslash, which is why the
    // name is appended without one.
    if (length == 0 || length > MAX_PATH) return std::string();
    std::string base = Utf8(directory);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string random = RandomHex();
        if (random.empty()) return std::string();
        std::string path = base + "zophttp-" + random;
        // Fails when the name exists in any form, a link included.
        if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return path + "\\";
        // Another random name helps only against a name already taken; after a different error the
        // loop would just repeat it.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::string();
    }
    return std::string();
}

std::FILE* CreateNewFile(const std::string& directory, const std::string& prefix, const std::string& suffix,
                         bool ownerOnly, std::string& path) {
    (void)ownerOnly;  // a new file takes its folder's access rules
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string random = RandomHex();
        if (random.empty()) return nullptr;
        std::string name = directory + prefix + random + suffix;
        std::wstring wideName = Wide(name);
        if (wideName.empty()) return nullptr;
        // _O_EXCL: CREATE_NEW, which fails on any existing name, a link included.
        int descriptor = _wopen(wideName.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                _S_IREAD | _S_IWRITE);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        // On success the stream owns the descriptor and fclose closes it. On failure both are
        // still this function's to undo: the descriptor is closed first, since Windows does not
        // delete a file held open this way, and then the empty file is removed.
        std::FILE* file = _fdopen(descriptor, "wb");
        if (file == nullptr) {
            _close(descriptor);
            _wremove(wideName.c_str());
            return nullptr;
        }
        // path is assigned only once the stream exists, so a failed call leaves the caller's
        // string as it was.
        path = name;
        return file;
    }
    return nullptr;
}

bool MoveToNewName(const std::string& from, const std::string& to) {
    std::wstring wideFrom = Wide(from), wideTo = Wide(to);
    if (wideFrom.empty() || wideTo.empty()) return false;
    // Without MOVEFILE_REPLACE_EXISTING: fails when the name to exists.
    return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), 0) != 0;
}

bool MakeDirectory(const std::string& path) {
    std::wstring widePath = Wide(path);
    if (widePath.empty()) return false;
    // The result is ignored on purpose: the call also fails when the directory is already there,
    // which counts as success. The check below decides, and it refuses a plain file of that name.
    _wmkdir(widePath.c_str());
    struct _stat64 info;
    return _wstat64(widePath.c_str(), &info) == 0 && (info.st_mode & _S_IFDIR) != 0;
}

#else

void SetBinaryStdio() {}

std::vector<std::string> CommandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::int64_t FileSize(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

bool IsReadableFile(const std::string& path) {
    struct stat info;
    // stat follows links, so a link to a regular file passes. Pipes are refused before the open,
    // which could otherwise block until a writer appears.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::FILE* file = OpenFile(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

bool IsSpecialFile(const std::string& path) {
    struct stat info;
    // A missing path or a dangling link makes stat fail and so counts as not special.
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

void RemoveEmptyDirectory(const std::string& path) { rmdir(path.c_str()); }

std::string DirectoryOf(const std::string& path) {
    std::size_t end = path.rfind('/');
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

std::string MakePrivateDirectory() {
    const char* directory = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the directory would be made in the
    // root.
    std::string base = directory != nullptr && *directory != '\0' ? directory : "/tmp";
    // mkdtemp: a name of random letters, made with mode 0700, never an existing one.
    std::string pattern = base + "/zophttp-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern + "/";
}

std::FILE* CreateNewFile(const std::string& directory, const std::string& prefix, const std::string& suffix,
                         bool ownerOnly, std::string& path) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string random = RandomHex();
        if (random.empty()) return nullptr;
        std::string name = directory + prefix + random + suffix;
        // O_EXCL: fails on any existing name, a symbolic link included (never followed).
        int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (descriptor < 0) {
            // Both errors use up one of the attempts, so even repeated interruptions cannot keep
            // the loop running for ever.
            if (errno == EEXIST || errno == EINTR) continue;
            return nullptr;
        }
        std::FILE* file = fdopen(descriptor, "wb");
        // The descriptor has no owner yet when fdopen fails, so it is closed here and the new,
        // still empty file is taken away again.
        if (file == nullptr) {
            close(descriptor);
            unlink(name.c_str());
            return nullptr;
        }
        path = name;
        return file;
    }
    return nullptr;
}

bool MoveToNewName(const std::string& from, const std::string& to) {
    // link fails when the name to exists (a dangling link too); then the
    // old name goes.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    // Between link and unlink the file has both names, so there is no moment at which it can be
    // found under neither.
    unlink(from.c_str());
    return true;
}

bool MakeDirectory(const std::string& path) {
    // An existing directory makes mkdir fail too, so its result is not looked at; stat tells
    // whether a directory is there now.
    mkdir(path.c_str(), 0777);
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

#endif

// The source is opened first, so a missing source never creates or empties the target. A copy that
// fails later leaves the bytes written so far in the target.
bool CopyFileBytes(const std::string& from, const std::string& to) {
    std::FILE* source = OpenFile(from, "rb");
    if (source == nullptr) return false;
    std::FILE* target = OpenFile(to, "wb");
    bool ok = target != nullptr;
    char buffer[65536];
    std::size_t count;
    while (ok && (count = std::fread(buffer, 1, sizeof buffer, source)) > 0)
        ok = std::fwrite(buffer, 1, count, target) == count;
    // fread returns 0 at the end of the file and on an error alike; ferror tells the two apart.
    ok = ok && std::ferror(source) == 0;
    std::fclose(source);
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here first and
    // must still fail the copy.
    if (target != nullptr && std::fclose(target) != 0) ok = false;
    return ok;
}

bool ReadFile(const std::string& path, std::string& contents) {
    bool standardInput = path == "-";
    std::FILE* file = standardInput ? stdin : OpenFile(path, "rb");
    if (file == nullptr) return false;
    // Emptied only after a successful open: a file that cannot be opened leaves contents alone,
    // while a read error leaves the part read before it.
    contents.clear();
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, count);
    bool ok = std::ferror(file) == 0;
    // stdin belongs to the process and stays open.
    if (!standardInput) std::fclose(file);
    return ok;
}

}  // namespace cli
