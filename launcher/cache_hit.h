#pragma once
// A cache hit served by the parent itself. KEY passed its check and is held; nothing was
// unpacked and nothing is removed at the end, so no second process is needed: the parent
// becomes the application's process, as if the application had been started directly.
//
// Before the entry, as a child would have it: TARVEX_CACHE=hit, TOLMAR_ONEFILE_DIRECTORY and
// TOLMAR_ORIGINAL_ARGV0; the DLL directory (KEY); the late console hiding (the console must
// hold this process alone); the start-up image left to the application's message loop
// (launcher/splash_window.h). Unlike a child: the parent marker and the run values are removed
// from the environment, so that a launcher the application starts is a parent of a run of its
// own; no console handler of the launcher's is registered, so console events reach the
// application as in a process of its own; and the clean-up of old keys runs before the entry,
// within its bounds, so that an application that ends the process itself (exit()) cannot skip
// it.
//
// A fill, a run that the cache cannot serve and a run without the cache start a child as
// always (launcher/child.h).

// After prepareCache's Hit and the first entry's walk (applicationDllPath): returns the
// entry's result, the run's exit code.
int runCacheHit();
