#include "launcher/child_handle.h"

namespace {

// The handle to the child process that the console handler may use, or null. Touched only
// here, always under the lock.
HANDLE childProcess = nullptr;
SRWLOCK childProcessLock = SRWLOCK_INIT;

HANDLE duplicateOf(HANDLE process) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}
}  // namespace

bool publishChildProcess(HANDLE process) {
  HANDLE copy = duplicateOf(process);
  if (copy == nullptr) return false;
  AcquireSRWLockExclusive(&childProcessLock);
  childProcess = copy;
  ReleaseSRWLockExclusive(&childProcessLock);
  return true;
}

HANDLE duplicateChildProcess() {
  AcquireSRWLockExclusive(&childProcessLock);
  HANDLE copy = childProcess != nullptr ? duplicateOf(childProcess) : nullptr;
  ReleaseSRWLockExclusive(&childProcessLock);
  return copy;
}

HANDLE takeChildProcess() {
  AcquireSRWLockExclusive(&childProcessLock);
  HANDLE taken = childProcess;
  childProcess = nullptr;
  ReleaseSRWLockExclusive(&childProcessLock);
  return taken;
}

DWORD awaitChildExitCode(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  HANDLE taken = takeChildProcess();
  if (taken != nullptr) CloseHandle(taken);
  // Read from this thread's own handle, which no other thread ever closes: the application's
  // exit code also when a console handler has taken the slot's duplicate in the meantime.
  DWORD exitCode = 1;
  if (!GetExitCodeProcess(process, &exitCode)) exitCode = 1;
  CloseHandle(process);
  return exitCode;
}
