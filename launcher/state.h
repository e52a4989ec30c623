#pragma once
// The launcher's process-wide state: every item exists once per process, starts empty, and
// is written by the main thread only, except where a comment says otherwise.
#include <windows.h>

#include <atomic>
#include <cstddef>

// Capacities in wide characters, the terminating NUL included.
constexpr size_t kPathCapacity = 4096;            // targetDirectory, target paths, applicationDllPath
constexpr size_t kOwnImagePathCapacity = 4097;    // ownImagePath, the launcher directory
constexpr size_t kOtherImagePathCapacity = 2048;  // the image path of the marker's process
constexpr size_t kCommandLineCapacity = 32768;    // the child's command line
constexpr size_t kEnvValueCapacity = 32768;       // one environment value
constexpr size_t kEnvNameCapacity = 40;           // a variable name widened with appendAscii
constexpr size_t kNumberTextCapacity = 128;       // decimal text of a number
constexpr size_t kMaxCreatedDirectories = 1024;

enum class Role { Parent, Child };

// The C run-time's argument count and vector (__argc, __wargv), captured at entry. {PROGRAM}
// reads element 0; the child hands both to the application's entry point.
extern int launcherArgc;
extern wchar_t** launcherArgv;

extern Role launcherRole;

// Absolute; complete before the console handler is registered and never changed afterwards,
// so the handler's thread reads it without a lock.
extern wchar_t targetDirectory[kPathCapacity];

// Goes once from false to true when the attached data header is valid; read by the console
// handler's thread at any moment.
extern std::atomic<bool> targetDirectoryOwned;

extern wchar_t applicationDllPath[kPathCapacity];
extern wchar_t ownImagePath[kOwnImagePathCapacity];

// The handle to the child process that the console handler may use, or null (see
// launcher/child_handle.h for the hand-over rules). Only child_handle.cpp touches it, always
// under childProcessLock.
extern HANDLE childProcess;
extern SRWLOCK childProcessLock;

// Directories known to exist (owned heap copies); never shrunk or freed.
extern wchar_t* createdDirectories[kMaxCreatedDirectories];
extern size_t createdDirectoryCount;
