#pragma once
// The run state that more than one subsystem reads: every item exists once per process,
// starts empty, and is written by the main thread only, except where a comment says
// otherwise. Each subsystem keeps the rest of its state in its own files.
#include <windows.h>

#include <atomic>

#include "base/capacities.h"

enum class Role { Parent, Child };

// The C run-time's argument count and vector (__argc, __wargv), captured at entry; the child
// hands both to the application's entry point. (The spec's program tokens read the module path,
// never element 0: environment/spec.h.)
extern int launcherArgc;
extern wchar_t** launcherArgv;

extern Role launcherRole;

// Absolute; complete before the console handler is registered. A cache run changes it
// afterwards only inside the clean-up gate (base/cleanup_gate.h) or while targetDirectoryOwned
// is false, and the handler's thread reads it only when that flag is set, without a lock.
extern wchar_t targetDirectory[kPathCapacity];

// Set when this run has created the target directory; read by the console handler's thread
// at any moment. Only a cache run clears it again, inside the clean-up gate, when the directory
// is no longer its own to remove (published as KEY, or given up for a fresh one).
extern std::atomic<bool> targetDirectoryOwned;

// Set by a console handler's thread when it starts cleaning up (beginConsoleCleanup,
// base/cleanup_gate.h), never cleared. From then on the main thread makes nothing more and
// must not end the process by itself (a fatal error caused by the removal under its feet would
// end it while the handler is half way through): the handler's return ends it.
extern std::atomic<bool> consoleCleanupActive;
