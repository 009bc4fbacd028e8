// File handles, identities and directories on Windows: a handle is the
// system's own file handle, opened with CreateFileW on the path SystemPath
// gives.
#include "platform/Platform.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/Faults.h"
#include "platform/Immortal.h"
#include "platform/win32/Win32Paths.h"

namespace platform {

namespace {

// ReadFile and WriteFile take 32-bit counts: larger transfers go in pieces.
constexpr std::size_t kChunk = std::size_t(1) << 30;

// Every handle lets others read, write, delete and rename the file
// meanwhile, as POSIX does: a download's destination or a cache file being
// read never keeps another thread or process from replacing it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Native(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// 100-nanosecond intervals between 1601 and 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

// A handle with no access (attributes only) to a file or directory; the
// backup-semantics flag is what lets CreateFileW open a directory.
HANDLE OpenForAttributes(const std::wstring& path) {
    if (path.empty()) return INVALID_HANDLE_VALUE;
    return ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdentityOfNative(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(handle, &information)) return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    identity->links = information.nNumberOfLinks;
    return true;
}

bool IdentityOfWidePath(const std::wstring& path, FileIdentity* identity) {
    HANDLE handle = OpenForAttributes(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool known = IdentityOfNative(handle, identity);
    ::CloseHandle(handle);
    return known;
}

bool IsSeparator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

// The length of the path's root, which no component removal goes past:
// "\\?\UNC\server\share\", "\\?\C:\", "\\server\share\", "C:\", "C:", "\"
// (0 for a relative path).
std::size_t RootLength(const std::wstring& path) {
    auto afterComponents = [&path](std::size_t start, int count) {
        std::size_t position = start;
        for (int i = 0; i < count && position < path.size(); ++i) {
            while (position < path.size() && !IsSeparator(path[position])) ++position;
            if (position < path.size()) ++position;
        }
        return position;
    };
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return afterComponents(8, 2);
    if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0) return afterComponents(4, 1);
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return afterComponents(2, 2);
    if (path.size() >= 2 && path[1] == L':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
    if (!path.empty() && IsSeparator(path[0])) return 1;
    return 0;
}

// The path with its last component removed; "." for a bare name, the root
// for a name in the root.
std::wstring ParentOf(const std::wstring& path) {
    std::size_t root = RootLength(path);
    std::size_t end = path.size();
    while (end > root && IsSeparator(path[end - 1])) --end;
    while (end > root && !IsSeparator(path[end - 1])) --end;
    while (end > root && IsSeparator(path[end - 1])) --end;
    if (end == 0) return L".";
    return path.substr(0, end);
}

// Where the file the handle has open really is ("\\?\C:\...", links and
// junctions resolved); empty on failure.
std::wstring FinalPath(HANDLE handle) {
    DWORD needed = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (needed == 0) return std::wstring();
    std::wstring path(needed, L'\0');
    DWORD written = ::GetFinalPathNameByHandleW(handle, &path[0], needed, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (written == 0 || written >= needed) return std::wstring();
    path.resize(written);
    return path;
}

bool IsDirectory(const std::wstring& path) {
    DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Closes a handle when it goes out of scope.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

// What a place needs of an open file or directory short of its volume: its
// index on the volume (the file index GetFileInformationByHandle gives, as
// NtQueryInformationFile's FileInternalInformation reads it), its number of
// names and whether it is a directory. GetFileInformationByHandle also
// reads the volume's serial number, which under Wine is a request to the
// mount manager in another process (some 40 server round trips, most of
// what a claimed download cost there); these two queries read only the
// file's own status. `volume` is set when the serial number had to be read
// anyway (no NtQueryInformationFile).
struct HandleFacts {
    std::uint64_t index = 0;
    std::uint32_t links = 0;
    bool directory = false;
    bool volumeKnown = false;
    std::uint64_t volume = 0;
};

using QueryInformationFile = LONG(WINAPI*)(HANDLE, void* status, void* buffer, ULONG length, int informationClass);

QueryInformationFile TheQueryInformationFile() {
    static const QueryInformationFile function = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr ? reinterpret_cast<QueryInformationFile>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationFile")))
                                : nullptr;
    }();
    return function;
}

bool FactsOfHandle(HANDLE handle, HandleFacts* facts) {
    constexpr int kFileInternalInformation = 6;
    struct {
        ULONG_PTR status[2];
    } ioStatus{};
    LARGE_INTEGER index;
    FILE_STANDARD_INFO standard;
    const QueryInformationFile query = TheQueryInformationFile();
    if (query != nullptr && query(handle, &ioStatus, &index, sizeof index, kFileInternalInformation) >= 0 &&
        ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        facts->index = static_cast<std::uint64_t>(index.QuadPart);
        facts->links = standard.NumberOfLinks;
        facts->directory = standard.Directory != FALSE;
        facts->volumeKnown = false;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(handle, &information)) return false;
    facts->index = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    facts->links = information.nNumberOfLinks;
    facts->directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->volumeKnown = true;
    facts->volume = information.dwVolumeSerialNumber;
    return true;
}

// The serial numbers of the volumes that the last few places' directories
// were on, each by the directory's full path and index: a place in one of
// them again (the common case, downloads into one directory) takes the
// number from here instead of asking for it. An entry counts only while the
// path still names a directory of that index, so a directory made again at
// that path (another index) asks again. Two threads that both miss ask
// both; the last one's answer stays.
struct KnownVolume {
    std::wstring directory;
    std::uint64_t index = 0;
    std::uint64_t volume = 0;
};

struct KnownVolumes {
    static constexpr std::size_t kCount = 8;
    SRWLOCK lock = SRWLOCK_INIT;
    KnownVolume entries[kCount];
    std::size_t next = 0;
};

KnownVolumes& TheKnownVolumes() {
    static Immortal<KnownVolumes> known;
    return known.Get();
}

struct ExclusiveGuard {
    SRWLOCK* lock;
    explicit ExclusiveGuard(SRWLOCK* held) : lock(held) { ::AcquireSRWLockExclusive(lock); }
    ~ExclusiveGuard() { ::ReleaseSRWLockExclusive(lock); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
};

// The serial number of the volume of the open directory `handle`, whose
// full path is `path` (empty: not kept) and whose facts are `facts`.
// Throws std::bad_alloc.
bool VolumeOfDirectory(HANDLE handle, const std::wstring& path, const HandleFacts& facts, std::uint64_t* volume) {
    if (facts.volumeKnown) {
        *volume = facts.volume;
        return true;
    }
    KnownVolumes& known = TheKnownVolumes();
    if (!path.empty()) {
        ExclusiveGuard guard(&known.lock);
        for (const KnownVolume& entry : known.entries)
            if (entry.index == facts.index && entry.directory == path) {
                *volume = entry.volume;
                return true;
            }
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(handle, &information)) return false;
    *volume = information.dwVolumeSerialNumber;
    if (!path.empty()) {
        ExclusiveGuard guard(&known.lock);
        KnownVolume& entry = known.entries[known.next];
        entry.directory = path;
        entry.index = facts.index;
        entry.volume = *volume;
        known.next = (known.next + 1) % KnownVolumes::kCount;
    }
    return true;
}

}  // namespace

FileHandle OpenFileHandle(const char* utf8Path, FileAccess access) {
    if (utf8Path == nullptr || *utf8Path == '\0') return nullptr;
    if (FaultFires(FaultPoint::OpenFile)) return nullptr;
    std::wstring path = SystemPath(utf8Path);
    if (path.empty()) return nullptr;
    const bool writing =
        access == FileAccess::Write || access == FileAccess::CreatePrivate || access == FileAccess::Append;
    DWORD desired = writing ? GENERIC_WRITE : GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (access == FileAccess::Write) disposition = CREATE_ALWAYS;
    if (access == FileAccess::CreatePrivate) {
        // CREATE_NEW fails on anything at the path; a reparse point there
        // (a symbolic link, a junction) is not followed either way.
        disposition = CREATE_NEW;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        // Its identity is read through the handle (IdentityOfFileHandle).
        desired |= FILE_READ_ATTRIBUTES;
    }
    HANDLE handle = ::CreateFileW(path.c_str(), desired, kShareAll, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (access == FileAccess::Append) {
        // Writes go after the last byte.
        LARGE_INTEGER none;
        none.QuadPart = 0;
        if (!::SetFilePointerEx(handle, none, nullptr, FILE_END)) {
            ::CloseHandle(handle);
            return nullptr;
        }
    }
    if (access == FileAccess::ReadRegular) {
        // A file on a disk, not a pipe, a console or another device.
        BY_HANDLE_FILE_INFORMATION information;
        bool regular = ::GetFileType(handle) == FILE_TYPE_DISK &&
                       ::GetFileInformationByHandle(handle, &information) &&
                       (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        if (!regular) {
            ::CloseHandle(handle);
            return nullptr;
        }
    }
    return reinterpret_cast<FileHandle>(handle);
}

bool CloseFileHandle(FileHandle file) {
    if (file == nullptr) return true;
    bool faulted = FaultFires(FaultPoint::CloseFile);
    bool closed = ::CloseHandle(Native(file)) != 0;
    return closed && !faulted;
}

std::size_t ReadFileHandle(FileHandle file, void* buffer, std::size_t size) {
    if (file == nullptr || buffer == nullptr) return 0;
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        DWORD wanted = static_cast<DWORD>(size - done < kChunk ? size - done : kChunk);
        DWORD got = 0;
        if (!::ReadFile(Native(file), bytes + done, wanted, &got, nullptr) || got == 0) break;
        done += got;
    }
    return done;
}

bool WriteFileHandle(FileHandle file, const void* data, std::size_t size) {
    if (file == nullptr || FaultFires(FaultPoint::WriteBytes)) return false;
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        DWORD wanted = static_cast<DWORD>(size - done < kChunk ? size - done : kChunk);
        DWORD put = 0;
        if (!::WriteFile(Native(file), bytes + done, wanted, &put, nullptr) || put == 0) return false;
        done += put;
    }
    return true;
}

bool SeekFileHandle(FileHandle file, std::int64_t offset, int origin) {
    DWORD method;
    switch (origin) {
        case SEEK_SET:
            method = FILE_BEGIN;
            break;
        case SEEK_CUR:
            method = FILE_CURRENT;
            break;
        case SEEK_END:
            method = FILE_END;
            break;
        default:
            return false;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return file != nullptr && ::SetFilePointerEx(Native(file), distance, nullptr, method) != 0;
}

std::int64_t SizeOfFileHandle(FileHandle file) {
    LARGE_INTEGER size;
    if (file == nullptr || !::GetFileSizeEx(Native(file), &size)) return -1;
    return static_cast<std::int64_t>(size.QuadPart);
}

bool TruncateFileHandle(FileHandle file, std::int64_t length) {
    if (file == nullptr || length < 0) return false;
    LARGE_INTEGER position;
    position.QuadPart = length;
    if (!::SetFilePointerEx(Native(file), position, nullptr, FILE_BEGIN) || !::SetEndOfFile(Native(file)))
        return false;
    // Later writes of an appending handle go after the (new) last byte.
    LARGE_INTEGER none;
    none.QuadPart = 0;
    return ::SetFilePointerEx(Native(file), none, nullptr, FILE_END) != 0;
}

bool CopiesFilesInKernel() { return false; }

bool CopyFileHandle(FileHandle from, FileHandle to, std::int64_t length, CopyRoute* route) {
    return CopyFileHandleRange(from, to, 0, length, route);
}

bool CopyFileHandleRange(FileHandle from, FileHandle to, std::int64_t offset, std::int64_t length, CopyRoute* route) {
    if (route != nullptr) *route = CopyRoute::None;
    if (from == nullptr || to == nullptr || offset < 0 || length < 0 || length > INT64_MAX - offset ||
        FaultFires(FaultPoint::WriteBytes))
        return false;
    if (length == 0) return true;
    // Windows copies between handles in user space (CopyFileW, too, works
    // on paths only): pieces large enough that the calls cost nothing.
    constexpr std::size_t kPiece = 1024 * 1024;
    const std::size_t pieceSize = static_cast<std::uint64_t>(length) < kPiece ? static_cast<std::size_t>(length) : kPiece;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[pieceSize]);
    if (!piece || !SeekFileHandle(from, offset, SEEK_SET) || !SeekFileHandle(to, offset, SEEK_SET)) return false;
    for (std::int64_t left = length; left > 0;) {
        const DWORD wanted =
            static_cast<DWORD>(static_cast<std::uint64_t>(left) < pieceSize ? static_cast<std::size_t>(left) : pieceSize);
        DWORD got = 0;
        if (!::ReadFile(Native(from), piece.get(), wanted, &got, nullptr) || got == 0) return false;
        for (DWORD put = 0; put < got;) {
            DWORD wrote = 0;
            if (!::WriteFile(Native(to), piece.get() + put, got - put, &wrote, nullptr) || wrote == 0) return false;
            put += wrote;
        }
        left -= got;
    }
    if (route != nullptr) *route = CopyRoute::UserSpace;
    return true;
}

bool IsRegularFileHandle(FileHandle file) {
    // A handle opened for writing is never a directory's.
    return file != nullptr && ::GetFileType(Native(file)) == FILE_TYPE_DISK;
}

bool IdentityOfFileHandle(FileHandle file, FileIdentity* identity) {
    return file != nullptr && identity != nullptr && IdentityOfNative(Native(file), identity);
}

bool IdentityOfPath(const char* utf8Path, FileIdentity* identity) {
    if (identity == nullptr) return false;
    return IdentityOfWidePath(SystemPath(utf8Path), identity);
}

bool IdentityOfContainingDirectory(const char* utf8Path, FileIdentity* identity) {
    if (identity == nullptr) return false;
    std::wstring path = SystemPath(utf8Path);
    if (path.empty()) return false;
    try {
        // Where the file really is when something is there (a symbolic link
        // followed to its target); otherwise the directory the path names.
        std::wstring directory;
        HANDLE handle = OpenForAttributes(path);
        if (handle != INVALID_HANDLE_VALUE) {
            std::wstring real = FinalPath(handle);
            ::CloseHandle(handle);
            if (!real.empty()) directory = ParentOf(real);
        }
        if (directory.empty()) directory = ParentOf(path);
        return IdentityOfWidePath(directory, identity) && IsDirectory(directory);
    } catch (...) {
        return false;
    }
}

bool PlaceOfFile(const char* utf8Path, FilePlace* place) {
    if (place == nullptr) return false;
    std::wstring path = SystemPath(utf8Path);
    if (path.empty()) return false;
    try {
        place->kind = PathKind::Absent;
        HandleFacts file;
        // The file's own volume, read only when its real path is unknown (its
        // directory's volume is then not known to be the file's).
        bool fileVolumeKnown = false;
        std::uint64_t fileVolume = 0;
        {
            HandleCloser opened{OpenForAttributes(path)};
            if (opened.handle != INVALID_HANDLE_VALUE) {
                const bool disk = ::GetFileType(opened.handle) == FILE_TYPE_DISK &&
                                  FactsOfHandle(opened.handle, &file) && !file.directory;
                place->kind = disk ? PathKind::Regular : PathKind::Other;
                std::wstring real = disk ? FinalPath(opened.handle) : std::wstring();
                if (!real.empty()) {
                    path = real;
                } else if (disk) {
                    BY_HANDLE_FILE_INFORMATION information;
                    if (!::GetFileInformationByHandle(opened.handle, &information)) return false;
                    fileVolume = information.dwVolumeSerialNumber;
                    fileVolumeKnown = true;
                }
            }
        }
        std::size_t end = path.size();
        while (end > RootLength(path) && IsSeparator(path[end - 1])) --end;
        std::size_t start = end;
        while (start > RootLength(path) && !IsSeparator(path[start - 1])) --start;
        std::wstring name = path.substr(start, end - start);
        // Windows file names ignore letter case (as far as ASCII goes here).
        for (wchar_t& unit : name)
            if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
        place->name = WideToUtf8(name.c_str());
        // The directory: opened once for its index and kind, its volume's
        // serial number kept from an earlier place in it. A file found by
        // its real path is on its directory's volume.
        const std::wstring directory = ParentOf(path.substr(0, end));
        HandleCloser holder{OpenForAttributes(directory)};
        if (holder.handle == INVALID_HANDLE_VALUE) return false;
        HandleFacts facts;
        std::uint64_t volume = 0;
        if (!FactsOfHandle(holder.handle, &facts) || !facts.directory ||
            !VolumeOfDirectory(holder.handle, FullPathName(directory), facts, &volume))
            return false;
        place->directory.volume = volume;
        place->directory.index = facts.index;
        place->directory.links = facts.links;
        if (place->kind == PathKind::Regular) {
            place->file.volume = fileVolumeKnown ? fileVolume : file.volumeKnown ? file.volume : volume;
            place->file.index = file.index;
            place->file.links = file.links;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::int64_t FileModificationTime(const char* utf8Path) {
    std::wstring path = SystemPath(utf8Path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
    if (ticks < kEpochDifference) return -1;
    return (ticks - kEpochDifference) / 10000000;
}

std::string AbsolutePath(const char* utf8Path) {
    if (utf8Path == nullptr || *utf8Path == '\0') return std::string();
    try {
        std::u16string units = Utf8ToWide(utf8Path, std::strlen(utf8Path));
        std::wstring full = FullPathName(std::wstring(units.begin(), units.end()));
        return full.empty() ? std::string() : WideToUtf8(full.c_str());
    } catch (...) {
        return std::string();
    }
}

bool CreateDirectories(const char* utf8Path) {
    std::wstring path = SystemPath(utf8Path);
    if (path.empty()) return false;
    try {
        // Every prefix that ends before a separator past the root, then the
        // whole path; one that exists already (or cannot be made) is left
        // to the final test.
        std::size_t root = RootLength(path);
        for (std::size_t i = root; i < path.size(); ++i) {
            if (!IsSeparator(path[i]) || i == 0 || IsSeparator(path[i - 1])) continue;
            ::CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
        }
        ::CreateDirectoryW(path.c_str(), nullptr);
    } catch (...) {
        return false;
    }
    return IsDirectory(path);
}

}  // namespace platform
