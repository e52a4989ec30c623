#pragma once
// The job object that ties the child's life to the parent's.
#include <windows.h>

// Puts `child`, started suspended and not yet run, into a new job that ends it when the job's
// last handle closes: when this process ends, however it ends (a crash, "End task", a kill),
// the system ends the child with it. Processes that the child starts are not in the job
// (silent breakaway) and live on exactly as they would without the launcher.
//
// Returns the job's handle, which the caller keeps until the child has ended and then closes;
// null, silently, when no job can be made or the child cannot join it (an outer job that
// forbids it, say): the run then goes on without one.
HANDLE enterChildJob(HANDLE child);
