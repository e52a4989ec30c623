#pragma once
// The parent's console control handler.
#include <windows.h>

// Events 0, 1, 2, 5 and 6: give the child 5000 ms, terminate it otherwise, remove the target
// directory (up to 20 attempts, 100 ms apart). Every event: FALSE, so the system's handling goes on.
BOOL WINAPI signalHandler(DWORD event);
