#pragma once
// The one place that ends a failed run. Every message begins with "Error, ". Messages without
// a system error code go to standard output, those with one to standard error; each ends the
// process with exit code 2, except fatalSpecError, which ends it abnormally (abort).
#include <windows.h>

// puts(message) on standard output, exit code 2.
[[noreturn]] void fatalError(const char* message);

// "%s ([Error %lu] %ls)\n" with the system's text for `code` (trailing CR/LF removed), or
// "%s ([Error %lu] <unknown>)\n" when the system has none, on standard error; exit code 2.
[[noreturn]] void fatalSystemError(const char* message, DWORD code);

// The same, naming a path: "%s '%ls'%s ([Error %lu] %ls)\n" (`before`, `path`, `after`).
[[noreturn]] void fatalSystemErrorNaming(const char* before, const wchar_t* path, const char* after, DWORD code);

// fatalError("Error, couldn't find attached data header.") - also every malformed index entry.
[[noreturn]] void fatalHeaderError();

// "Error, couldn't runtime expand spec '%ls'.\n" on standard error, then abort().
[[noreturn]] void fatalSpecError(const wchar_t* spec);

// "Error, failed to open '%ls' for writing.\n" with the target path on standard error; exit 2.
[[noreturn]] void fatalOpenForWritingError(const wchar_t* path);

// The run stops because a text or path does not fit its fixed buffer (nothing is ever
// truncated or written past a buffer), or a value has a form the launcher cannot use.
// "Error, <what>.\n" on standard error, exit code 2. `what` names the thing that did not fit,
// for example "the target directory path does not fit 4095 characters".
[[noreturn]] void fatalLimitError(const char* what);

// Called first by every fatal operation before its message can appear in a box, when set: the
// start-up image (launcher/splash_window.h) sets it to close itself, so that the box shows
// alone. Set and called on the main thread only; it must not end the process.
extern void (*beforeFatalMessage)();
