#pragma once
// The gate between the main thread, which makes things (directories, files, the child), and a
// console handler that removes them.
//
// The main thread passes the gate around each thing it makes; a console handler closes it for
// good before it looks for the child or removes anything. Once beginConsoleCleanup has
// returned, nothing is being made and nothing will be: the handler's removal cannot be outrun
// by a new directory, a new file, a write or a new child. A main thread that finds the gate
// closed makes nothing more and waits for the handler, whose return ends the process in the
// system's way for the event. Nor does the main thread end the process while a handler cleans
// up: it passes the gate at ProcessEnd and keeps it until the process has ended, so a handler
// either has begun (and the main thread waits for it) or never will.
#include <windows.h>

// Where the main thread is about to make something.
enum class CreationPoint {
  Directory,         // CreateDirectoryW: the target directory or a directory below it
  File,              // CreateFileW of a target file
  Write,             // one WriteFile of a chunk
  ChildStart,        // CreateProcessW of the child (started suspended)
  ChildPublication,  // the suspended child about to be published to the handlers
  ProcessEnd,        // the main thread about to end the process by itself; it never leaves
};

// Main thread. True: no clean-up has begun, and none can begin until leaveCreation; the
// caller makes its thing, then calls leaveCreation. False: clean-up has begun; the gate is not
// held, and the caller releases what it holds and calls waitForConsoleCleanup.
bool enterCreation(CreationPoint point);
void leaveCreation();

// Main thread, once clean-up has begun: sleeps until the handler's return ends the process.
[[noreturn]] void waitForConsoleCleanup();

// Main thread, after a failure that a console event arriving at that moment may have caused
// without this process's handler having begun yet (the event reaches the child it was
// starting as well): true when a clean-up begins within `ms` milliseconds.
bool consoleCleanupBeginsWithin(DWORD ms);

// Console handler, before it touches the child or the target directory: waits until no
// creation is in flight, closes the gate for good and sets consoleCleanupActive.
void beginConsoleCleanup();

// Tests only: a hook that enterCreation calls first, before it looks at the gate, and the
// wait that never returns (it may end the calling thread instead). Production code never
// sets them; restoreCleanupGateCalls puts back the defaults (no hook, sleep for ever) and opens
// the gate again, which a run that ended in the test's process keeps.
struct CleanupGateCalls {
  void (*beforeCreation)(CreationPoint point);  // null: nothing
  void (*wait)();                               // must not return
};
extern CleanupGateCalls cleanupGateCalls;
void restoreCleanupGateCalls();
