#pragma once
// What the role test asks about the process that the parent marker names, beyond its image.
#include <windows.h>

// The id of the process that created this one into `id`: 0 for a process that no Windows
// process created (under Wine, one started from a Unix shell). False when the system cannot
// say. The id may meanwhile belong to another process; the caller decides what that means.
bool readCreatingProcessId(DWORD* id);

// The same, 0 also when the system cannot say.
DWORD creatingProcessId();

// Whether `process` was created no later than `other` (both opened with query rights), into
// `before`: the process that created another always was, so a creator's id that the system has
// since given to a newer process fails this. False when either time cannot be read.
bool readStartedBefore(HANDLE process, HANDLE other, bool* before);

enum class TokenLevelMatch { Same, Different, Unreadable };

// Whether `process` (opened with PROCESS_QUERY_INFORMATION) runs at this process's integrity
// level and elevation. An elevated launch must never become the child of an unelevated
// instance: it would load DLLs from a directory that the unelevated instance made.
// `*error` receives the system's code when the answer is Unreadable.
TokenLevelMatch compareTokenLevel(HANDLE process, DWORD* error);
