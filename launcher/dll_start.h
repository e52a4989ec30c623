#pragma once
// Loading the application DLL and calling its entry point (ordinal 1): the child's one job, and
// the parent's own in a cache hit (launcher/cache_hit.h).

// The entry point's signature: argument count, argument vector, the DLL's full path.
using ApplicationEntryPoint = int (*)(int, wchar_t**, const wchar_t*);

enum class ApplicationHost {
  Child,     // the child of a run: an elevated child checks its directory first
             // (launcher/elevated_child.h); the late console hiding may share the console with
             // the parent launcher
  CacheHit,  // the parent itself, on KEY that it checked and holds: the console must hold this
             // process alone
};

// Returns the entry point's result; ends the run when the DLL cannot be loaded or has no
// export at ordinal 1.
int startApplicationDll(ApplicationHost host);
