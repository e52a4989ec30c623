#pragma once
// The hand-over of the child's process handle between the main thread and the console
// handler's threads.
//
// The main thread keeps the handle that CreateProcessW gave it for its own wait and exit code,
// and never shares it. The slot childProcess holds a duplicate for the handlers. A handler that
// wants to wait on or terminate the child works on a duplicate of its own, made from the slot
// under the lock; the slot's handle is closed only by the thread that took it out of the slot
// (one exchange under the lock). So every handle is closed exactly once, by the one thread that
// uses it, and never while another thread may be waiting on it, terminating through it or
// reading its exit code.
#include <windows.h>

// The exit code of a child that had to be terminated: what Windows gives a console process
// ended by Ctrl+C, so that a broken-off run never reads as a success.
constexpr UINT kTerminatedChildExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// Puts a duplicate of `process` into the slot (main thread, right after the child started).
// False when the duplicate cannot be made; the slot then stays empty.
bool publishChildProcess(HANDLE process);

// A new handle of the caller's own to the child (the caller closes it), or null when the slot
// is empty.
HANDLE duplicateChildProcess();

// Takes the slot's handle out, leaving the slot empty: the caller now owns it and closes it.
// Null when the slot was already empty.
HANDLE takeChildProcess();

// The main thread's side: waits on its own handle `process` until the child ends, takes the
// slot's duplicate out (closing it) if a console handler has not, and returns the child's exit
// code as read through `process` (1 when it cannot be read). Closes `process`.
DWORD awaitChildExitCode(HANDLE process);
