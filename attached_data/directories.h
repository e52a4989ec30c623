#pragma once
// Directory creation below the target directory, with the list of directories known to exist
// (createdDirectories) so that each is asked of the system at most once.
#include <windows.h>

#include <cstddef>
#include <cstdint>

// Directories known to exist: owned heap copies, in the order they were recorded, and a hash
// table over them, so that finding one costs the same with 10 directories or 10,000. No cap:
// every directory that unpacking makes or finds is recorded once, and asked of the system only
// that once. Plain heap memory (malloc), never shrunk; freed only by forgetCreatedDirectories.
//
// A directory is recorded after its parent whenever both are made by unpacking (the walk up
// stops at the nearest known ancestor and comes down again), so the list read backwards gives
// children before their parents: the order in which they can be removed.
struct CreatedDirectories {
  wchar_t** entries;   // `count` paths, in recording order
  size_t count;
  size_t capacity;     // of `entries`
  uint32_t* slots;     // open addressing: 0 is free, otherwise an index into entries plus 1
  size_t slotCount;    // a power of two, at least twice `count`, or 0 before the first entry
  // A directory that could not be recorded for want of memory: the list no longer names every
  // directory made, and whoever relies on that (removeUnpackedFiles) must not.
  bool incomplete;
};
extern CreatedDirectories createdDirectories;

// True when `path` is recorded (exact comparison of its UTF-16 units).
bool isDirectoryRecorded(const wchar_t* path);

// Frees every entry and the table; the list is empty again and complete (tests, between runs).
void forgetCreatedDirectories();

// False only when CreateDirectoryW fails with an error other than ERROR_ALREADY_EXISTS; that
// error is then the last error.
bool ensureDirectory(const wchar_t* path);

// Creates what is missing of the directory that contains `path` (at most 4095 units). False
// when a level could not be made, with the error of the first creation that failed as the
// last error; most callers leave that to the next step, where the missing directory shows.
bool ensureParentDirectories(const wchar_t* path);

// Creates targetDirectory itself with the security of buildTargetSecurity (what is created
// below it inherits that), before the first file is unpacked. In one pass of the clean-up gate
// with the creation, it sets targetDirectoryOwned and opens the directory without delete
// sharing (see releaseTargetDirectory), so that a console handler either finds nothing made
// or finds the directory owned and held. A directory that already exists, or that cannot be
// made or held, stops the run with a fatal message: another account could have made it first
// and planted files in it. Folders above it are never created: a missing one stops the run too.
void createTargetDirectory();

// createTargetDirectory, except that a creation that fails for want of room (isDiskFullError)
// returns false, with nothing made and nothing owned, instead of ending the run.
bool createTargetDirectoryUnlessDiskFull();

// The child's hold of the parent's target directory, taken as the child starts, before it
// loads anything from there, and kept until the child ends: the same access and sharing as
// the parent's. It is what keeps a run's directory from being taken for a dead run's (the
// reclaim opens a directory for deletion without sharing, which any hold refuses) while the
// child lives on after its parent was killed. Best effort: a directory that cannot be held is
// no reason to stop the run (loading from it reports what is wrong), and the parent's hold and
// the process rule of the reclaim still stand for it while the parent lives.
void holdTargetDirectoryInChild();

// The target directory is held open from its creation, sharing reading and writing but not
// deletion: nobody can rename it away, delete it or put another directory in its place while
// the run uses it, whatever rights they hold on the folder above. Whichever clean-up removes
// it (the end of the run, a given-up launch, a console handler) calls this just before: it
// closes the handle, once, whichever thread comes first. Nothing when none is held. A reclaim
// in another run takes a directory that any process holds for a live run's, and leaves it.
void releaseTargetDirectory();

// Before createTargetDirectory: whether the hold is opened with DELETE access too, so that the
// directory can be renamed through it (launcher/cache/cache.h) without being let go. Off at start.
void holdTargetDirectoryForRename(bool forRename);

// Takes the hold away from the clean-ups: the caller owns the handle (null when none is held).
// Main thread, inside the clean-up gate, once the directory is no longer the run's to remove.
HANDLE takeTargetDirectoryHold();
// The hold without taking it (null when none); main thread, inside the clean-up gate.
HANDLE peekTargetDirectoryHold();
