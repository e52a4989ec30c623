#pragma once
// The launcher's only deleting operation.

// Removes a file, a link (never entered) or a directory with everything below it. True when
// the path was absent or everything attempted succeeded; false when something is left. Never
// retries, prints or ends the process. Safe on several threads at once, on the same tree.
// Paths it would build beyond 4095 characters make that branch false; nothing is written past
// a buffer. The stack use per level is small and fixed, whatever the depth.
bool removeTree(const wchar_t* path);
