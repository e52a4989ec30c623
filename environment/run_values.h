#pragma once
// The form of the run values that a child reads back from the environment it inherited.

// Child role, before the spec is expanded: every run value that is present must have the form
// in which a parent makes it: TOLMAR_ONEFILE_START decimal digits (at most 20),
// TOLMAR_ONEFILE_TIME_US six decimal digits, TOLMAR_ONEFILE_RANDOM eleven characters of the
// base64url alphabet. None of these forms can put a path separator or ".." into the target
// directory's path. Any other value stops the run (fatalLimitError): the environment of an
// elevated start can come from the user's registry, which the user's unelevated programs may
// write, and the value would otherwise choose the directory from which the child loads DLLs.
// An absent value is made afresh by the expansion, as before.
void checkInheritedRunValues();
