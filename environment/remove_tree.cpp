#include "environment/remove_tree.h"

#include <windows.h>

#include <cwchar>

#include "base/file_calls.h"

namespace {

// Every path built here, the search pattern "<directory>\*" included, fits this buffer.
constexpr size_t kTreePathCapacity = 4096;
constexpr size_t kMaxTreePathLength = kTreePathCapacity - 1;

// Each nested directory adds at least two characters ("\" and a name) to the path, and a
// directory is listed only while its pattern fits, so no more listings than this are ever
// open at once.
constexpr size_t kMaxOpenListings = kTreePathCapacity / 2;

// One directory being listed: its open listing, the length of its path in the shared buffer
// and whether everything below it has gone so far.
struct Listing {
  HANDLE find;
  size_t pathLength;
  bool removedAll;
};

// The whole state of one walk, on the heap so that the stack use stays small and fixed
// whatever the depth: this runs on the console handler's thread too. One path buffer serves
// every level, since an entry's path is the directory's path plus "\name".
struct Walk {
  // What a dead run left behind is made writable before it goes; the run's own files never are.
  bool clearReadOnly;
  wchar_t path[kTreePathCapacity];
  size_t length;
  WIN32_FIND_DATAW entry;  // the entry just listed; consumed before the next one is asked for
  bool firstEntryWaiting;  // the top listing's first entry sits in `entry`, not yet handled
  size_t depth;
  Listing listings[kMaxOpenListings];
};

// The kind of each path comes from its own attributes, read just before it is removed.
bool isRealDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// A path that is no real directory: absent ("file not found" or "path not found" when its
// attributes were read, `error`), which counts as removed; a link, removed as such and never
// entered, so that what it points to is left alone; or a file. Attributes that could not be
// read for any other reason (access denied, a name too long for the system) leave the path
// standing as far as anyone knows: false, so that the caller tries again.
// A read-only file or directory, never a link: SetFileAttributesW would act on what a link
// points to.
void makeWritable(const wchar_t* path, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return;
  const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // A failure shows in the deletion that follows.
  fileCalls.setFileAttributes(path, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL);
}

bool removeFileOrLink(const wchar_t* path, DWORD attributes, DWORD error, bool clearReadOnly) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  if (clearReadOnly) makeWritable(path, attributes);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fileCalls.removeDirectory(path) != 0;
  return fileCalls.deleteFile(path) != 0;
}

bool isDotOrDotDot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// The path in the buffer is a real directory: opens its listing and makes it the top level.
// False, with nothing touched, when its pattern does not fit or it cannot be listed.
bool openListing(Walk& walk) {
  if (walk.depth == kMaxOpenListings || walk.length + 2 > kMaxTreePathLength) return false;
  walk.path[walk.length] = L'\\';
  walk.path[walk.length + 1] = L'*';
  walk.path[walk.length + 2] = L'\0';
  const HANDLE find = fileCalls.findFirstFile(walk.path, &walk.entry);
  walk.path[walk.length] = L'\0';
  if (find == INVALID_HANDLE_VALUE) return false;
  walk.listings[walk.depth++] = Listing{find, walk.length, true};
  walk.firstEntryWaiting = true;
  return true;
}

// Removes the path in the buffer when it is a file or a link (a link is never entered, so
// what it points to is left alone). A real directory is opened for listing instead, and its
// result arrives when its listing closes. Returns false for what failed at once.
bool removeOrEnter(Walk& walk, bool& entered) {
  entered = false;
  const DWORD attributes = fileCalls.getFileAttributes(walk.path);
  const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
  if (!isRealDirectory(attributes)) return removeFileOrLink(walk.path, attributes, error, walk.clearReadOnly);
  if (walk.clearReadOnly) makeWritable(walk.path, attributes);
  if (!openListing(walk)) return false;
  entered = true;
  return true;
}

// Handles the top listing's next entry, or closes the listing and removes its directory.
void step(Walk& walk) {
  Listing& top = walk.listings[walk.depth - 1];
  bool haveEntry;
  if (walk.firstEntryWaiting) {
    walk.firstEntryWaiting = false;
    haveEntry = true;
  } else {
    haveEntry = fileCalls.findNextFile(top.find, &walk.entry) != 0;
  }

  if (!haveEntry) {
    fileCalls.findClose(top.find);
    walk.length = top.pathLength;
    walk.path[walk.length] = L'\0';
    // Attempted even when an entry stayed: it then fails, the directory not being empty.
    const bool removed = fileCalls.removeDirectory(walk.path) != 0 && top.removedAll;
    --walk.depth;
    if (walk.depth > 0) {
      Listing& parent = walk.listings[walk.depth - 1];
      parent.removedAll = parent.removedAll && removed;
      walk.length = parent.pathLength;
      walk.path[walk.length] = L'\0';
    } else {
      top.removedAll = removed;  // the result of the whole walk
    }
    return;
  }

  if (isDotOrDotDot(walk.entry.cFileName)) return;
  const size_t nameLength = wcsnlen(walk.entry.cFileName, MAX_PATH);
  if (top.pathLength + 1 + nameLength > kMaxTreePathLength) {
    top.removedAll = false;  // its path does not fit: this branch stays
    return;
  }
  walk.path[top.pathLength] = L'\\';
  wmemcpy(walk.path + top.pathLength + 1, walk.entry.cFileName, nameLength);
  walk.length = top.pathLength + 1 + nameLength;
  walk.path[walk.length] = L'\0';

  bool entered = false;
  const bool removed = removeOrEnter(walk, entered);
  if (entered) return;  // its result arrives when its own listing closes
  top.removedAll = top.removedAll && removed;
  walk.length = top.pathLength;
  walk.path[walk.length] = L'\0';
}

// Stops a walk half way: every open listing is closed, nothing more is removed.
void abandon(Walk& walk) {
  while (walk.depth > 0) fileCalls.findClose(walk.listings[--walk.depth].find);
}

bool removeWalking(const wchar_t* path, bool clearReadOnly, bool (*keepGoing)()) {
  const size_t length = wcsnlen(path, kTreePathCapacity);
  if (length > kMaxTreePathLength) return false;

  const DWORD attributes = fileCalls.getFileAttributes(path);
  const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
  if (!isRealDirectory(attributes)) return removeFileOrLink(path, attributes, error, clearReadOnly);

  Walk* walk = static_cast<Walk*>(fileCalls.allocate(sizeof(Walk)));
  if (walk == nullptr) return false;
  walk->clearReadOnly = clearReadOnly;
  wmemcpy(walk->path, path, length + 1);
  walk->length = length;
  walk->depth = 0;
  walk->firstEntryWaiting = false;

  bool removed = false;
  if (clearReadOnly) makeWritable(path, attributes);
  if (openListing(*walk)) {
    bool stopped = false;
    while (walk->depth > 0 && !stopped) {
      stopped = keepGoing != nullptr && !keepGoing();
      if (stopped) abandon(*walk);
      else step(*walk);
    }
    removed = !stopped && walk->listings[0].removedAll;
  }
  fileCalls.release(walk);
  return removed;
}

}  // namespace

bool removeTree(const wchar_t* path) { return removeWalking(path, false, nullptr); }

bool removeAbandonedTree(const wchar_t* path, bool (*keepGoing)()) { return removeWalking(path, true, keepGoing); }
