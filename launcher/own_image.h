#pragma once
// The launcher's own executable, held open from the start of the run until the child has been
// created, so that the file the child starts from is the file the parent runs from. The parent
// reads its block's data part through the same handle.
#include <windows.h>

// Opens this executable for reading, sharing reads only: while the handle is held, nobody can
// write to the file, replace it, rename it or delete it. A file that cannot be opened stops the
// run (fatalSystemError).
void holdOwnImage();

// The handle that holdOwnImage holds, open for reading; INVALID_HANDLE_VALUE when none is.
HANDLE heldOwnImage();

// Closes the handle of holdOwnImage; nothing when none is held.
void releaseOwnImage();
