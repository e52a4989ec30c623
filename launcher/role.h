#pragma once
// Which role this instance plays.
#include <windows.h>

// True (child role) when TOLMAR_ONEFILE_PARENT names the process that created this one, and
// that process is a live instance of this executable (its image path, normalised, equals this
// executable's), started before this one, whose token has this process's integrity level and
// elevation. False (parent role) in every other case - a marker that names any other process
// above all, such as the launcher of a run whose application started this executable again -
// except one: when the marker names the creator and that process cannot be opened, or its
// image path or token cannot be read, or the creator cannot be found at all, the run stops
// with a fatal message. A child takes its parent's module path, as that process's loader holds
// it, for its own program tokens (setProgramPath, environment/spec.h): both roles then expand
// {PROGRAM}, {PROGRAM_BASE} and {PROGRAM_DIR} from one text.
bool checkParentMarker();

// Parent role: removes the inherited run values and sets TOLMAR_ONEFILE_PARENT to this
// process's id, in both environment layers.
void resetRunValuesAndPublishMarker();

// Parent role, a cache hit that runs the application itself: removes TOLMAR_ONEFILE_PARENT and
// the run values, in both environment layers.
void withdrawRunValuesAndMarker();

// The process id that the parent marker named when checkParentMarker last answered true (this
// instance is that process's child); 0 when it never did.
DWORD parentProcessId();
