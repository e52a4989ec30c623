#pragma once
// Starting and supervising the child instance (parent role).
#include <windows.h>

// Sets TOLMAR_ONEFILE_DIRECTORY and TOLMAR_ORIGINAL_ARGV0, starts the child, waits for it,
// removes targetDirectory (up to 20 attempts, 100 ms apart) and returns the child's exit code
// (1 when it cannot be read).
DWORD runChild();
