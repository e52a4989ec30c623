#pragma once
// The launcher's only deleting operation.

// Removes a file, a link (never entered) or a directory with everything below it. True when
// the path was absent ("file not found" or "path not found") or everything attempted
// succeeded; false when something is left, also when the attributes of a path could not be
// read for another reason (access denied, a name the system cannot take). Never retries,
// prints or ends the process. Safe on several threads at once, on the same tree. Paths it
// would build beyond 4095 characters make that branch false; nothing is written past a
// buffer. The stack use per level is small and fixed, whatever the depth. Given a path in
// the "\\?\" form, it builds every path below in that form, which the system takes beyond
// 260 characters whether or not long paths are enabled.
bool removeTree(const wchar_t* path);

// removeTree for what a run that is over left behind, which nobody will ever use again: the
// same walk, never through a link, except that a read-only file or directory (never a link) is
// made writable before it is deleted, and that the walk gives up, leaving the rest for later
// and returning false, as soon as `keepGoing` returns false (asked before each entry).
bool removeAbandonedTree(const wchar_t* path, bool (*keepGoing)());
