#include "launcher/main.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "attached_data/directories.h"
#include "attached_data/header.h"
#include "attached_data/stream.h"
#include "attached_data/unpack.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "base/system_libraries.h"
#include "environment/run_values.h"
#include "environment/spec.h"
#include "launcher/arguments.h"
#include "launcher/block.h"
#include "launcher/cache/cache.h"
#include "launcher/cache_hit.h"
#include "launcher/child.h"
#include "launcher/console_window.h"
#include "launcher/dll_start.h"
#include "launcher/own_image.h"
#include "launcher/role.h"
#include "launcher/settings.h"
#include "launcher/signal.h"
#include "launcher/splash_window.h"

namespace {

// Whether `path` is absolute as it stands: "X:\..." or "\\server\share...".
bool isAbsolutePath(const wchar_t* path) {
  const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                     path[1] == L':' && path[2] == L'\\';
  return drive || (path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\0');
}

// targetDirectory from the launcher's spec (its own or the built-in one), made absolute. The
// same in both roles: the run values and the parent marker that the spec reads come from the
// environment, so the child, whose environment is a copy of the parent's, arrives at the
// parent's directory.
void fixTargetDirectory(const wchar_t* spec) {
  const bool expanded = expandSpec(targetDirectory, spec, kPathCapacity);
  // A launcher's own spec must expand to an absolute path by itself: an empty {TEMP} would
  // otherwise put the directory below whatever the current directory is.
  if (expanded && spec != kTargetDirectorySpec && !isAbsolutePath(targetDirectory)) fatalSpecError(spec);
  wchar_t absolute[kPathCapacity];
  const DWORD length = GetFullPathNameW(targetDirectory, static_cast<DWORD>(kPathCapacity), absolute, nullptr);
  // A spec that failed is reported as such, also when what it left cannot be made absolute.
  if (!expanded) fatalSpecError(spec);
  if (length == 0 || length >= kPathCapacity)
    fatalLimitError("the target directory path does not fit 4095 characters");
  wmemcpy(targetDirectory, absolute, static_cast<size_t>(length) + 1);
  setRunDirectorySpec(spec);
  // The folders above a directory of the launcher's own spec are its author's choice, made
  // where missing (they stay); the built-in spec's folder, TEMP, is never made.
  if (launcherRole == Role::Parent && spec != kTargetDirectorySpec) ensureParentDirectories(targetDirectory);
}

// The parent's stream over the data part. Header and index are read through the image; the
// data part is read from the file, with the handle held since the start, through one fixed
// buffer. Read through the image, every page of it that unpacking touched would stay in the
// working set, which would then grow with the payload.
void openDataPartFromFile(const AttachedBlock& block, const AttachedDataHeader& header) {
  openAttachedDataStreamFromFile(heldOwnImage(), block.fileOffset + (header.data - block.data), header.dataSize);
}

}  // namespace

int runLauncher(const AttachedBlock& block, int argc, wchar_t** argv) {
  launcherArgc = argc;
  launcherArgv = argv;
  // Every later load in this process, the application's plain LoadLibraryW and the system
  // DLLs' loads on demand included, searches the directories added with AddDllDirectory (the
  // target directory, in the child) and System32 only: never the launcher's folder (often
  // Downloads, where anyone's files land), the current directory or PATH.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
  holdOwnImage();

  launcherRole = checkParentMarker() ? Role::Child : Role::Parent;
  if (launcherRole == Role::Parent) {
    resetRunValuesAndPublishMarker();
    hideConsoleEarly();
    showSplash();  // a launcher without a start-up image loads no windowing library
  }
  // The child starts no process; the parent holds its image until it has started the child.
  if (launcherRole == Role::Child) {
    releaseOwnImage();
    checkInheritedRunValues();
  }

  // Where the application lives. In cache mode the parent looks at the cache first, which
  // needs the index; the child goes where its parent's choice says.
  const bool cacheMode = cacheSetting().enabled;
  CacheOutcome cache = CacheOutcome::None;
  AttachedDataHeader header = {};
  if (!cacheMode) {
    fixTargetDirectory(targetDirectorySpec());
  } else if (launcherRole == Role::Child) {
    fixCacheChildDirectory();
  } else {
    header = validateAttachedDataHeader(block.data, block.size);
    cache = prepareCache(header);
    if (cache == CacheOutcome::Off) fixTargetDirectory(kTargetDirectorySpec);
  }
  // Held while the child lives, so that no reclaim takes it for a dead run's directory.
  if (launcherRole == Role::Child) holdTargetDirectoryInChild();

  if (cache == CacheOutcome::Hit) {
    // Nothing to unpack and nothing to clean up: the parent runs the application itself, with
    // no console handler of its own. The first entry's path in KEY is all it needs.
    unpackAttachedData(header, Role::Child);
    return runCacheHit();
  }

  if (launcherRole == Role::Parent) {
    // The libraries that the parent finds late are found before its console handler exists.
    // Under Wine a library's start-up can register a console handler of its own (the C
    // run-time's does): that waits while a handler of ours runs,
    // with the loader held, and our handler, ending the process, waits for the loader. Ctrl+C
    // at the moment of such a load would hang the run.
    tokenCalls();
    if (!SetConsoleCtrlHandler(signalHandler, TRUE)) fatalError("Error, failed to register signal handler.");
  }

  if (cache == CacheOutcome::None) header = validateAttachedDataHeader(block.data, block.size);
  if (launcherRole == Role::Parent) {
    openDataPartFromFile(block, header);
  } else {
    // The child reads nothing of the data part.
    openAttachedDataStream(header.data, header.dataSize);
  }
  if (cache != CacheOutcome::Fill) {
    unpackAttachedData(header, launcherRole);
  } else if (!unpackAttachedDataUnlessDiskFull(header)) {
    // The disk filled up under the fill: the run goes on as one without the cache, in the
    // built-in fresh directory, with the data part read again from its start. A full disk
    // there too ends the run as it would without the cache.
    closeAttachedDataStream();
    abandonCacheFill();
    cache = CacheOutcome::Off;
    fixTargetDirectory(kTargetDirectorySpec);
    openDataPartFromFile(block, header);
    unpackAttachedData(header, Role::Parent);
  }

  // The child ends here; startApplicationDll refuses an index that named no DLL.
  if (launcherRole == Role::Child) {
    const int exitCode = startApplicationDll(ApplicationHost::Child);
    releaseTargetDirectory();
    return exitCode;
  }
  closeAttachedDataStream();
  if (cache == CacheOutcome::Fill) finishCacheFill(header);
  return static_cast<int>(runChild());
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const AttachedBlock block = ownAttachedBlock();
  readLauncherSettings(block);
  // The C run-time's start-up expands wildcards before wWinMain runs (launcher/wildcard.cpp);
  // a launcher made without them splits the command line again. Both roles read the same
  // settings, so the child's vector is the parent's.
  if (!expandsWildcards()) splitArgumentsWithoutWildcards();
  return runLauncher(block, __argc, __wargv);
}
