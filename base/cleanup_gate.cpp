#include "base/cleanup_gate.h"

#include "base/run_state.h"

namespace {

// Held shared by the main thread around each creation, exclusively by a handler for the
// moment in which it sets consoleCleanupActive. The main thread never holds it while it waits
// for anything, so a handler never waits longer than one system call of the main thread.
SRWLOCK gate = SRWLOCK_INIT;

[[noreturn]] void sleepForever() {
  for (;;) Sleep(INFINITE);
}

}  // namespace

CleanupGateCalls cleanupGateCalls = {nullptr, sleepForever};

void restoreCleanupGateCalls() {
  cleanupGateCalls = CleanupGateCalls{nullptr, sleepForever};
  // A run that ended in this process keeps the gate (ProcessEnd): a test's next run starts
  // with it open again.
  gate = SRWLOCK_INIT;
}

bool enterCreation(CreationPoint point) {
  if (cleanupGateCalls.beforeCreation != nullptr) cleanupGateCalls.beforeCreation(point);
  AcquireSRWLockShared(&gate);
  if (consoleCleanupActive.load()) {
    ReleaseSRWLockShared(&gate);
    return false;
  }
  return true;
}

void leaveCreation() { ReleaseSRWLockShared(&gate); }

void waitForConsoleCleanup() {
  cleanupGateCalls.wait();
  sleepForever();  // a wait that returned anyway still never lets the caller go on
}

bool consoleCleanupBeginsWithin(DWORD ms) {
  for (DWORD waited = 0;; waited += 10) {
    if (consoleCleanupActive.load()) return true;
    if (waited >= ms) return false;
    Sleep(10);
  }
}

void beginConsoleCleanup() {
  AcquireSRWLockExclusive(&gate);
  consoleCleanupActive.store(true);
  ReleaseSRWLockExclusive(&gate);
}
