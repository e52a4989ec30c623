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

DWORD awaitChildExitCode(HANDLE process, bool published) {
  WaitForSingleObject(process, INFINITE);
  DWORD exitCode = 1;
  HANDLE taken = takeChildProcess();
  if (taken != nullptr) CloseHandle(taken);
  // An empty slot after a successful publication: a console handler took the child over.
  if (taken != nullptr || !published) {
    if (!GetExitCodeProcess(process, &exitCode)) exitCode = 1;
  }
  CloseHandle(process);
  return exitCode;
}
