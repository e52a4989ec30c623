#pragma once
// Best-effort removal of the target directory, shared by the end of the parent's run and the
// console handler.

// When targetDirectoryOwned is set: up to 20 removeTree calls on targetDirectory, each failed
// call followed by 100 ms of sleep; then given up silently. Returns whether the last call
// reported the directory gone (false also when the directory is not owned).
bool removeTargetDirectoryWithRetries();
