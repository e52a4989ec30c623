#include "launcher/dll_start.h"

#include <windows.h>

#include "attached_data/unpack.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "launcher/console_window.h"
#include "launcher/elevated_child.h"
#include "launcher/parent_process.h"

int startApplicationDll(ApplicationHost host) {
  // An index without entries leaves nothing to start; the parent has unpacked nothing either.
  if (applicationDllPath[0] == L'\0') fatalError("Error, attached data holds no application DLL.");

  // Before anything is loaded from the target directory: in an elevated run, that this run's
  // own elevated parent made it. A hit needs no such look: the process that loads is the one
  // that checked KEY (an elevated run is served by the cache only where the volume keeps no
  // security, launcher/cache/cache.h).
  if (host == ApplicationHost::Child) checkElevatedChild();

  // Stays in the search list for the whole process, so the application's own later loads with
  // LOAD_LIBRARY_SEARCH_USER_DIRS find the target directory too. The result is of no use here:
  // a failure shows as a failed load below.
  AddDllDirectory(targetDirectory);

  // The application and its imports come from its own directory, the added directories and
  // System32 only: never the launcher's folder, the current directory or PATH.
  HMODULE module = LoadLibraryExW(applicationDllPath, nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) fatalSystemError("Error, load DLL.", GetLastError());

  // By ordinal only: an export of the same function under a name does not count.
  FARPROC export1 = GetProcAddress(module, MAKEINTRESOURCEA(1));
  if (export1 == nullptr) fatalError("Error, DLL entry point not found.");
  ApplicationEntryPoint entryPoint =
      reinterpret_cast<ApplicationEntryPoint>(reinterpret_cast<void*>(export1));
  hideConsoleLate(host == ApplicationHost::Child ? creatingProcessId() : 0);
  return entryPoint(launcherArgc, launcherArgv, applicationDllPath);
}
