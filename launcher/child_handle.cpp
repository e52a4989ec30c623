#include "launcher/child_handle.h"

#include "launcher/state.h"

namespace {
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
