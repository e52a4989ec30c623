#include "launcher/child.h"

#include <shellapi.h>

#include "environment/env.h"
#include "launcher/child_handle.h"
#include "launcher/cleanup.h"
#include "launcher/fatal.h"
#include "launcher/paths.h"
#include "launcher/quoting.h"
#include "launcher/state.h"

namespace {

// The launch is given up before a child exists: nothing will ever use the unpacked files, so
// they are removed before the run stops.
[[noreturn]] void giveUpLaunch(const char* limitWhat, const char* systemMessage, DWORD code) {
  removeTargetDirectoryWithRetries();
  if (limitWhat != nullptr) fatalLimitError(limitWhat);
  fatalSystemError(systemMessage, code);
}

// GetModuleFileNameW for this executable; a path that the buffer cannot hold whole stops the
// run rather than starting the child from a cut path.
void readOwnModulePath(wchar_t* buffer, DWORD capacity) {
  const DWORD length = GetModuleFileNameW(nullptr, buffer, capacity);
  if (length == 0) giveUpLaunch(nullptr, "Error, couldn't read the launcher's own path", GetLastError());
  // A full buffer means the path was cut to fit it.
  if (length >= capacity) giveUpLaunch("the launcher's own path is longer than 4095 characters", nullptr, 0);
}

}  // namespace

DWORD runChild() {
  // The folder the launcher lies in, its directory part in short form, for the application.
  wchar_t launcherDirectory[kOwnImagePathCapacity];
  readOwnModulePath(launcherDirectory, kOwnImagePathCapacity);
  shortenDirectoryPart(launcherDirectory, kOwnImagePathCapacity);
  wchar_t* lastBackslash = nullptr;
  for (wchar_t* p = launcherDirectory; *p; ++p)
    if (*p == L'\\') lastBackslash = p;
  if (lastBackslash != nullptr) *lastBackslash = L'\0';
  setEnvironmentEverywhere("TOLMAR_ONEFILE_DIRECTORY", launcherDirectory);

  const wchar_t* originalArgv0 =
      launcherArgc > 0 && launcherArgv != nullptr && launcherArgv[0] != nullptr ? launcherArgv[0] : L"";
  setEnvironmentEverywhere("TOLMAR_ORIGINAL_ARGV0", originalArgv0);

  // The child's image and first argument: the module path exactly as the system gives it.
  wchar_t launcherPath[kPathCapacity];
  readOwnModulePath(launcherPath, kPathCapacity);

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  // The arguments as typed, split again: the C run-time's vector may hold wildcard
  // expansions, which the child's own run-time is to make afresh.
  int count = 0;
  wchar_t** elements = CommandLineToArgvW(GetCommandLineW(), &count);
  if (elements == nullptr) giveUpLaunch(nullptr, "Error, couldn't split the command line", GetLastError());
  wchar_t commandLine[kCommandLineCapacity];  // 64 KiB of the main thread's 8 MiB stack
  elements[0] = launcherPath;
  const bool fits = buildChildCommandLine(elements, count, commandLine, kCommandLineCapacity);
  LocalFree(elements);
  if (!fits) giveUpLaunch("the child's command line does not fit 32767 characters", nullptr, 0);

  PROCESS_INFORMATION process;
  ZeroMemory(&process, sizeof(process));
  if (!CreateProcessW(launcherPath, commandLine, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &process))
    fatalSystemError("Error, couldn't launch child", GetLastError());  // the unpacked files stay
  const bool published = publishChildProcess(process.hProcess);
  CloseHandle(process.hThread);
  const DWORD exitCode = awaitChildExitCode(process.hProcess, published);

  removeTargetDirectoryWithRetries();
  return exitCode;
}
