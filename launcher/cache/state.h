#pragma once
// What the cache knows of this run, shared by the files of launcher/cache/: its paths, its
// holds and what serves the run; and the small steps that each of them takes (a part appended
// to a path, a folder held as itself, the variables that tell the outcome).
#include <windows.h>

#include <cstddef>

#include "base/capacities.h"
#include "launcher/cache/cache.h"
#include "launcher/cache/index_facts.h"

constexpr size_t kMaxNameLevels = 64;
// The staging directory of a fill, beside KEY.
constexpr wchar_t kStagingSpec[] = L"fill_{PID}_{RANDOM}";

struct CacheRunState {
  wchar_t nameDirectory[kPathCapacity];  // BASE\NAME
  wchar_t keyDirectory[kPathCapacity];   // BASE\NAME\KEY
  // BASE and every part of NAME, held so that none is swapped for a link while the run uses the
  // cache; KEY once the run is served by it. Never closed before the end of the run.
  HANDLE levelHolds[kMaxNameLevels + 1];
  size_t levelHoldCount;
  HANDLE keyHold;
  CacheOutcome served;
  bool ownCopy;  // run from the staging directory after a publication that failed
  IndexFacts index;  // read once, by prepareCache
};
extern CacheRunState cacheRun;

// `path` + "\" + `part`, in place (capacity kPathCapacity); false when it does not fit.
bool appendPath(wchar_t* path, const wchar_t* part);

// A directory opened as itself, never through a link, sharing reading and writing but not
// deletion: held, nobody renames or deletes it until the handle is closed.
HANDLE openHeld(const wchar_t* path, DWORD extraAccess);

// The attributes alone (FileBasicInfo): the fuller query also asks for the volume's serial,
// which Wine answers from another process, a millisecond a call.
bool isPlainDirectory(HANDLE handle);

bool isDotEntry(const wchar_t* name);

// TARVEX_CACHE ("hit", "filled", "off: " + reason) and TOLMAR_ONEFILE_CACHE_RUN (null
// removes it), in both environment layers.
void setCacheVariable(const char* text);
void setCacheOff(const char* reason);
void setChildDirectoryVariable(const wchar_t* value);

// targetDirectory, changed inside the clean-up gate while this run owns no directory there, so
// that a console handler reads either the old path or the new one, never half of each.
void retarget(const wchar_t* path, bool owned);

// Whether no console handler has begun its clean-up: the bound of removals outside the reclaim.
bool untilConsoleCleanup();
