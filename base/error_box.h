#pragma once
// A fatal error that nobody would see: a launcher of the GUI subsystem started from Explorer
// (or any parent that hands it no standard handles) has no stream its message could reach.
// Then, and only in a process with an interactive window station (never in a service or a
// scheduled task without a desktop), the message also appears in a message box whose title
// is the launcher's file name. USER32 is loaded from System32 on that path alone, so a run
// that succeeds never loads it.
//
// The calls go through one table that tests swap, like base/file_calls.h; production code
// never changes it.
#include <windows.h>

struct ErrorBoxCalls {
  HANDLE(WINAPI* getStdHandle)(DWORD);
  DWORD(WINAPI* getFileType)(HANDLE);
  HMODULE(WINAPI* loadLibraryEx)(LPCWSTR, HANDLE, DWORD);
  FARPROC(WINAPI* getProcAddress)(HMODULE, LPCSTR);
  DWORD(WINAPI* getModuleFileName)(HMODULE, LPWSTR, DWORD);
  // The subsystem field of the process's own executable image.
  WORD (*ownSubsystem)();
};

extern ErrorBoxCalls errorBoxCalls;

// Every entry of errorBoxCalls back to the real call.
void restoreErrorBoxCalls();

// Whether the stream with standard handle `stdHandle` (STD_OUTPUT_HANDLE or STD_ERROR_HANDLE)
// has nowhere to go and the process is of the GUI subsystem: the message box is wanted.
bool errorNeedsBox(DWORD stdHandle);

// Shows `text` (the message as the stream has it, without its line break) in a box when
// errorNeedsBox(stdHandle) and the window station is interactive; otherwise does nothing.
// Never fails: without USER32 or its functions there is simply no box.
void showErrorBoxIfUnseen(DWORD stdHandle, const wchar_t* text);
