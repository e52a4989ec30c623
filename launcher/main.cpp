#include "launcher/main.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "attached_data/directories.h"
#include "attached_data/header.h"
#include "attached_data/launcher_settings.h"
#include "attached_data/stream.h"
#include "attached_data/unpack.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "base/system_libraries.h"
#include "environment/run_values.h"
#include "environment/spec.h"
#include "launcher/arguments.h"
#include "launcher/block.h"
#include "launcher/child.h"
#include "launcher/console_window.h"
#include "launcher/dll_start.h"
#include "launcher/own_image.h"
#include "launcher/role.h"
#include "launcher/signal.h"
#include "launcher/splash_window.h"

namespace {

// targetDirectory from the built-in spec, made absolute. The same in both roles: the run
// values and the parent marker that the spec reads come from the environment, so the child,
// whose environment is a copy of the parent's, arrives at the parent's directory.
void fixTargetDirectory() {
  const bool expanded = expandSpec(targetDirectory, kTargetDirectorySpec, kPathCapacity);
  wchar_t absolute[kPathCapacity];
  const DWORD length = GetFullPathNameW(targetDirectory, static_cast<DWORD>(kPathCapacity), absolute, nullptr);
  // A spec that failed is reported as such, also when what it left cannot be made absolute.
  if (!expanded) fatalSpecError(kTargetDirectorySpec);
  if (length == 0 || length >= kPathCapacity)
    fatalLimitError("the target directory path does not fit 4095 characters");
  wmemcpy(targetDirectory, absolute, static_cast<size_t>(length) + 1);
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

  fixTargetDirectory();
  // Held while the child lives, so that no reclaim takes it for a dead run's directory.
  if (launcherRole == Role::Child) holdTargetDirectoryInChild();

  if (launcherRole == Role::Parent) {
    // The libraries that the parent finds late are found before its console handler exists.
    // Under Wine a library's start-up can register a console handler of its own (the C
    // run-time's does): that waits while a handler of ours runs,
    // with the loader held, and our handler, ending the process, waits for the loader. Ctrl+C
    // at the moment of such a load would hang the run.
    tokenCalls();
    if (!SetConsoleCtrlHandler(signalHandler, TRUE)) fatalError("Error, failed to register signal handler.");
  }

  const AttachedDataHeader header = validateAttachedDataHeader(block.data, block.size);
  if (launcherRole == Role::Parent) {
    // Header and index are read through the image; the data part is read from the file, with
    // the handle held since the start, through one fixed buffer. Read through the image, every page of it that unpacking
    // touched would stay in the working set, which would then grow with the payload.
    openAttachedDataStreamFromFile(heldOwnImage(), block.fileOffset + (header.data - block.data),
                                   header.dataSize);
  } else {
    // The child reads nothing of the data part.
    openAttachedDataStream(header.data, header.dataSize);
  }
  unpackAttachedData(header, launcherRole);

  // The child ends here; startApplicationDll refuses an index that named no DLL.
  if (launcherRole == Role::Child) {
    const int exitCode = startApplicationDll();
    releaseTargetDirectory();
    return exitCode;
  }
  closeAttachedDataStream();
  return static_cast<int>(runChild());
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const AttachedBlock block = ownAttachedBlock();
  // The C run-time's start-up expands wildcards before wWinMain runs (launcher/wildcard.cpp);
  // a launcher made without them splits the command line again. Both roles read the same
  // settings, so the child's vector is the parent's.
  attached_format::SettingValue noWildcards;
  if (attached_format::findSetting(block.settings, block.settingsSize, attached_format::kSettingNoWildcards,
                                   &noWildcards))
    splitArgumentsWithoutWildcards();
  return runLauncher(block, __argc, __wargv);
}
