// A body written to a file named by a UTF-8 path. The file is created (or
// truncated) by the first Write, so a writer never written creates nothing;
// after Close the next Write starts the file over. Write runs entirely under
// the stream's own lock, the opening included.
//
// Every opening, write and close is checked: a write that fails (a full
// disk) returns a short count, so libcurl aborts the transfer with its write
// error, and a close that fails (a write the system had deferred) is kept,
// for CloseChecked to report.
//
// Before the file is first opened (and again after Restart), MayOpen is
// asked, outside the stream's lock; a writer it refuses writes nothing and
// fails as a file that cannot be opened.
//
// A writer given a placement function (SetPlacement) asks it, outside the
// lock, at the first byte since SetPath or Restart, where the body goes:
// over the file (as without one), after its last byte, nowhere (the bytes
// are taken and dropped) or nowhere with the transfer aborted.
#pragma once

#include <string>

#include "curlstream/CurlData.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"

namespace CurlStream {

class FileWriter : public virtual CurlData {
public:
    enum class Placement { Replace, Append, Discard, Refuse };
    using PlacementFunction = Placement (*)(void* context);

    FileWriter() = default;
    ~FileWriter() override { FileWriter::Close(); }

    // A new destination: an open file is closed (its outcome no longer
    // matters) and everything known about the old one is forgotten.
    void SetPath(const char* path);
    // Where the body goes, asked at its first byte (null: over the file).
    // SetPath forgets it.
    void SetPlacement(PlacementFunction function, void* context);
    // Whether the placement function refused the body since SetPath or
    // Restart.
    bool WasRefused();
    // For a body appended: at most bytes of it belong after the file's last
    // byte (-1: no limit). A body that runs past that leaves the file cut
    // back to its length before the append, and its write fails (the
    // transfer aborts). Set by the placement function when it answers
    // Append; SetPath and Restart forget it.
    void LimitAppend(std::int64_t bytes);
    // Whether a body ran past that limit, and how many bytes were appended
    // since SetPath or Restart.
    bool Overran();
    std::int64_t Appended();
    // The bytes written into the file since SetPath or Restart.
    std::int64_t Written();
    // Starts the same destination over: an open file is closed unchecked,
    // the next Write (or CreateIfUnwritten) truncates it again, and earlier
    // failures are forgotten; HasReplaced still tells that the file was
    // replaced.
    void Restart();
    void Close() override;
    // Closes the file; true when no opening, write or close failed since
    // SetPath or Restart.
    bool CloseChecked();
    // Creates (or truncates) the file if no Write has opened it since
    // SetPath or Restart, so that an empty body leaves an empty file. False
    // when it cannot be created.
    bool CreateIfUnwritten();
    // Whether the file was opened (created or truncated) since SetPath or
    // Restart.
    bool HasOpened();
    // Whether it was opened since SetPath, a Restart notwithstanding.
    bool HasReplaced();
    // Bytes written; 0 when the file cannot be opened or written (libcurl
    // then aborts).
    std::size_t Write(const char* data, std::size_t size, std::size_t count) override;
    // Takes the first length bytes of `from` as the body, as Write would take
    // them, but copied file to file by the kernel (platform::CopyFileHandle):
    // for a body that is a file already, a stored answer. Only where the
    // system copies in the kernel, into a regular file not yet opened since
    // SetPath or Restart and replaced from its start. Copied when every byte
    // is in the file (which then stands after them, for what Write adds);
    // Failed when the copy failed as a Write does (the file may hold part of
    // it); NotTaken when this writer takes no such copy (appended, dropped,
    // refused, already written, a pipe or a device), and the caller writes
    // the bytes instead.
    enum class FileCopy { Copied, Failed, NotTaken };
    virtual FileCopy CopyFromFile(platform::FileHandle from, std::int64_t length);

protected:
    // Whether the file at path may be opened for writing at all.
    virtual bool MayOpen(const std::string& path) {
        (void)path;
        return true;
    }
    // Called once the open file was closed (checked or not), under the
    // stream's lock.
    virtual void Closed() {}

private:
    // Asks MayOpen before the first opening; false when it refused (which
    // counts as a failed opening). MayOpen runs with the lock left.
    bool Allowed() EXCLUDES(lock);
    bool OpenLocked(bool append = false) REQUIRES(lock);
    // The placement of the body since SetPath or Restart, asked once.
    Placement Place() EXCLUDES(lock);
    void CloseLocked() REQUIRES(lock);
    void ForgetAppend() REQUIRES(lock);

    platform::FileHandle file GUARDED_BY(lock) = nullptr;
    std::string path GUARDED_BY(lock);
    bool opened GUARDED_BY(lock) = false;    // since SetPath or Restart
    bool failed GUARDED_BY(lock) = false;    // an opening, write or close, since SetPath or Restart
    bool replaced GUARDED_BY(lock) = false;  // since SetPath
    PlacementFunction placementFunction GUARDED_BY(lock) = nullptr;
    void* placementContext GUARDED_BY(lock) = nullptr;
    bool placed GUARDED_BY(lock) = false;  // since SetPath or Restart
    Placement placement GUARDED_BY(lock) = Placement::Replace;
    std::int64_t appendLimit GUARDED_BY(lock) = -1;
    std::int64_t appendBase GUARDED_BY(lock) = -1;  // the file's length when it was opened to append
    std::int64_t appended GUARDED_BY(lock) = 0;
    std::int64_t written GUARDED_BY(lock) = 0;  // since SetPath or Restart
    bool overran GUARDED_BY(lock) = false;
    CriticalSection lock;
};

}  // namespace CurlStream
