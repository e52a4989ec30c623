#pragma once
// The child role's one job: load the application DLL and call its entry point (ordinal 1).

// The entry point's signature: argument count, argument vector, the DLL's full path.
using ApplicationEntryPoint = int (*)(int, wchar_t**, const wchar_t*);

// Returns the entry point's result; ends the run when the DLL cannot be loaded or has no
// export at ordinal 1.
int startApplicationDll();
