#include "launcher/signal.h"

#include "base/cleanup_gate.h"
#include "launcher/child_handle.h"
#include "launcher/cleanup.h"

// Windows gives the handlers of the close, log-off and shut-down events only a few seconds
// (about five for a closed console) before it ends the process whatever they are doing. The
// 5000 ms for the child and the two seconds of removal attempts may then be cut short: the
// clean-up here is best effort, like the one at the end of the run.
BOOL WINAPI signalHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // From here the main thread makes nothing more: no directory, no file, no child. The gate is
  // closed before the slot is looked at, so a child started in this instant is either found
  // there or never runs (publishChildProcess).
  beginConsoleCleanup();
  // Our own handle to the child: the main thread may close the slot's at any moment.
  if (HANDLE child = duplicateChildProcess()) {
    if (WaitForSingleObject(child, 5000) != WAIT_OBJECT_0)
      TerminateProcess(child, kTerminatedChildExitCode);
    CloseHandle(child);
    if (HANDLE taken = takeChildProcess()) CloseHandle(taken);
  }
  removeTargetDirectoryWithRetries();
  return FALSE;
}
