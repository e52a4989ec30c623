#pragma once
// Starting and supervising the child instance (parent role).
#include <windows.h>

// Starts `image` with `commandLine` (inherited environment, handles and console) in a job that
// ends it with this process (launcher/child_job.h), reclaims dead runs' directories while it
// runs (launcher/reclaim.h), waits for it,
// removes targetDirectory (up to 20 attempts, 100 ms apart) and returns the child's exit code
// (1 when it cannot be read). A child that cannot be started ends the run ("Error, couldn't
// launch child"); the unpacked files then stay. Once a console handler has begun cleaning up,
// no child runs: none is started, and one started in that instant is terminated before its
// first instruction; the main thread then waits for the handler to end the process.
DWORD superviseChild(const wchar_t* image, wchar_t* commandLine);

// The child's creation flags: suspended, normal priority, and CREATE_NO_WINDOW when this is a
// program of the console subsystem (`consoleProgram`) that has no console (`hasConsole`);
// otherwise the child shares this process's console, or, of the GUI subsystem, has none.
DWORD childCreationFlags(bool consoleProgram, bool hasConsole);

// TOLMAR_ONEFILE_DIRECTORY (the folder the launcher lies in, its directory part in short
// form) and TOLMAR_ORIGINAL_ARGV0 (argument 0 as the launcher received it), in both
// environment layers, for the application.
void setApplicationVariables();

// The parent's last step, in three: the application's variables (TOLMAR_ONEFILE_DIRECTORY and
// TOLMAR_ORIGINAL_ARGV0), the command line (the arguments as typed, element 0 replaced by this
// executable's path), then superviseChild on this executable.
DWORD runChild();
