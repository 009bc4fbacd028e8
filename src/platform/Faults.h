// Fault injection for tests: the operations that can fail in the field
// (opening, renaming, removing, writing and closing files; allocating; a way
// of copying files in the kernel) ask here first,
// so a test can make the n-th one fail and watch the failure path run for
// real, as SQLite's and libcurl's own torture tests do.
//
// Disarmed (the normal case) a check is one relaxed atomic load. Tests arm a
// point from any thread; the checks run on whatever thread does the
// operation.
#pragma once

#include <cstdint>

namespace platform {

// KernelCopy: a way of copying between files in the kernel (CopyFileHandle)
// that counts as unable to serve the files, so the next way is taken.
enum class FaultPoint : int { OpenFile, RenameFile, RemoveFile, WriteBytes, Allocation, CloseFile, KernelCopy, Count };

// After `skip` more checks of `point` pass, the next `count` fail.
void InjectFault(FaultPoint point, int skip, int count);
// Disarms every point (and removes a hook).
void ClearFaults();
// Hands every check of every point to hook (null: back to InjectFault's
// counting), for a test program that numbers these checks together with
// allocations the library makes elsewhere (libcurl's, SQLite's, operator
// new's) and makes one chosen allocation fail.
using FaultHook = bool (*)(FaultPoint point);
void SetFaultHook(FaultHook hook);
// True when this operation must fail. Called by the operation itself.
bool FaultFires(FaultPoint point);

}  // namespace platform
