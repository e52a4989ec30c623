#pragma once
// The launcher's process-wide state: every item exists once per process, starts empty, and
// is written by the main thread only, except where a comment says otherwise.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "attached_data/format.h"

// Capacities in wide characters, the terminating NUL included.
constexpr size_t kPathCapacity = 4096;            // targetDirectory, target paths, applicationDllPath
constexpr size_t kOwnImagePathCapacity = 4097;    // the launcher directory
// Both image paths that the role test compares, its own (ownImagePath) and that of the
// marker's process: any path the system allows, so that no image path is ever cut short and a
// child at a long path still recognises its parent.
constexpr size_t kImagePathCompareCapacity = 32768;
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
extern wchar_t ownImagePath[kImagePathCompareCapacity];

// The handle to the child process that the console handler may use, or null (see
// launcher/child_handle.h for the hand-over rules). Only child_handle.cpp touches it, always
// under childProcessLock.
extern HANDLE childProcess;
extern SRWLOCK childProcessLock;

// Set by a console handler's thread when it starts cleaning up. From then on the main thread
// must not end the process by itself (a fatal error caused by the removal under its feet would
// end it while the handler is half way through): the handler's return ends it.
extern std::atomic<bool> consoleCleanupActive;

// Directories known to exist (owned heap copies); never shrunk or freed.
extern wchar_t* createdDirectories[kMaxCreatedDirectories];
extern size_t createdDirectoryCount;

// The decompressed byte stream over the data part (attached_data/stream.h), one per process.
struct ZSTD_DCtx_s;
struct AttachedDataStream {
  const unsigned char* input;  // the data part
  uint64_t inputSize;          // its size D
  uint64_t consumed;           // compressed bytes taken in so far
  ZSTD_DCtx_s* context;        // null while the stream is closed
  unsigned char* window;       // attached_format::kStreamWindowSize bytes, or null
  size_t filled;               // bytes that the last decompression call produced
  size_t position;             // read position within them
};
extern AttachedDataStream attachedDataStream;

// Every file's bytes pass through it on their way from the stream to the file.
extern unsigned char unpackChunk[attached_format::kChunkSize];
