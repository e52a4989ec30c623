#pragma once
// The run state that more than one subsystem reads: every item exists once per process,
// starts empty, and is written by the main thread only, except where a comment says
// otherwise. Each subsystem keeps the rest of its state in its own files.
#include <windows.h>

#include <atomic>

#include "base/capacities.h"

enum class Role { Parent, Child };

// The C run-time's argument count and vector (__argc, __wargv), captured at entry. {PROGRAM}
// reads element 0; the child hands both to the application's entry point.
extern int launcherArgc;
extern wchar_t** launcherArgv;

extern Role launcherRole;

// Absolute; complete before the console handler is registered and never changed afterwards,
// so the handler's thread reads it without a lock.
extern wchar_t targetDirectory[kPathCapacity];

// Goes once from false to true when this run has created the target directory; read by the console
// handler's thread at any moment.
extern std::atomic<bool> targetDirectoryOwned;

// Set by a console handler's thread when it starts cleaning up (beginConsoleCleanup,
// base/cleanup_gate.h), never cleared. From then on the main thread makes nothing more and
// must not end the process by itself (a fatal error caused by the removal under its feet would
// end it while the handler is half way through): the handler's return ends it.
extern std::atomic<bool> consoleCleanupActive;
