#include "environment/remove_tree.h"

#include <windows.h>

#include <cwchar>

#include "base/entry_handles.h"
#include "base/file_calls.h"

namespace {

// Every path that the walk stands for, "<directory>\*" of a listed directory included, fits
// this buffer: the bound keeps the walk's state fixed, though nothing below the top is opened
// by its path any more.
constexpr size_t kTreePathCapacity = 4096;
constexpr size_t kMaxTreePathLength = kTreePathCapacity - 1;

// Each nested directory adds at least two characters ("\" and a name) to the path, and a
// directory is listed only while its pattern fits, so no more listings than this are ever
// open at once.
constexpr size_t kMaxOpenListings = kTreePathCapacity / 2;

// One directory being listed: its handle (which it is listed and finally deleted through),
// what the handle showed, the length of its path in the shared buffer, its listing and whether
// everything below it has gone so far.
struct Level {
  HANDLE directory;
  EntryFacts facts;
  size_t pathLength;
  Listing listing;
  bool removedAll;
};

// The whole state of one walk, on the heap so that the stack use stays small and fixed
// whatever the depth: this runs on the console handler's thread too. One path buffer serves
// every level, since an entry's path is the directory's path plus "\name"; it is read only to
// confirm that a directory about to be entered is one (see base/entry_handles.h on Wine).
// Each depth's listing buffer is allocated when the walk first reaches it.
struct Walk {
  DeletionMode mode;
  bool topBorrowed;  // the top directory's handle is the caller's, who closes it
  wchar_t path[kTreePathCapacity];
  size_t length;
  size_t depth;
  Level levels[kMaxOpenListings];
  unsigned char* buffers[kMaxOpenListings];
};

constexpr ACCESS_MASK kEntryAccess = DELETE | FILE_READ_ATTRIBUTES;

ACCESS_MASK entryAccess(const DeletionMode& mode, bool listable) {
  return kEntryAccess | (mode.readOnlyGoes ? FILE_WRITE_ATTRIBUTES : 0) | (listable ? FILE_LIST_DIRECTORY : 0);
}

bool isDotOrDotDot(const wchar_t* name, size_t length) {
  return name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'));
}

// The path's own attributes show a real directory: read after its handle was opened, so that a
// link that the handle followed (Wine) shows here.
bool pathShowsRealDirectory(const wchar_t* path) {
  const DWORD attributes = fileCalls.getFileAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && isRealDirectory(attributes);
}

// Makes the open directory `handle` the top level, its path being the buffer's. False, with
// the handle left to the caller, when its pattern would not fit or no buffer can be had.
bool enter(Walk& walk, HANDLE handle, const EntryFacts& facts) {
  if (walk.depth == kMaxOpenListings || walk.length + 2 > kMaxTreePathLength) return false;
  unsigned char*& buffer = walk.buffers[walk.depth];
  if (buffer == nullptr) buffer = static_cast<unsigned char*>(fileCalls.allocate(kListingBytes));
  if (buffer == nullptr) return false;
  Level& level = walk.levels[walk.depth++];
  level.directory = handle;
  level.facts = facts;
  level.pathLength = walk.length;
  level.removedAll = true;
  beginListing(&level.listing, buffer);
  return true;
}

// An entry opened as itself. A link (as its own handle shows it) and a file are deleted through
// the handle; a real directory is entered (`entered`), its result arriving when its listing
// closes. Anything that is not what the listing and the path showed is left for a later
// attempt: false. The handle is closed here unless the directory was entered.
bool removeOpened(Walk& walk, HANDLE handle, DWORD listedAttributes, bool listable, bool& entered) {
  EntryFacts facts;
  bool removed = false;
  if (!readEntryFacts(handle, &facts)) {
    removed = false;
  } else if (isLink(facts.attributes)) {
    removed = deleteThroughHandle(handle, facts, &walk.mode);  // the link itself, never what it points to
  } else if (isLink(listedAttributes)) {
    removed = false;  // the handle reached what a link points to: never touched through it
  } else if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // Listed as something else, or no longer a real directory by its path: it changed since.
    if (listable && pathShowsRealDirectory(walk.path) && enter(walk, handle, facts)) {
      entered = true;
      return true;
    }
    removed = false;
  } else {
    removed = deleteThroughHandle(handle, facts, &walk.mode);
  }
  fileCalls.closeHandle(handle);
  return removed;
}

// Closes the top listing: its directory is deleted through its handle (attempted also when an
// entry stayed: it then fails, the directory not being empty; never when its listing failed,
// which leaves it untouched) and the result passed up.
void leaveTop(Walk& walk) {
  Level& top = walk.levels[walk.depth - 1];
  const bool removed =
      !top.listing.failed && deleteThroughHandle(top.directory, top.facts, &walk.mode) && top.removedAll;
  if (walk.depth > 1 || !walk.topBorrowed) fileCalls.closeHandle(top.directory);
  --walk.depth;
  if (walk.depth > 0) {
    Level& parent = walk.levels[walk.depth - 1];
    parent.removedAll = parent.removedAll && removed;
    walk.length = parent.pathLength;
    walk.path[walk.length] = L'\0';
  } else {
    top.removedAll = removed;  // the result of the whole walk
  }
}

// Handles the top listing's next entry, or closes the listing and removes its directory.
void step(Walk& walk) {
  Level& top = walk.levels[walk.depth - 1];
  ListedEntry entry;
  if (!nextListedEntry(top.directory, &top.listing, &entry)) {
    leaveTop(walk);
    return;
  }
  if (isDotOrDotDot(entry.name, entry.length)) return;
  if (top.pathLength + 1 + entry.length > kMaxTreePathLength) {
    top.removedAll = false;  // its path does not fit: this branch stays
    return;
  }
  walk.path[top.pathLength] = L'\\';
  wmemcpy(walk.path + top.pathLength + 1, entry.name, entry.length);
  walk.length = top.pathLength + 1 + entry.length;
  walk.path[walk.length] = L'\0';

  // A directory is opened for listing only when it could be listed: a pattern that would not
  // fit leaves it, and everything in it, untouched.
  const bool listable = isRealDirectory(entry.attributes);
  bool removed = false;
  bool entered = false;
  FileDeletion deletion = FileDeletion::Refused;
  // What the listing shows as no directory (a file, or a link in a file's place) goes in one
  // open and its close, unasked; only what that open refuses is opened again and looked at.
  if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    deletion = deleteFileRelative(top.directory, entry.name, entry.length, &walk.mode);
  if (deletion != FileDeletion::Refused) {
    removed = true;  // deleted, or removed by someone else since the listing
  } else if (listable && walk.length + 2 > kMaxTreePathLength) {
    removed = false;
  } else {
    HANDLE handle = nullptr;
    const OpenOutcome opened = openRelative(top.directory, entry.name, entry.length,
                                            entryAccess(walk.mode, listable),
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, &handle);
    if (opened == OpenOutcome::Gone) removed = true;  // removed by someone else since the listing
    else if (opened == OpenOutcome::Opened) removed = removeOpened(walk, handle, entry.attributes, listable, entered);
  }
  if (entered) return;  // its result arrives when its own listing closes
  top.removedAll = top.removedAll && removed;
  walk.length = top.pathLength;
  walk.path[walk.length] = L'\0';
}

// Stops a walk half way: every open directory is closed, nothing more is removed.
void abandon(Walk& walk) {
  for (; walk.depth > 0; --walk.depth)
    if (walk.depth > 1 || !walk.topBorrowed) fileCalls.closeHandle(walk.levels[walk.depth - 1].directory);
}

Walk* newWalk(const wchar_t* path, size_t length, bool readOnlyGoes) {
  Walk* walk = static_cast<Walk*>(fileCalls.allocate(sizeof(Walk)));
  if (walk == nullptr) return nullptr;
  walk->mode = DeletionMode{readOnlyGoes, false};
  walk->topBorrowed = false;
  wmemcpy(walk->path, path, length + 1);
  walk->length = length;
  walk->depth = 0;
  for (unsigned char*& buffer : walk->buffers) buffer = nullptr;
  return walk;
}

void releaseWalk(Walk* walk) {
  for (unsigned char* buffer : walk->buffers)
    if (buffer != nullptr) fileCalls.release(buffer);
  fileCalls.release(walk);
}

// Runs the walk from its top level until it ends or `keepGoing` says stop. The result of the
// whole walk: everything went, the top directory included.
bool runWalk(Walk& walk, bool (*keepGoing)()) {
  bool stopped = false;
  while (walk.depth > 0 && !stopped) {
    stopped = keepGoing != nullptr && !keepGoing();
    if (stopped) abandon(walk);
    else step(walk);
  }
  return !stopped && walk.levels[0].removedAll;
}

bool removeWalking(const wchar_t* path, bool readOnlyGoes, bool (*keepGoing)()) {
  const size_t length = wcsnlen(path, kTreePathCapacity);
  if (length > kMaxTreePathLength) return false;

  // The path's own attributes first, as a listing would show them: only a path that is not
  // there counts as gone; any other failure (access denied, a name the system cannot take)
  // leaves it standing as far as anyone knows.
  const DWORD listed = fileCalls.getFileAttributes(path);
  if (listed == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  const bool listable = isRealDirectory(listed) && length + 2 <= kMaxTreePathLength;
  if (isRealDirectory(listed) && !listable) return false;  // its pattern would not fit

  DeletionMode mode{readOnlyGoes, false};
  HANDLE handle = nullptr;
  const OpenOutcome opened = openPathItself(path, entryAccess(mode, listable),
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &handle);
  if (opened == OpenOutcome::Gone) return true;
  if (opened != OpenOutcome::Opened) return false;

  Walk* walk = newWalk(path, length, readOnlyGoes);
  if (walk == nullptr) {
    fileCalls.closeHandle(handle);
    return false;
  }
  bool entered = false;
  bool removed = removeOpened(*walk, handle, listed, listable, entered);
  // Entered, the walk owns the handle; it closes it with the top level.
  if (entered) removed = runWalk(*walk, keepGoing);
  releaseWalk(walk);
  return removed;
}

}  // namespace

bool removeTree(const wchar_t* path) { return removeWalking(path, false, nullptr); }

bool removeAbandonedTree(const wchar_t* path, bool (*keepGoing)()) { return removeWalking(path, true, keepGoing); }

bool removeAbandonedTreeAt(HANDLE directory, const wchar_t* path, bool (*keepGoing)()) {
  const size_t length = wcsnlen(path, kTreePathCapacity);
  EntryFacts facts;
  if (length > kMaxTreePathLength || !readEntryFacts(directory, &facts) || !isRealDirectory(facts.attributes))
    return false;
  Walk* walk = newWalk(path, length, true);
  if (walk == nullptr) return false;
  walk->topBorrowed = true;
  const bool removed = enter(*walk, directory, facts) && runWalk(*walk, keepGoing);
  releaseWalk(walk);
  return removed;
}
