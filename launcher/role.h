#pragma once
// Which role this instance plays.

// True (child role) when TOLMAR_ONEFILE_PARENT names a live process whose image path,
// normalised, equals this executable's; false (parent role) in every other case.
bool checkParentMarker();

// Parent role: removes the inherited run values and sets TOLMAR_ONEFILE_PARENT to this
// process's id, in both environment layers.
void resetRunValuesAndPublishMarker();
