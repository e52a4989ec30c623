#pragma once
// The end of a run's first step of removal: what the parent unpacked is deleted by name, from
// its index and the list of directories it made, instead of being found by listing the tree.

// Deletes, one attempt each, every file of the index that the parent's walk completed
// (unpackedIndex) below targetDirectory, in the index's order, and each directory below
// targetDirectory that holds them once everything below it has gone: children before their
// parents. Nothing is reported and nothing is retried: what stays (a file the application added,
// one held open, a directory not empty) is for removeTree, which the caller runs next over the
// whole target directory, with its retries.
//
// Nothing is deleted through a path. The target directory is opened once, as itself; each
// directory below it is opened relative to its parent's handle, never through a reparse point,
// checked to be a real directory by its handle and its path, kept open while its files go and
// deleted through that handle when the walk lets go of it; each file goes in one open relative
// to its directory and its close (deleteFileRelative in base/entry_handles.h: the index says it
// is a file, so its handle is never asked). A directory that is no longer a real directory (a
// junction or another reparse point put in its place, a file, gone) is left to removeTree
// together with everything below it, which this step then never names; a link in a file's
// place is deleted as itself (under Wine, a Unix link is followed: see base/entry_handles.h).
// An index or a list of directories that cannot be trusted to be whole (no walk completed, a
// directory left unrecorded for want of memory): nothing is deleted here at all.
//
// Main thread, after the child has ended; a console handler's clean-up never calls it.
void removeUnpackedFiles();
