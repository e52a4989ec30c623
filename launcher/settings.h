#pragma once
// What this launcher was made with beyond its block (attached_data/launcher_settings.h), read
// once at the start of both roles: its own target directory spec, its cache mode, whether it
// expands wildcards, its console hiding and its start-up image.
#include <cstddef>
#include <cstdint>

#include "attached_data/target_spec.h"
#include "attached_data/window_settings.h"
#include "launcher/block.h"

struct CacheSetting {
  bool enabled;
  unsigned char key[16];                                     // the block's key, from the tool
  wchar_t keyText[33];                                       // the key in 32 lower-case hex digits
  wchar_t name[attached_format::kMaxCacheNameUnits + 1];     // NAME, parts joined by '\'
};

// The values, read from `block`'s settings: a value that the tool would never have written (a
// spec or NAME that its rules refuse, a key of another length, a start-up image whose size and
// frame disagree, an unknown console hiding) ends the run through fatalHeaderError, like any
// other damage to the launcher.
void readLauncherSettings(const AttachedBlock& block);

// The spec of the run's target directory: the launcher's own (--target-dir) or the built-in
// "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}". In cache mode, the spec of BASE when it has one.
const wchar_t* targetDirectorySpec();
// Whether the launcher carries a spec of its own.
bool hasOwnTargetSpec();

// Whether the launcher's arguments are the C run-time's, with wildcards expanded (the default),
// or split again as typed (--no-wildcards).
bool expandsWildcards();

const CacheSetting& cacheSetting();

// --hide-console: None when the launcher was made without it.
attached_format::ConsoleHiding consoleHidingSetting();

// --splash: the image's size and its compressed pixels, inside the launcher's mapped image;
// false when the launcher carries none.
bool splashSetting(attached_format::SplashView* view);

// The spec from which this run's per-run directory was made (its own, or the built-in one when
// the cache does not serve the run), whose last part the reclaim of dead runs recognises; null
// for a run that has no such directory (one that the cache serves).
void setRunDirectorySpec(const wchar_t* spec);
const wchar_t* runDirectorySpec();

// Tests only: back to a launcher without settings.
void forgetLauncherSettings();
