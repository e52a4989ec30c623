/*
 * Decides whether the cached KEY can be used as it stands. checkKey opens and holds the directory
 * first, so that what it judges stays in place, then goes from the cheap tests to the full listing
 * and the marker's content. The listing walks the tree with an explicit stack and ticks off each
 * file in the index's table, whose seen bits are cleared beforehand. On success the handle moves
 * to cacheRun and the key's time is renewed; otherwise the handle is closed.
 */
#include "launcher/cache/key_check.h"

#include <cwchar>

#include "base/file_calls.h"
#include "base/long_path.h"
#include "launcher/cache/marker.h"
#include "launcher/cache/owners.h"
#include "launcher/cache/state.h"

namespace {

// Bounds the stack of open listings, KEY's own included; a deeper tree fails the check.
constexpr size_t kMaxListingDepth = 128;

// Lists KEY's tree (through paths below the held KEY, one listing per directory) and finds in
// it exactly the index's files at their sizes, and the marker; nothing else but directories,
// and no reparse point anywhere. `*markerSize` receives the marker's size.
bool listingMatches(const AttachedDataHeader& header, IndexFacts& facts, uint64_t* markerSize, bool* markerFound) {
  struct Level {
    HANDLE find;
    size_t pathEnd;  // length of `relative` at this level
  };
  Level* stack = static_cast<Level*>(fileCalls.allocate(kMaxListingDepth * sizeof(Level)));
  wchar_t* relative = static_cast<wchar_t*>(fileCalls.allocate(kPathCapacity * sizeof(wchar_t)));
  wchar_t* pattern = static_cast<wchar_t*>(fileCalls.allocate(kPathCapacity * sizeof(wchar_t)));
  WIN32_FIND_DATAW* entry = static_cast<WIN32_FIND_DATAW*>(fileCalls.allocate(sizeof(WIN32_FIND_DATAW)));
  // One missing buffer skips the walk, and the releases at the end handle whichever were
  // allocated.
  bool ok = stack && relative && pattern && entry;
  size_t depth = 0;
  uint64_t found = 0;
  wchar_t keyLong[kPathCapacity];
  const wchar_t* key = longFormFor(cacheRun.keyDirectory, keyLong, kPathCapacity);
  const size_t keyLength = wcslen(key);
  *markerFound = false;
  if (ok) {
    relative[0] = L'\0';
    // Opens the listing of the directory `relative` names (empty: KEY).
    auto open = [&](size_t relativeLength) {
      // Room for the key, a backslash, the relative path, a backslash, the star and the
      // terminator. A refusal here leaves depth unchanged, so no unopened handle is ever closed.
      if (keyLength + 1 + relativeLength + 2 >= kPathCapacity || depth == kMaxListingDepth) return false;
      wmemcpy(pattern, key, keyLength);
      size_t at = keyLength;
      pattern[at++] = L'\\';
      if (relativeLength) {
        wmemcpy(pattern + at, relative, relativeLength);
        at += relativeLength;
        pattern[at++] = L'\\';
      }
      pattern[at++] = L'*';
      pattern[at] = L'\0';
      HANDLE find = fileCalls.findFirstFile(pattern, entry);
      if (find == INVALID_HANDLE_VALUE) return false;
      stack[depth++] = {find, relativeLength};
      return true;
    };
    ok = open(0);
    // findFirstFile already delivers an entry, so findNextFile must be skipped once after each
    // open, or that first entry would go unchecked.
    bool fresh = true;  // `entry` holds the first entry of the top listing
    while (ok && depth > 0) {
      Level& level = stack[depth - 1];
      if (!fresh && !fileCalls.findNextFile(level.find, entry)) {
        // Running out of entries is the normal end of a level; any other error means the listing
        // may be incomplete, and the check fails.
        ok = GetLastError() == ERROR_NO_MORE_FILES;
        fileCalls.findClose(level.find);
        --depth;
        continue;
      }
      fresh = false;
      const wchar_t* name = entry->cFileName;
      if (isDotEntry(name)) continue;
      if (entry->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        ok = false;
        break;
      }
      const size_t nameLength = wcslen(name);
      // All levels share `relative`, and each writes from its own pathEnd, which cuts off what a
      // deeper level left. In "lib" (pathEnd 3) the entry "c.txt" puts the backslash at 3 and the
      // name at 4, giving length 9.
      size_t length = level.pathEnd;
      if (length + 1 + nameLength >= kPathCapacity) {
        ok = false;
        break;
      }
      if (length) relative[length++] = L'\\';
      wmemcpy(relative + length, name, nameLength + 1);
      length += nameLength;
      if (entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ok = open(length);
        fresh = true;  // the new level's first entry is in `entry`
        continue;
      }
      const uint64_t size = (static_cast<uint64_t>(entry->nFileSizeHigh) << 32) | entry->nFileSizeLow;
      // Only at the top is this name the marker, which is not in the index's count. Deeper down it
      // is looked up like any other file.
      if (level.pathEnd == 0 && _wcsicmp(name, kCacheMarkerName) == 0) {
        *markerFound = true;
        *markerSize = size;
        continue;
      }
      if (!seeIndexFile(header, facts, relative, length, size)) {
        ok = false;
        break;
      }
      ++found;
    }
  }
  while (depth > 0) fileCalls.findClose(stack[--depth].find);
  if (stack) fileCalls.release(stack);
  if (relative) fileCalls.release(relative);
  if (pattern) fileCalls.release(pattern);
  if (entry) fileCalls.release(entry);
  // seeIndexFile accepts a file once, so equal counts mean that none is missing: with 3 files in
  // the index and 2 on disk, each listed file matches but 2 != 3 fails.
  return ok && found == facts.files;
}

}  // namespace

KeyState checkKey(const AttachedDataHeader& header, IndexFacts& facts, const char** reason) {
  HANDLE key = openHeld(cacheRun.keyDirectory, READ_CONTROL);
  // A run that has just published KEY holds it for a moment with DELETE access, which this
  // open does not share: that moment is waited out, briefly.
  for (int attempt = 0; key == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION && attempt < 50;
       ++attempt) {
    // At most 50 waits of 10 ms, about half a second in all. An error other than the sharing
    // violation ends the loop at once.
    Sleep(10);
    key = openHeld(cacheRun.keyDirectory, READ_CONTROL);
  }
  if (key == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // No key yet is an ordinary answer, so `*reason` stays untouched.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return KeyState::Absent;
    *reason = "the cached copy cannot be opened";
    return KeyState::Failed;
  }
  // Stays Failed unless every test below passes. volumeKeepsAcls stands last in its condition
  // because its first call may make a probe directory; a key whose descriptor matches never asks
  // for it.
  KeyState state = KeyState::Failed;
  uint64_t markerSize = 0;
  bool markerFound = false;
  unseeIndexFiles(facts);
  if (!isPlainDirectory(key)) {
    *reason = "the cached copy is a link or a file";
  } else if (readCacheOwners() && !holdsRunsDescriptor(key) && volumeKeepsAcls()) {
    *reason = "the cached copy is not the user's own";
  } else if (facts.slots == nullptr) {
    *reason = "no memory for the check";
  } else if (!listingMatches(header, facts, &markerSize, &markerFound) || !markerFound ||
             markerSize != kCacheMarkerSize || !cacheMarkerMatches(facts.files)) {
    *reason = "the cached copy is damaged";
  } else {
    state = KeyState::Passed;
  }
  if (state == KeyState::Passed) {
    // Ownership of the handle passes to cacheRun, and KEY stays held after the return.
    cacheRun.keyHold = key;
    markKeyUsed();
  } else {
    fileCalls.closeHandle(key);
  }
  return state;
}

void markKeyUsed() {
  wchar_t longForm[kPathCapacity];
  // The hold from openHeld lacks FILE_WRITE_ATTRIBUTES, hence a second handle. Backup semantics
  // are what lets CreateFileW open a directory.
  HANDLE key = fileCalls.createFile(longFormFor(cacheRun.keyDirectory, longForm, kPathCapacity), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (key == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO times = {};  // zero: left as they are
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  times.LastWriteTime.LowPart = now.dwLowDateTime;
  times.LastWriteTime.HighPart = static_cast<LONG>(now.dwHighDateTime);
  cacheCalls().setFileInformationByHandle(key, FileBasicInfo, &times, sizeof times);
  fileCalls.closeHandle(key);
}
