// File handles, identities and directories on POSIX: a handle is the file
// descriptor itself (plus one, so descriptor 0 is not the null handle), so
// opening allocates nothing beside the descriptor.
#include "platform/Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/Faults.h"

namespace platform {

namespace {

FileHandle HandleOf(int descriptor) {
    return reinterpret_cast<FileHandle>(static_cast<std::intptr_t>(descriptor) + 1);
}

int DescriptorOf(FileHandle file) { return static_cast<int>(reinterpret_cast<std::intptr_t>(file) - 1); }

FileIdentity IdentityOf(const struct stat& status) {
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.index = static_cast<std::uint64_t>(status.st_ino);
    identity.links = static_cast<std::uint32_t>(status.st_nlink);
    return identity;
}

// The path with its last component removed: "." for a bare name, "/" for a
// name in the root. Slashes at the end name no component of their own.
std::string DirectoryPart(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    while (slash > 0 && path[slash - 1] == '/') --slash;
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(const char* path, struct stat* status) {
    return ::stat(path, status) == 0 && S_ISDIR(status->st_mode);
}

}  // namespace

FileHandle OpenFileHandle(const char* utf8Path, FileAccess access) {
    if (utf8Path == nullptr || *utf8Path == '\0') return nullptr;
    if (FaultFires(FaultPoint::OpenFile)) return nullptr;
    int flags = O_CLOEXEC;
    switch (access) {
        case FileAccess::Read:
            flags |= O_RDONLY;
            break;
        case FileAccess::ReadRegular:
            // Opening a FIFO without a writer, or some devices, would wait;
            // O_NONBLOCK makes it return, and the type is checked before
            // anything is read.
            flags |= O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
            break;
        case FileAccess::Write:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case FileAccess::CreatePrivate:
            // O_EXCL fails on anything at the path, a symbolic link
            // included (it is not followed); O_NOFOLLOW says so twice.
            flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
        case FileAccess::Append:
            flags |= O_WRONLY | O_APPEND;
            break;
    }
    const mode_t mode = access == FileAccess::CreatePrivate ? 0600 : 0666;
    int descriptor;
    do {
        descriptor = ::open(utf8Path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return nullptr;
    if (access == FileAccess::ReadRegular) {
        struct stat status;
        int statusFlags = -1;
        bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
        if (regular) statusFlags = ::fcntl(descriptor, F_GETFL);
        if (!regular || statusFlags == -1 || ::fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) == -1) {
            ::close(descriptor);
            return nullptr;
        }
    }
    return HandleOf(descriptor);
}

bool CloseFileHandle(FileHandle file) {
    if (file == nullptr) return true;
    bool faulted = FaultFires(FaultPoint::CloseFile);
    // Linux releases the descriptor also when close reports an error (EINTR
    // included), so it is never closed a second time.
    bool closed = ::close(DescriptorOf(file)) == 0;
    return closed && !faulted;
}

std::size_t ReadFileHandle(FileHandle file, void* buffer, std::size_t size) {
    if (file == nullptr || buffer == nullptr) return 0;
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(DescriptorOf(file), bytes + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end of the file, or a failure
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool WriteFileHandle(FileHandle file, const void* data, std::size_t size) {
    if (file == nullptr || FaultFires(FaultPoint::WriteBytes)) return false;
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(DescriptorOf(file), bytes + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        // A write that takes nothing would be repeated forever.
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool SeekFileHandle(FileHandle file, std::int64_t offset, int origin) {
    if (file == nullptr || (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)) return false;
    return ::lseek(DescriptorOf(file), static_cast<off_t>(offset), origin) != static_cast<off_t>(-1);
}

std::int64_t SizeOfFileHandle(FileHandle file) {
    struct stat status;
    if (file == nullptr || ::fstat(DescriptorOf(file), &status) != 0) return -1;
    return static_cast<std::int64_t>(status.st_size);
}

bool TruncateFileHandle(FileHandle file, std::int64_t length) {
    if (file == nullptr || length < 0) return false;
    int result;
    do {
        result = ::ftruncate(DescriptorOf(file), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

namespace {

// Errors by which a way of copying says it cannot serve these two files (a
// file system, a kernel, or a pair of them it does not handle), so the next
// way may.
bool CannotServe(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

// The largest count one call is given (what Linux moves at most in one
// read or write anyway).
constexpr std::size_t kLargestCall = 0x7ffff000;

std::size_t CallSize(std::int64_t left) {
    return static_cast<std::uint64_t>(left) < kLargestCall ? static_cast<std::size_t>(left) : kLargestCall;
}

enum class Step { Done, Unable, Failed };

// The whole file shared as a clone. Only when from holds exactly length
// bytes: a clone takes all of them.
Step Clone(int from, int to, std::int64_t length) {
    struct stat status;
    if (FaultFires(FaultPoint::KernelCopy) || ::fstat(from, &status) != 0 || status.st_size != length)
        return Step::Unable;
    if (::ioctl(to, FICLONE, from) != 0) return Step::Unable;
    // The file may have changed size between the two calls.
    return ::fstat(to, &status) == 0 && status.st_size == length ? Step::Done : Step::Failed;
}

// The helpers below copy from *done up to end, at the same offsets in both
// files, and leave *done where they stopped.
Step CopyRange(int from, int to, std::int64_t end, std::int64_t* done) {
    if (FaultFires(FaultPoint::KernelCopy)) return Step::Unable;
    while (*done < end) {
        off64_t in = *done, out = *done;
        ssize_t moved = ::copy_file_range(from, &in, to, &out, CallSize(end - *done), 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return CannotServe(errno) ? Step::Unable : Step::Failed;
        if (moved == 0) return Step::Failed;  // from ended early
        *done += moved;
    }
    return Step::Done;
}

Step Send(int from, int to, std::int64_t end, std::int64_t* done) {
    if (FaultFires(FaultPoint::KernelCopy)) return Step::Unable;
    // sendfile writes at to's position.
    if (::lseek(to, static_cast<off_t>(*done), SEEK_SET) == static_cast<off_t>(-1)) return Step::Failed;
    while (*done < end) {
        off_t in = static_cast<off_t>(*done);
        ssize_t moved = ::sendfile(to, from, &in, CallSize(end - *done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return CannotServe(errno) ? Step::Unable : Step::Failed;
        if (moved == 0) return Step::Failed;
        *done += moved;
    }
    return Step::Done;
}

bool ReadAndWrite(int from, int to, std::int64_t end, std::int64_t* done) {
    constexpr std::size_t kPiece = 1024 * 1024;
    const std::size_t pieceSize = CallSize(end - *done) < kPiece ? CallSize(end - *done) : kPiece;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[pieceSize]);
    if (!piece) return false;
    while (*done < end) {
        const std::size_t wanted = CallSize(end - *done) < pieceSize ? CallSize(end - *done) : pieceSize;
        ssize_t got = ::pread(from, piece.get(), wanted, static_cast<off_t>(*done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        for (ssize_t put = 0; put < got;) {
            ssize_t wrote = ::pwrite(to, piece.get() + put, static_cast<std::size_t>(got - put),
                                     static_cast<off_t>(*done + put));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            put += wrote;
        }
        *done += got;
    }
    return true;
}

}  // namespace

bool CopiesFilesInKernel() { return true; }

bool CopyFileHandle(FileHandle from, FileHandle to, std::int64_t length, CopyRoute* route) {
    return CopyFileHandleRange(from, to, 0, length, route);
}

bool CopyFileHandleRange(FileHandle from, FileHandle to, std::int64_t offset, std::int64_t length, CopyRoute* route) {
    if (route != nullptr) *route = CopyRoute::None;
    if (from == nullptr || to == nullptr || offset < 0 || length < 0 || length > INT64_MAX - offset ||
        FaultFires(FaultPoint::WriteBytes))
        return false;
    if (length == 0) return true;
    const int in = DescriptorOf(from), out = DescriptorOf(to);
    auto finish = [route](Step step, CopyRoute used) {
        if (step == Step::Done && route != nullptr) *route = used;
        return step == Step::Done;
    };
    if (offset == 0) {
        Step step = Clone(in, out, length);
        if (step != Step::Unable) return finish(step, CopyRoute::Clone);
    }
    const std::int64_t end = offset + length;
    std::int64_t done = offset;
    Step step = CopyRange(in, out, end, &done);
    if (step != Step::Unable) return finish(step, CopyRoute::Kernel);
    step = Send(in, out, end, &done);
    if (step != Step::Unable) return finish(step, CopyRoute::Kernel);
    return finish(ReadAndWrite(in, out, end, &done) ? Step::Done : Step::Failed, CopyRoute::UserSpace);
}

bool IsRegularFileHandle(FileHandle file) {
    struct stat status;
    return file != nullptr && ::fstat(DescriptorOf(file), &status) == 0 && S_ISREG(status.st_mode);
}

bool IdentityOfFileHandle(FileHandle file, FileIdentity* identity) {
    struct stat status;
    if (file == nullptr || identity == nullptr || ::fstat(DescriptorOf(file), &status) != 0) return false;
    *identity = IdentityOf(status);
    return true;
}

bool IdentityOfPath(const char* utf8Path, FileIdentity* identity) {
    struct stat status;
    if (utf8Path == nullptr || *utf8Path == '\0' || identity == nullptr || ::stat(utf8Path, &status) != 0)
        return false;
    *identity = IdentityOf(status);
    return true;
}

bool IdentityOfContainingDirectory(const char* utf8Path, FileIdentity* identity) {
    if (utf8Path == nullptr || *utf8Path == '\0' || identity == nullptr) return false;
    std::string directory;
    try {
        // Where the file really is when something is there (every symbolic
        // link on the way resolved); otherwise the directory the path names.
        std::unique_ptr<char, decltype(&::free)> real(::realpath(utf8Path, nullptr), &::free);
        directory = DirectoryPart(real ? std::string(real.get()) : std::string(utf8Path));
    } catch (...) {
        return false;
    }
    struct stat status;
    if (!IsDirectory(directory.c_str(), &status)) return false;
    *identity = IdentityOf(status);
    return true;
}

bool PlaceOfFile(const char* utf8Path, FilePlace* place) {
    if (utf8Path == nullptr || *utf8Path == '\0' || place == nullptr) return false;
    try {
        struct stat status;
        const bool exists = ::stat(utf8Path, &status) == 0;
        place->kind = !exists ? PathKind::Absent : S_ISREG(status.st_mode) ? PathKind::Regular : PathKind::Other;
        if (exists) place->file = IdentityOf(status);
        std::unique_ptr<char, decltype(&::free)> real(exists ? ::realpath(utf8Path, nullptr) : nullptr, &::free);
        std::string path = real ? std::string(real.get()) : std::string(utf8Path);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const std::size_t slash = path.rfind('/');
        place->name = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat directory;
        if (!IsDirectory(DirectoryPart(path).c_str(), &directory)) return false;
        place->directory = IdentityOf(directory);
        return true;
    } catch (...) {
        return false;
    }
}

std::int64_t FileModificationTime(const char* utf8Path) {
    struct stat status;
    if (utf8Path == nullptr || *utf8Path == '\0' || ::stat(utf8Path, &status) != 0) return -1;
    return static_cast<std::int64_t>(status.st_mtime);
}

std::string AbsolutePath(const char* utf8Path) {
    if (utf8Path == nullptr || *utf8Path == '\0') return std::string();
    try {
        if (*utf8Path == '/') return std::string(utf8Path);
        std::unique_ptr<char, decltype(&::free)> current(::getcwd(nullptr, 0), &::free);
        if (!current) return std::string();
        std::string absolute(current.get());
        if (absolute.back() != '/') absolute += '/';
        return absolute + utf8Path;
    } catch (...) {
        return std::string();
    }
}

bool CreateDirectories(const char* utf8Path) {
    if (utf8Path == nullptr || *utf8Path == '\0') return false;
    try {
        const std::string path(utf8Path);
        // Every prefix that ends before a slash, then the whole path; one
        // that exists already (or cannot be made) is left to the final test.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (path[slash - 1] == '/') continue;
            ::mkdir(path.substr(0, slash).c_str(), 0777);
        }
        ::mkdir(utf8Path, 0777);
    } catch (...) {
        return false;
    }
    struct stat status;
    return IsDirectory(utf8Path, &status);
}

}  // namespace platform
