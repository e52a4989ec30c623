#pragma once
// A directory under NAME put aside and removed: a KEY that fails its check, an old key.
#include <windows.h>

// The access that a removal through the directory's own handle needs (environment/remove_tree.h).
constexpr DWORD kRemovalAccess = DELETE | FILE_WRITE_ATTRIBUTES;

// Renames the directory at `path` aside (discard_{PID}_{RANDOM}_n, n the run's own number)
// through a handle opened for deletion, which no instance that holds it lets through, then
// removes it through the same handle, never through a link, for as long as `keepGoing` says.
// `mayGo`, when given, judges the open handle (READ_CONTROL among its rights) first: the
// clean-up's owner rule. False when it is held, may not go or cannot be renamed; true also
// when it is gone already.
bool discardDirectory(const wchar_t* path, bool (*keepGoing)(), bool (*mayGo)(HANDLE directory));

// cacheRun's KEY, until a console handler begins its clean-up.
bool discardKey();
