#pragma once
// What the role test asks about the process that the parent marker names, beyond its image.
#include <windows.h>

// The id of the process that created this one, or 0 when the system cannot say. The id may
// meanwhile belong to another process; the caller decides what that means.
DWORD creatingProcessId();

enum class TokenLevelMatch { Same, Different, Unreadable };

// Whether `process` (opened with PROCESS_QUERY_INFORMATION) runs at this process's integrity
// level and elevation. An elevated launch must never become the child of an unelevated
// instance: it would load DLLs from a directory that the unelevated instance made.
// `*error` receives the system's code when the answer is Unreadable.
TokenLevelMatch compareTokenLevel(HANDLE process, DWORD* error);
