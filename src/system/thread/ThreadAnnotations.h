// Attributes of clang's thread-safety analysis (-Wthread-safety), which
// checks at compile time that guarded data is touched only with its lock
// held. Empty for compilers without them (g++, mingw-w64's g++).
//
//   CAPABILITY(name)            a class that is a lock (CriticalSection)
//   SCOPED_CAPABILITY           a class that holds a lock for its scope
//   GUARDED_BY(lock)            a field or variable read and written only
//                               with lock held
//   PT_GUARDED_BY(lock)         a pointer whose target is guarded so
//   ACQUIRED_BEFORE(...),       lock order (checked only by
//   ACQUIRED_AFTER(...)           -Wthread-safety-beta)
//   REQUIRES(...)               a function called with the locks held
//   EXCLUDES(...)               a function called without them (it takes
//                               them itself, or waits for another thread
//                               that does)
//   ACQUIRE(...), RELEASE(...)  a function that takes or leaves a lock
//   RETURN_CAPABILITY(lock)     a function that returns the lock
//   NO_THREAD_SAFETY_ANALYSIS   a function the analysis does not check:
//                               each use says why
//
// The analysis does not know that CriticalSection is recursive: a function
// that enters a lock it already holds is one it cannot follow.
#pragma once

#if defined(__clang__)
#define ZOP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOP_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(name) ZOP_THREAD_ANNOTATION(capability(name))
#endif

#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY ZOP_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) ZOP_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) ZOP_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) ZOP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) ZOP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

#ifndef REQUIRES
#define REQUIRES(...) ZOP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef EXCLUDES
#define EXCLUDES(...) ZOP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef ACQUIRE
#define ACQUIRE(...) ZOP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) ZOP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) ZOP_THREAD_ANNOTATION(lock_returned(x))
#endif

#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS ZOP_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
