#pragma once
// Cache mode (a launcher made with --cache NAME): the application lives in BASE\NAME\KEY and
// outlives the run, so that later starts load it without unpacking. This header is the whole
// contract of launcher/cache/; the files behind it each own one step.
//
//   BASE  the expansion of the launcher's --target-dir spec, else %LOCALAPPDATA%\tarvex (the
//         variable, or {CACHE_DIR} where it is missing: the shell's library costs memory)
//   NAME  one or more parts, the author's choice
//   KEY   32 hex digits: the key that the tool computed from the block (never hashed here)
//
// The choice (choice.cpp): BASE and each part of NAME are made where missing, opened as
// themselves and held for the whole run (folders.cpp), so that none is swapped for a link
// while the run uses the cache. The index is read once (index_facts.cpp): its file count, the
// bytes its files take, whether a file of it is named like the marker, and a table of its names
// for the check.
//
// Every start (the check, key_check.cpp): KEY must be a plain directory (no reparse point at
// BASE, at any part of NAME or at KEY), where the volume keeps security the user's with the
// fill's DACL (owners.cpp), with the marker (marker.cpp: the key and the file count) and every
// file of the index present at its size and nothing else, which is found by listing its
// directories, not by a call per file. The files' contents are never read: a file rewritten
// at its size passes (reading them would cost a hit about what a fill costs; docs/guide.md
// says exactly what is checked). A KEY that fails is renamed aside and removed
// (discard.cpp), and the run fills again, once. Each instance holds KEY open without delete
// sharing until it ends; nothing is removed at the end of the run. A hit marks KEY used (its
// last-write time, through the hold).
//
// A hit is served by the parent itself: no child is started (launcher/cache_hit.h). A fill, a
// run that the cache cannot serve and a run without the cache start a child as always.
//
// First start (the fill, fill.cpp): the run unpacks into a staging directory of its own beside
// KEY, fill_{PID}_{RANDOM}, made and held as a run's target directory (owner-only DACL, no
// delete sharing), writes the marker last, then renames the directory to KEY through the handle
// that holds it, so nothing can slip in between. A lost race (KEY appeared meanwhile) takes KEY
// when it passes the check and removes its own.
//
// The clean-up of old keys (old_keys.cpp), while the application runs (before its entry in a
// hit, so that an application that ends the process itself cannot skip it): KEY and the most
// recently used other key under NAME stay (the last hit or fill tells, by the key's last-write
// time; a key that an instance holds stays whatever its time); older keys go unless an
// instance holds them, and the staging, discarded and probe directories of runs that are over,
// never through a link, within the reclaim's bounds (launcher/reclaim.h) and by its rules
// (launcher/owner_rule.h): where the volume keeps security only a directory with the owner and
// DACL of this run's kind, and nothing at all where NAME is on a network share.
//
// The run falls back to the built-in fresh directory under TEMP when the cache cannot serve it:
// a BASE or NAME that cannot be made or fails the checks, too little room for the fill, a disk
// that fills up during the fill (another writer took the room, or the files took more of it
// than their bytes: the staging directory is removed and the run unpacks again, from the
// start of the data part), a KEY that fails and cannot be discarded (another instance holds
// it), an elevated run on any volume: where the volume keeps security it never loads from a
// folder that the unelevated user could write, and where it keeps none anyone could have
// rewritten a file at its size, which the check does not see (Wine starts every process
// elevated: the cache serves only what is started with the limited token there).
// Where the volume keeps no security (it does not report FILE_PERSISTENT_ACLS, or a directory
// made with a DACL does not read it back, as under Wine), no owner rule can decide: the cache
// serves every unelevated run.
//
// The application learns the outcome from TARVEX_CACHE: "hit", "filled" or "off: <reason>".
// The child finds its directory from the run values and TOLMAR_ONEFILE_CACHE_RUN ("key": KEY;
// "own": the staging directory, run from as a fresh directory after a publication that failed;
// absent: the built-in spec's fresh directory).
#include <windows.h>

#include "attached_data/header.h"

constexpr wchar_t kCacheMarkerName[] = L"tarvex.cache";
constexpr DWORD kCachePublishAttempts = 20;  // renames retried 100 ms apart against scanners' locks

enum class CacheOutcome {
  None,  // no cache mode
  Hit,   // targetDirectory is KEY, checked and held; nothing to unpack
  Fill,  // targetDirectory is this run's staging directory: unpack, then finishCacheFill
         // (abandonCacheFill where the disk fills up)
  Off,   // the cache cannot serve: the caller fixes the built-in fresh directory
};

// Parent role, cache mode, once the header is valid and before the console handler is
// registered (targetDirectory is still free to set). Sets TARVEX_CACHE for an Off outcome.
CacheOutcome prepareCache(const AttachedDataHeader& header);

// Parent role, after unpackAttachedData has filled the staging directory and the stream is
// closed: writes the marker and publishes the directory as KEY. Afterwards the run is served
// by KEY (this run's, or a racing run's that passed its check), or, when neither can be, from
// the staging directory as a fresh run's directory that is removed at the end. Sets
// TARVEX_CACHE and the child's TOLMAR_ONEFILE_CACHE_RUN.
void finishCacheFill(const AttachedDataHeader& header);

// Parent role, Fill, after unpackAttachedDataUnlessDiskFull found the disk full and the
// stream is closed: removes the staging directory (through the removal that the end of a run
// and the console handler use; what cannot go stays for a later start's reclaim of dead runs'
// staging directories) and leaves targetDirectory empty and no longer the run's, so that a
// console handler from here on removes nothing until the caller has made the built-in fresh
// directory. The cache no longer serves the run: TARVEX_CACHE says "off: the disk is full",
// and the child finds the fresh directory as in a run without the cache.
void abandonCacheFill();

// Parent role, after a Hit: TARVEX_CACHE says "hit", and TOLMAR_ONEFILE_CACHE_RUN is removed
// (the parent runs the application itself; an application that starts its launcher again
// starts a run of its own).
void announceCacheHit();

// Child role, cache mode: targetDirectory as the parent chose it (see above).
void fixCacheChildDirectory();

// Whether the cache serves this run (KEY or the staging directory of this run).
bool cacheServesRun();

// Parent role, while the application runs (or just before its entry in a hit): the clean-up
// of old keys and of what runs left under NAME (see above).
void reclaimOldCacheEntries();

// The cache's paths of this run, for tests: BASE\NAME and BASE\NAME\KEY (empty before
// prepareCache or fixCacheChildDirectory formed them).
const wchar_t* cacheNameDirectory();
const wchar_t* cacheKeyDirectory();

// Renames the directory that `directory` holds (opened with DELETE access) to `newPath`, never
// replacing anything there, without letting go of it: the handle then holds the new name.
// False with the system's error code as the last error.
bool renameHeldDirectory(HANDLE directory, const wchar_t* newPath);

// The calls of the cache beyond base/file_calls.h and launcher/reclaim.h's table, for tests
// (a rename that Windows refuses, a full disk); restoreCacheCalls puts back the real calls.
struct CacheCalls {
  BOOL(WINAPI* setFileInformationByHandle)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  BOOL(WINAPI* getDiskFreeSpaceEx)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
};
CacheCalls& cacheCalls();
void restoreCacheCalls();

// Tests only: forgets this process's cache state (closes its holds).
void forgetCacheState();
