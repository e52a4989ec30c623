#pragma once
// The launcher's only deleting operation.
#include <windows.h>

// Removes a file, a link (never entered) or a directory with everything below it. True when
// the path was absent ("file not found" or "path not found") or everything attempted
// succeeded; false when something is left, also when the attributes of a path could not be
// read for another reason (access denied, a name the system cannot take). Never retries,
// prints or ends the process. Safe on several threads at once, on the same tree.
//
// Only the given path is opened by its path, as itself; everything below is opened relative
// to its parent's open handle, never through a reparse point, and deleted through its own
// handle (base/entry_handles.h): a junction put in a directory's place after it was looked at
// is removed as a link, and what it points to is never entered. What the listing shows as no
// directory goes in one open and its close (deleteFileRelative), its handle never asked; only
// what that open refuses (read-only, held without delete sharing, a directory now in its
// place) is opened again and looked at, as every directory is. The paths that the walk stands
// for stay within 4095 characters, as the given path must: a deeper branch is left, false, and
// nothing in it is touched. The stack use per level is small and fixed, whatever the depth.
bool removeTree(const wchar_t* path);

// removeTree for what a run that is over left behind, which nobody will ever use again: the
// same walk, except that a read-only entry goes too (see DeletionMode: a file with another
// hard link elsewhere keeps its attribute, and then stays where the system cannot delete it
// otherwise), and that the walk gives up, leaving the rest for later and returning false, as
// soon as `keepGoing` returns false (asked before each entry).
bool removeAbandonedTree(const wchar_t* path, bool (*keepGoing)());

// The same for a directory that the caller has opened already, as itself, with DELETE,
// FILE_LIST_DIRECTORY, FILE_READ_ATTRIBUTES and FILE_WRITE_ATTRIBUTES access and synchronous
// (the reclaim's, held without sharing while it decides and removes); `path` is its path. The
// directory goes through `directory`, which the caller closes; false when it is no real
// directory.
bool removeAbandonedTreeAt(HANDLE directory, const wchar_t* path, bool (*keepGoing)());
