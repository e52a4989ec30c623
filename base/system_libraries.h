#pragma once
// The system library that only the parent needs, SHELL32, loaded when first used and from the
// system folder alone (LOAD_LIBRARY_SEARCH_SYSTEM32): a copy planted beside the launcher, in
// the current folder or along the PATH is never a candidate. Linked at build time, it would be
// loaded by both processes at start, though the child never needs it and the parent needs it
// for a call or two; under Wine it costs tens of milliseconds of every run.
//
// A library or function that cannot be had ends the run: "Error, couldn't load system library
// <name>." or "Error, couldn't find <function> in <name>.", with the system's error code, handed
// to `fail` - fatalSystemError, or a caller's own way to end the run (one that removes the
// target directory first, say). `fail` never returns.
#include <windows.h>

#include "base/fatal.h"

using SystemLibraryFailure = void (*)(const char* message, DWORD code);

// SHELL32: the split of the launcher's own command line, and the user's folders.
struct Shell32Calls {
  LPWSTR*(WINAPI* commandLineToArgvW)(LPCWSTR, int*);
  HRESULT(WINAPI* getFolderPathW)(HWND, int, HANDLE, DWORD, LPWSTR);  // SHGetFolderPathW
};
const Shell32Calls& shell32Calls(SystemLibraryFailure fail = fatalSystemError);

