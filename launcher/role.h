#pragma once
// Which role this instance plays.
#include <windows.h>

// True (child role) when TOLMAR_ONEFILE_PARENT names a live process whose image path,
// normalised, equals this executable's and whose token has this process's integrity level and
// elevation; false (parent role) in every other case, except one: when the marker names the
// process that created this one and that process cannot be opened, or its image path or token
// cannot be read, the run stops with a fatal message.
bool checkParentMarker();

// Parent role: removes the inherited run values and sets TOLMAR_ONEFILE_PARENT to this
// process's id, in both environment layers.
void resetRunValuesAndPublishMarker();

// The process id that the parent marker named when checkParentMarker last answered true (this
// instance is that process's child); 0 when it never did.
DWORD parentProcessId();
