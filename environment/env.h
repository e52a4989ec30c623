#pragma once
// The process environment in its two layers: the Win32 environment (which a child process
// inherits) and the environment copies of the C run-times loaded in the process.
#include <cstddef>

// The variable's value as a new heap string (_wcsdup, the caller's), or null when it is
// missing, empty, longer than 32767 characters, or the copy cannot be allocated.
wchar_t* readEnvironment(const wchar_t* name);

// Hands "NAME=value" to _wputenv of the launcher's own C run-time and of every loaded one of
// ucrtbase.dll, msvcrt.dll, msvcr80.dll ... msvcr120.dll. An empty value removes the variable
// there. `name` is ASCII, at most 63 characters. The string is never released; when it cannot
// be allocated the run ends ("Error, couldn't allocate memory.").
void publishEnvironment(const char* name, const wchar_t* value);

// Appends ASCII `text` to the NUL-terminated string in `buffer` (capacity in wide characters,
// NUL included). Stops the run (fatalLimitError) when the text does not fit or a byte does
// not convert to exactly one wide character.
void appendAscii(wchar_t* buffer, const char* text, size_t capacity);

// Both layers in their order: SetEnvironmentVariableW, then publishEnvironment. A null
// `value` removes the variable (no value to the first, an empty one to the second). `name` is
// ASCII, at most 39 characters (widened with appendAscii, capacity 40).
void setEnvironmentEverywhere(const char* name, const wchar_t* value);
