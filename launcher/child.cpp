#include "launcher/child.h"

#include <cstdint>
#include <cstdlib>

#include "attached_data/format.h"
#include "base/cleanup_gate.h"
#include "base/fatal.h"
#include "base/run_state.h"
#include "environment/env.h"
#include "launcher/child_handle.h"
#include "launcher/cache/cache.h"
#include "launcher/child_job.h"
#include "launcher/cleanup.h"
#include "launcher/own_image.h"
#include "launcher/paths.h"
#include "launcher/quoting.h"
#include "launcher/reclaim.h"
#include "launcher/splash_window.h"

namespace {

// How long a failed child start waits for a console handler that an event arriving at the
// same moment is about to run; a failure with no event behind it is reported that much later.
constexpr DWORD kConsoleEventGraceMs = 1000;

// The subsystem field: the PE signature (4) and file header (20), then 68 bytes into the
// optional header.
constexpr uint32_t kSubsystemOffset = 4 + 20 + 68;

// The launch is given up before a child exists: nothing will ever use the unpacked files, so
// they are removed before the run stops. One function for a system call that failed, one for
// a path or text that does not fit its buffer.
[[noreturn]] void giveUpLaunchOnSystemError(const char* message, DWORD code) {
  removeTargetDirectoryWithRetries();
  fatalSystemError(message, code);
}

[[noreturn]] void giveUpLaunchOverLimit(const char* what) {
  removeTargetDirectoryWithRetries();
  fatalLimitError(what);
}

// GetModuleFileNameW for this executable; a path that the buffer cannot hold whole stops the
// run rather than starting the child from a cut path.
void readOwnModulePath(wchar_t* buffer, DWORD capacity) {
  const DWORD length = GetModuleFileNameW(nullptr, buffer, capacity);
  if (length == 0) giveUpLaunchOnSystemError("Error, couldn't read the launcher's own path", GetLastError());
  // A full buffer means the path was cut to fit it.
  if (length >= capacity) giveUpLaunchOverLimit("the launcher's own path is longer than 4095 characters");
}

// The child's command line: the parent's own argument vector, as its C run-time split and
// expanded it, with element 0 replaced by `launcherPath`. Every element is quoted where the
// child's run-time would otherwise split or expand it (a * or ?), so the application receives
// exactly the vector that the parent received: a wildcard that the user quoted stays a
// wildcard, and one that the parent's run-time expanded arrives as the names it found.
void buildOwnCommandLine(wchar_t* launcherPath, wchar_t* commandLine) {
  const int count = launcherArgc > 0 && launcherArgv != nullptr ? launcherArgc : 1;
  wchar_t** elements = static_cast<wchar_t**>(malloc(sizeof(wchar_t*) * static_cast<size_t>(count)));
  if (elements == nullptr) {
    removeTargetDirectoryWithRetries();
    fatalError("Error, couldn't allocate memory.");
  }
  elements[0] = launcherPath;
  for (int i = 1; i < count; ++i) elements[i] = launcherArgv[i];
  const bool fits = buildChildCommandLine(elements, count, commandLine, kCommandLineCapacity);
  free(elements);
  if (!fits) giveUpLaunchOverLimit("the child's command line does not fit 32767 characters");
}

// IMAGE_SUBSYSTEM_WINDOWS_CUI in this executable's headers, as the loader mapped and checked
// them.
bool ownImageIsConsoleProgram() {
  const unsigned char* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const uint32_t nt = attached_format::readLe32(image + 0x3C);
  return attached_format::readLe16(image + nt + kSubsystemOffset) == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

// Whether this process is attached to a console, visible or not: only then does the console's
// output device open.
bool processHasConsole() {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return false;
  CloseHandle(console);
  return true;
}

}  // namespace

void setApplicationVariables() {
  wchar_t launcherDirectory[kLauncherDirectoryCapacity];
  readOwnModulePath(launcherDirectory, kLauncherDirectoryCapacity);
  shortenDirectoryPart(launcherDirectory, kLauncherDirectoryCapacity);
  wchar_t* lastBackslash = nullptr;
  for (wchar_t* p = launcherDirectory; *p; ++p)
    if (*p == L'\\') lastBackslash = p;
  if (lastBackslash != nullptr) *lastBackslash = L'\0';
  setEnvironmentEverywhere("TOLMAR_ONEFILE_DIRECTORY", launcherDirectory);

  const wchar_t* originalArgv0 =
      launcherArgc > 0 && launcherArgv != nullptr && launcherArgv[0] != nullptr ? launcherArgv[0] : L"";
  setEnvironmentEverywhere("TOLMAR_ORIGINAL_ARGV0", originalArgv0);
}

DWORD childCreationFlags(bool consoleProgram, bool hasConsole) {
  // The child is this executable again. Of the console subsystem and started without a console
  // (by a GUI program or a service, DETACHED_PROCESS), it would get a console of its own from
  // Windows - a new window on the desktop, for as long as the application runs. Without a
  // window it gets one that nobody sees; its standard handles are the parent's all the same.
  const DWORD noWindow = consoleProgram && !hasConsole ? CREATE_NO_WINDOW : 0;
  return NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED | noWindow;
}

DWORD superviseChild(const wchar_t* image, wchar_t* commandLine) {
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

  // The child starts suspended and runs only once a console handler can find it: a handler
  // that has begun before the publication makes the child end before it has run a single
  // instruction, so no child ever runs on a directory that is being removed.
  PROCESS_INFORMATION process;
  ZeroMemory(&process, sizeof(process));
  if (!enterCreation(CreationPoint::ChildStart)) waitForConsoleCleanup();
  const bool started = CreateProcessW(image, commandLine, nullptr, nullptr, TRUE,
                                      childCreationFlags(ownImageIsConsoleProgram(), processHasConsole()),
                                      nullptr, nullptr, &startup, &process) != FALSE;
  const DWORD startError = started ? ERROR_SUCCESS : GetLastError();
  // The child's image is mapped now (or never will be): the file need no longer be held.
  releaseOwnImage();
  leaveCreation();
  if (!started) {
    // Ctrl+C that reaches the new child while it starts up can make the start fail (Wine then
    // reports an internal error) a moment before this process's handler for the same event
    // begins: that failure is the event's, and the handler's clean-up is what counts.
    if (consoleCleanupBeginsWithin(kConsoleEventGraceMs)) waitForConsoleCleanup();
    fatalSystemError("Error, couldn't launch child", startError);  // the unpacked files stay
  }

  // Before its first instruction: from then on the child never outlives this process.
  HANDLE job = enterChildJob(process.hProcess);

  // Publication and resumption in one pass of the gate: no handler begins in between.
  if (!enterCreation(CreationPoint::ChildPublication)) {
    TerminateProcess(process.hProcess, kTerminatedChildExitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    waitForConsoleCleanup();
  }
  // A duplicate that cannot be made leaves the slot empty: a console handler then finds no
  // child to wait for, and the wait below is the same.
  publishChildProcess(process.hProcess);
  ResumeThread(process.hThread);
  leaveCreation();
  CloseHandle(process.hThread);
  // The start-up image, when there is one, stays until the application shows itself or ends.
  waitForChildWithSplash(process.hProcess, process.dwProcessId);
  // While the application runs, never before it starts: what dead runs left behind.
  if (cacheServesRun()) {
    reclaimOldCacheEntries();
  } else {
    reclaimDeadRuns();
  }
  const DWORD exitCode = awaitChildExitCode(process.hProcess);
  // The child has ended; what it started was never in the job and lives on.
  if (job != nullptr) CloseHandle(job);

  removeTargetDirectoryAfterRun();
  // The run ends with the application's exit code only when no console handler has begun its
  // clean-up; once one has, its return ends the process with the event's code, its removal
  // complete. The gate stays held from here until the process ends: none begins in between.
  if (!enterCreation(CreationPoint::ProcessEnd)) waitForConsoleCleanup();
  return exitCode;
}

DWORD runChild() {
  setApplicationVariables();
  // The child's image and first argument: the module path exactly as the system gives it.
  wchar_t launcherPath[kPathCapacity];
  readOwnModulePath(launcherPath, kPathCapacity);
  wchar_t commandLine[kCommandLineCapacity];  // 64 KiB of the main thread's 8 MiB stack
  buildOwnCommandLine(launcherPath, commandLine);
  return superviseChild(launcherPath, commandLine);
}
