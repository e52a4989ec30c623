#pragma once
// Best-effort removal of the target directory, shared by the end of the parent's run and the
// console handler.

// When targetDirectoryOwned is set: lets go of the handle that holds the directory
// (releaseTargetDirectory), then up to 20 removeTree calls on targetDirectory, each failed
// call followed by 100 ms of sleep; then given up silently. Returns whether the last call
// reported the directory gone (false also when the directory is not owned).
bool removeTargetDirectoryWithRetries();

// The end of the parent's run, on the main thread, once the child has ended: what the run
// unpacked is deleted by name first (removeUnpackedFiles, while the directory is still held),
// then as removeTargetDirectoryWithRetries, which removes what the application added and
// whatever the first step left, and retries as it does. Same result.
bool removeTargetDirectoryAfterRun();
