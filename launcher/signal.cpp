#include "launcher/signal.h"

#include "base/run_state.h"
#include "launcher/child_handle.h"
#include "launcher/cleanup.h"

// The exit code of a child that had to be terminated: what Windows gives a console process
// ended by Ctrl+C, so that a broken-off run never reads as a success.
constexpr UINT kTerminatedChildExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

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
  consoleCleanupActive = true;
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
