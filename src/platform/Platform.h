// The platform layer: the only interface through which the library reaches the
// operating system. Every operation behaves like the Windows call it stands
// for. The win32 backend (platform/win32) is a thin mapping onto those calls;
// the posix backend (platform/posix) implements the same behaviour on Linux.
//
// Nothing outside src/platform includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Calling convention of procedures the window system calls back (hooks).
// On 32-bit Windows that is stdcall; elsewhere the default one.
#if defined(_WIN32)
#define ZOP_SYSTEM_CALLBACK __stdcall
#else
#define ZOP_SYSTEM_CALLBACK
#endif

namespace platform {

// ---------------------------------------------------------------- handles
// Opaque handle types. A null handle means "none"; InvalidThreadHandle() is
// the all-ones value that thread creation failures may also produce.
struct ThreadObject;
struct SemaphoreObject;
struct HookObject;
using ThreadHandle = ThreadObject*;
using SemaphoreHandle = SemaphoreObject*;
using HookHandle = HookObject*;

inline ThreadHandle InvalidThreadHandle() {
    return reinterpret_cast<ThreadHandle>(~static_cast<std::uintptr_t>(0));
}
inline bool IsThreadHandleValid(ThreadHandle handle) {
    return handle != nullptr && handle != InvalidThreadHandle();
}

// Results of the waits, as the Windows waits give them.
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// ---------------------------------------------------------------- threads
using ThreadProcedure = std::uint32_t (*)(void* argument);

// Starts a thread that runs procedure(argument) at once. Writes the new
// thread's identifier to *threadId (before the thread can observe it) and
// returns its handle, or null on failure. stackReservation: the address space
// reserved for its stack (0: the platform's default), which decides how many
// threads fit into a 32-bit process.
ThreadHandle StartThread(ThreadProcedure procedure, void* argument, std::uint32_t* threadId,
                         std::size_t stackReservation = 0);
// Suspend counts as on Windows: both return the previous count, or -1 on
// failure. A thread runs only while its count is 0.
std::int32_t SuspendThread(ThreadHandle thread);
std::int32_t ResumeThread(ThreadHandle thread);
// Waits without limit for the thread to end: kWaitObject0, or kWaitFailed.
// May be called any number of times, from any thread.
std::uint32_t WaitForThread(ThreadHandle thread);
// Releases the handle. The thread itself goes on if it still runs.
bool CloseThread(ThreadHandle thread);
std::uint32_t CurrentThreadId();
// How many threads the process has now, the host's and every library's
// included; 0 when the system does not say.
std::uint32_t ProcessThreadCount();
// Sleeps the calling thread.
void SleepMilliseconds(std::uint32_t milliseconds);

// ---------------------------------------------------------------- locks
// Storage for one recursive lock (a critical section), large enough for every
// backend's native object; the backends check the size at compile time.
struct alignas(8) LockStorage {
    unsigned char bytes[48];
};
void InitializeLock(LockStorage* lock);
void DeleteLock(LockStorage* lock);
void EnterLock(LockStorage* lock);
void LeaveLock(LockStorage* lock);

// ---------------------------------------------------------------- semaphores
// Null on failure.
SemaphoreHandle NewSemaphore(std::int32_t initialCount, std::int32_t maximumCount);
// Adds count; refused (false, count unchanged) if that would pass the maximum.
bool ReleaseSemaphore(SemaphoreHandle semaphore, std::int32_t count);
// Takes one count, waiting at most milliseconds (kInfinite: no limit):
// kWaitObject0, kWaitTimeout or kWaitFailed (null handle).
std::uint32_t WaitForSemaphore(SemaphoreHandle semaphore, std::uint32_t milliseconds);
bool CloseSemaphore(SemaphoreHandle semaphore);

// ---------------------------------------------------------------- messages
// A thread message as the message-retrieval hook sees it.
struct Message {
    void* window;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

constexpr int kHookAction = 0;            // HC_ACTION
constexpr std::uintptr_t kPeekNoRemove = 0;  // PM_NOREMOVE
constexpr std::uintptr_t kPeekRemove = 1;    // PM_REMOVE
constexpr std::uint32_t kQuitMessage = 0x0012;  // WM_QUIT
constexpr std::size_t kMessageQueueLimit = 10000;

// A message-retrieval hook (WH_GETMESSAGE): called while the thread retrieves
// a message, with the action code, the removal flag and, in lParam, the
// address of the platform's message record (read it with HookMessage).
using MessageHookProc = std::intptr_t(ZOP_SYSTEM_CALLBACK*)(int code, std::uintptr_t wParam, std::intptr_t lParam);

// Installs a hook for the given thread (the calling thread on POSIX) and
// gives that thread its message queue. Null on failure.
HookHandle InstallMessageHook(MessageHookProc procedure, std::uint32_t threadId);
bool RemoveMessageHook(HookHandle hook);
// Passes a hooked message on to the next hook in the chain.
std::intptr_t CallNextHook(HookHandle hook, int code, std::uintptr_t wParam, std::intptr_t lParam);
// Reads the message record a hook was given in its lParam.
Message HookMessage(std::intptr_t lParam);

// Posts a window-less message to a thread's queue. Fails when the thread has
// no queue or its queue is full.
bool PostToThread(std::uint32_t threadId, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
// The calling thread's queue (created on first use), as PeekMessage,
// GetMessage and MsgWaitForMultipleObjects(..., MWMO_INPUTAVAILABLE) see it.
// Installed hooks run before each returns a message, also for peeks that
// do not remove it.
bool PeekThreadMessage(Message* message, bool remove);
// Blocks until a message arrives: 1, or 0 for the quit message.
int GetThreadMessage(Message* message);
// PostQuitMessage: the calling thread's queue (created if needed) gives the
// quit message (kQuitMessage, wParam exitCode) once it holds no other
// message, to one retrieval that removes it; a second call before that
// changes the exit code only.
void PostQuitToThisThread(int exitCode);
// True when a message waits now or arrives within the limit.
bool WaitThreadMessage(std::uint32_t milliseconds);

// ---------------------------------------------------------------- the library itself
// Called when the library leaves the process: at DLL_PROCESS_DETACH on
// Windows (processExiting true when the whole process is ending, when other
// threads are already gone and none may be waited for), from a library
// destructor on POSIX (processExiting false: waiting for threads is safe).
using UnloadHandler = void (*)(bool processExiting);
void SetUnloadHandler(UnloadHandler handler);
// Takes one more reference on the library's own module, so it cannot be
// unloaded while its threads run; ReleaseLibrary gives it back.
bool HoldLibrary();
void ReleaseLibrary();

// ---------------------------------------------------------------- address space
// A range of address space with no memory behind it yet (VirtualAlloc with
// MEM_RESERVE on Windows, an inaccessible anonymous mapping on POSIX), so a
// block that will grow to a known size never has to move: on a 32-bit
// process a large block grown by copying needs its old and new sizes at once.
// Null on failure. Sizes are rounded up to whole pages by the backends.
void* ReserveAddressSpace(std::size_t bytes);
// Makes the first bytes of a reserved range usable (read and write), the
// memory behind them zero at first. Committing a part that is already usable
// changes nothing. False when the memory cannot be had.
bool CommitAddressSpace(void* base, std::size_t bytes);
// Gives the whole range back; reservedBytes as given to ReserveAddressSpace.
void ReleaseAddressSpace(void* base, std::size_t reservedBytes);

// ---------------------------------------------------------------- files and time
// UTF-8 text (byteCount bytes, or up to its NUL) as UTF-16 code units, as
// MultiByteToWideChar(CP_UTF8) gives them; the result ends at the first zero
// unit.
std::u16string Utf8ToWide(const char* text, std::size_t byteCount);
std::u16string Utf8ToWide(const char* text);
// Opens a file named by a UTF-8 path; mode is a C runtime mode such as "rb".
// On Windows the path is converted to UTF-16 for _wfopen (long ones in their
// "\\?\" form, as for every file operation here); on POSIX the UTF-8 bytes
// name the file directly.
std::FILE* OpenFile(const char* utf8Path, const char* mode);
// Removes a file named by a UTF-8 path.
bool RemoveFile(const char* utf8Path);
// Renames a file over another in one step: a reader of `to` sees either the
// old file or the whole new one, never a part (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, rename on POSIX). Both paths UTF-8,
// in one directory.
bool RenameFileOver(const char* fromUtf8Path, const char* toUtf8Path);
// The names (UTF-8) of the files directly in the directory named by a UTF-8
// path, subdirectories left out, in no particular order (FindFirstFileW and
// FindNextFileW on Windows, opendir and readdir on POSIX). False, with names
// empty, when the directory cannot be read; out of memory std::bad_alloc,
// with names empty and nothing left open.
bool ListFiles(const char* utf8Directory, std::vector<std::string>* names);
// Writes size bytes; the count written (short on failure).
std::size_t WriteBytes(std::FILE* file, const void* data, std::size_t size);
// 64-bit positions of an open stream (_fseeki64/_ftelli64 on Windows,
// fseeko/ftello on POSIX), so files of 4 GiB and more are measured right on
// the 32-bit build too. TellFile and FileSize give -1 on failure; FileSize
// leaves the position where it was.
bool SeekFile(std::FILE* file, std::int64_t offset, int origin);
std::int64_t TellFile(std::FILE* file);
std::int64_t FileSize(std::FILE* file);
// ---------------------------------------------------------------- file handles
// Files opened through the operating system's own handles (CreateFileW on
// Windows, open on POSIX) rather than C runtime streams: the C runtime of the
// 32-bit build can hold only about 2,000 streams at once, and every
// download, spill file and cache reader needs one. No user-space buffer sits
// between a write and the system, so a failed write (a full disk) is seen at
// the write itself. Paths are UTF-8; on Windows a path whose absolute form
// has 248 UTF-16 units or more is passed in its "\\?\" form, so long paths
// work (this holds for every file operation of the platform layer).
struct FileObject;
using FileHandle = FileObject*;

enum class FileAccess {
    // An existing file, for reading.
    Read,
    // An existing regular file, for reading: a FIFO, a device or a directory
    // (and on POSIX a symbolic link) is not opened, and opening never
    // blocks (for files that someone else may have planted).
    ReadRegular,
    // Created, or truncated when it exists, for writing.
    Write,
    // A new file that holds secrets, for writing: created only when nothing
    // (no file, directory or link, dangling or not) is at the path yet, so
    // it is never opened through a link someone planted there
    // (O_CREAT|O_EXCL|O_NOFOLLOW on POSIX, CREATE_NEW without following a
    // reparse point on Windows). It can be read and written by its owner
    // only on POSIX (mode 0600); on Windows it takes its directory's
    // inherited access rules. IdentityOfFileHandle reads its identity.
    CreatePrivate,
    // An existing file, for writing after its last byte (it is neither
    // created nor truncated).
    Append,
};
// Null on failure (the fault point OpenFile fails it too). The handle does
// not keep others from reading, writing, removing or renaming the file
// meanwhile (on Windows it shares read, write and delete access), and it is
// not inherited by child processes.
FileHandle OpenFileHandle(const char* utf8Path, FileAccess access);
// Closes the handle; false when the system reports an error (a write it
// deferred failed), or when the fault point CloseFile fires (the handle is
// closed all the same). A null handle: true.
bool CloseFileHandle(FileHandle file);
// Reads up to size bytes, fewer only at the end of the file (or when reading
// fails part way): the count read, 0 at the end or on failure.
std::size_t ReadFileHandle(FileHandle file, void* buffer, std::size_t size);
// Writes all size bytes: false when any could not be written (the fault
// point WriteBytes fails it too).
bool WriteFileHandle(FileHandle file, const void* data, std::size_t size);
// 64-bit positions, origin SEEK_SET, SEEK_CUR or SEEK_END; a position past
// the end is allowed (a write there leaves a hole), one before the start is
// refused.
bool SeekFileHandle(FileHandle file, std::int64_t offset, int origin);
// The file's size; -1 on failure.
std::int64_t SizeOfFileHandle(FileHandle file);
// Cuts the file to its first length bytes (a file opened for writing);
// false on failure.
bool TruncateFileHandle(FileHandle file, std::int64_t length);
// How CopyFileHandle moved the bytes.
enum class CopyRoute {
    None,       // nothing copied (a failure, or no bytes)
    Clone,      // the file system shares the blocks (a reflink: FICLONE)
    Kernel,     // the kernel copied them (copy_file_range, else sendfile)
    UserSpace,  // read into a buffer and written again
};
// Copies the first length bytes of `from` (whatever its position) to the
// start of `to`, an empty file opened for writing (where to's position
// ends is not promised). The kernel's ways come first: a clone of the
// whole file when from holds exactly length bytes, then copy_file_range,
// then sendfile (which crosses file systems that copy_file_range refuses);
// a way that answers it cannot serve these files (EXDEV, ENOSYS, EINVAL,
// EOPNOTSUPP) hands the rest to the next, and a read and write loop is the
// last. On
// Windows it is that loop. True when all length bytes were copied; false
// when from ended early or reading or writing failed (the fault point
// WriteBytes fails it too; the fault point KernelCopy makes each kernel way
// it fires for count as unable). route, when given, tells which way
// copied the bytes (the last one used).
bool CopyFileHandle(FileHandle from, FileHandle to, std::int64_t length, CopyRoute* route = nullptr);
// Copies the bytes [offset, offset + length) of `from` to the same offsets
// of `to`, by the same ways as CopyFileHandle (a clone only for a range
// from 0 that is the whole of from): for a copy made piece by piece while
// from still grows. The pieces may come in any order; to's length grows to
// the end of the last one written.
bool CopyFileHandleRange(FileHandle from, FileHandle to, std::int64_t offset, std::int64_t length,
                         CopyRoute* route = nullptr);
// Whether CopyFileHandle has a way other than read and write (true on
// Linux). Where it has not, a copy made as the bytes arrive costs less than
// one made after.
bool CopiesFilesInKernel();

// What tells one file from another whatever path names it: the device and
// inode on POSIX, the volume serial number and file index on Windows, with
// the number of names (hard links) the file has.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint32_t links = 0;
    bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};
bool IdentityOfFileHandle(FileHandle file, FileIdentity* identity);
// Whether the open file is a regular file on a disk (not a pipe, a FIFO, a
// console or another device): what CopyFileHandle may write into.
bool IsRegularFileHandle(FileHandle file);
// The identity of the file or directory at path, following symbolic links;
// false when nothing is there.
bool IdentityOfPath(const char* utf8Path, FileIdentity* identity);
// The identity of the directory that really holds the file at path: the
// directory of the file a symbolic link at path leads to, or, when nothing
// is at path, the directory path names (its last component removed).
// False when that directory does not exist.
bool IdentityOfContainingDirectory(const char* utf8Path, FileIdentity* identity);
// Where the file at path really is, whether or not it exists yet, to tell
// whether two paths name one file: the identity of the directory that
// holds it (that of the file a symbolic link at path leads to, when one is
// there) and its name in that directory (letter case folded where file
// names ignore it, on Windows), and what is there now. False when that
// directory does not exist. On Windows the volume's serial number is kept
// from one call to the next per directory (its full path and index), since
// reading it costs far more than the rest under Wine.
enum class PathKind { Absent, Regular, Other };
struct FilePlace {
    FileIdentity directory;
    std::string name;
    PathKind kind = PathKind::Absent;
    // The file's own identity, when kind is Regular.
    FileIdentity file;
};
bool PlaceOfFile(const char* utf8Path, FilePlace* place);
// Seconds since 1970 of the file's last modification; -1 when it cannot be
// read.
std::int64_t FileModificationTime(const char* utf8Path);
// path made absolute against the current directory (GetFullPathNameW on
// Windows; on POSIX the current directory joined to a relative path, with
// no symbolic link resolved); empty on failure.
std::string AbsolutePath(const char* utf8Path);
// Creates the directory and every missing parent. True when the directory
// exists afterwards.
bool CreateDirectories(const char* utf8Path);

// ---------------------------------------------------------------- the user's proxy
// The current user's proxy configuration as the system keeps it for
// programs: on Windows WinHTTP's per-user configuration
// (WinHttpGetIEProxyConfigForCurrentUser), its proxy list ("host:port", or
// "http=host:port;https=host:port;...") and bypass list ("<local>;*.corp;
// 10.*", ...) as UTF-8, either empty when unset (automatic detection and
// configuration scripts are not read). False where the system keeps none
// for programs to read (POSIX: the environment variables are the
// configuration, which libcurl reads itself) and when it cannot be read.
bool UserProxyConfiguration(std::string* proxyList, std::string* bypassList);

// Seconds since 1970, 64-bit (_time64).
std::int64_t CurrentTime();
// Broken-down local standard time (tm_isdst treated as 0) to seconds, as
// _mktime64: -1 outside 1 January 1970 to 31 December 3000.
std::int64_t MakeTime(const std::tm& time);
// The separator that joins a directory and a file name.
char PathSeparator();

}  // namespace platform
