#pragma once
// The index walk: every file of the index below targetDirectory (parent role), or only the
// first entry's target path (child role).
#include <cstdint>

#include "attached_data/format.h"
#include "attached_data/header.h"
#include "base/run_state.h"

// Reads the entry at offset `cursor` of `index`, whose entries end at offset `end`; any
// malformed entry, a name that checkEntryName (attached_data/entry_name.h) refuses included,
// ends the run through fatalHeaderError. The entry's `next` is the offset right after it.
attached_format::IndexEntryView readIndexEntry(const unsigned char* index, uint64_t cursor,
                                               uint64_t end);

// targetDirectory, '\', name (UTF-16LE units, joined as they stand) -> `path`, a buffer of
// kPathCapacity units. False, with `path` untouched, when the result would be over 4095 units.
bool joinTargetPath(const unsigned char* name, uint64_t nameUnits, wchar_t* path);

// joinTargetPath into the process-wide target path buffer; a result over 4095 units ends the
// run through fatalHeaderError.
void buildTargetPath(const unsigned char* name, uint64_t nameUnits);
extern wchar_t targetPath[kPathCapacity];

// The first entry's target path: the application DLL. Empty until the walk reaches that entry;
// the child's DLL start reads it.
extern wchar_t applicationDllPath[kPathCapacity];

// The index of the parent's walk once it has completed (every file written, the index used up
// exactly, the last frame verified); null before. It lies in the launcher's image, which stays
// mapped until the process ends: removeUnpackedFiles reads it again at the end of the run.
struct UnpackedIndex {
  const unsigned char* bytes;
  uint64_t size;
};
extern UnpackedIndex unpackedIndex;

// Called by the parent's walk, when set, after every chunk it writes and after every file: the
// start-up image (launcher/splash_window.h) pumps its window's messages there, so that a long
// unpacking never leaves it unanswered. Null in a launcher without one.
extern void (*unpackProgressHook)();

// Walks the index that `header` located. Parent: first reads the whole index and stops the run
// on any fault in it (a malformed entry, a refused name, a second name, a target path over
// 4095 units, an index not used up exactly by its last entry) before anything is created; then
// writes every file, decodes the frame that
// holds the last file's bytes to its end (its checksum verified), then checks that the index
// is used up exactly. Child: returns right after the first entry's target path has been
// copied into applicationDllPath. Index size 0: returns at once, applicationDllPath empty.
void unpackAttachedData(const AttachedDataHeader& header, Role role);

// The parent's walk as above, for a directory that the run may give up for another: a full
// disk (isDiskFullError from making targetDirectory, a directory below it or a file, or from a
// write, and a write that takes nothing) ends the walk with false instead of ending the run.
// The file in progress is closed; what was made stays, owned and held, for the caller to
// remove; applicationDllPath is empty again, for a walk into another directory, and the stream
// stands somewhere inside the data part. Every other fault ends the run as above.
bool unpackAttachedDataUnlessDiskFull(const AttachedDataHeader& header);
