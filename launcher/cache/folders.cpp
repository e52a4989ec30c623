#include "launcher/cache/folders.h"

#include <cstdlib>
#include <cwchar>

#include "attached_data/directories.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "environment/env.h"
#include "environment/spec.h"
#include "launcher/cache/state.h"
#include "launcher/settings.h"

bool formCachePaths() {
  wchar_t* const nameDirectory = cacheRun.nameDirectory;
  const wchar_t* spec = hasOwnTargetSpec() ? targetDirectorySpec() : kDefaultCacheBaseSpec;
  wchar_t expanded[kPathCapacity];
  // The default BASE: {CACHE_DIR} is the shell's answer, and the shell's library, loaded for
  // it, would double the parent's working set. Windows gives every session the same folder in
  // LOCALAPPDATA (which, like TEMP, the user's environment decides anyway): that is asked
  // first, and the shell only where it is missing or not absolute.
  wchar_t* localAppData = hasOwnTargetSpec() ? nullptr : readEnvironment(L"LOCALAPPDATA");
  const bool fromEnvironment = localAppData != nullptr && localAppData[0] != L'\0' && localAppData[1] == L':' &&
                               localAppData[2] == L'\\' && wcslen(localAppData) + 8 < kPathCapacity;
  if (fromEnvironment) {
    wcscpy(expanded, localAppData);
    size_t length = wcslen(expanded);
    while (length > 3 && expanded[length - 1] == L'\\') expanded[--length] = L'\0';
    wcscat(expanded, L"\\tarvex");
  }
  free(localAppData);
  if (!fromEnvironment && !expandSpec(expanded, spec, kPathCapacity)) return false;
  const bool absolute = (expanded[0] != L'\0' && expanded[1] == L':' && expanded[2] == L'\\') ||
                        (expanded[0] == L'\\' && expanded[1] == L'\\');
  if (!absolute) return false;
  const DWORD length = GetFullPathNameW(expanded, static_cast<DWORD>(kPathCapacity), nameDirectory, nullptr);
  if (length == 0 || length >= kPathCapacity) return false;
  // The parts below BASE are made and checked one by one: holdCacheLevels finds where BASE
  // ends from NAME's length.
  if (!appendPath(nameDirectory, cacheSetting().name)) return false;
  wcscpy(cacheRun.keyDirectory, nameDirectory);
  return appendPath(cacheRun.keyDirectory, cacheSetting().keyText);
}

bool holdCacheLevels(const char** reason) {
  const wchar_t* const nameDirectory = cacheRun.nameDirectory;
  const size_t nameLength = wcslen(cacheSetting().name);
  const size_t baseLength = wcslen(nameDirectory) - nameLength - 1;
  wchar_t level[kPathCapacity];
  // BASE's own parent folders are made as needed (the profile's, or the author's choice):
  // asked only when BASE cannot be made for want of them, since the walk that makes them loads
  // the shell's library (the home folder is never made), the costliest of a start.
  wmemcpy(level, nameDirectory, baseLength);
  level[baseLength] = L'\0';
  {
    wchar_t longForm[kPathCapacity];
    if (!fileCalls.createDirectory(longFormFor(level, longForm, kPathCapacity), nullptr) &&
        GetLastError() == ERROR_PATH_NOT_FOUND) {
      wchar_t child[kPathCapacity];
      wcscpy(child, level);
      if (!appendPath(child, L"x")) return false;
      ensureParentDirectories(child);
    }
  }
  size_t end = baseLength;
  for (;;) {
    wchar_t longForm[kPathCapacity];
    const wchar_t* systemPath = longFormFor(level, longForm, kPathCapacity);
    if (!fileCalls.createDirectory(systemPath, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      *reason = end == baseLength ? "the cache folder cannot be made" : "a folder of the cache's name cannot be made";
      return false;
    }
    HANDLE hold = openHeld(level, 0);
    if (hold == INVALID_HANDLE_VALUE) {
      *reason = "a folder of the cache cannot be opened";
      return false;
    }
    cacheRun.levelHolds[cacheRun.levelHoldCount++] = hold;
    if (!isPlainDirectory(hold)) {
      *reason = "a folder of the cache is a link or a file";
      return false;
    }
    if (end == wcslen(nameDirectory)) return true;
    if (cacheRun.levelHoldCount == kMaxNameLevels) {
      *reason = "the cache's name has too many parts";
      return false;
    }
    // The next part of NAME.
    level[end] = L'\\';
    size_t next = end + 1;
    while (nameDirectory[next] != L'\0' && nameDirectory[next] != L'\\') ++next;
    wmemcpy(level + end + 1, nameDirectory + end + 1, next - end - 1);
    level[next] = L'\0';
    end = next;
  }
}
