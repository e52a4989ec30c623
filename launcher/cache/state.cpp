/*
 * Holds the run's shared cache state and the small helpers the other cache code builds on: joining
 * paths, opening directories so that they stay put, telling plain directories from links, and
 * publishing the outcome in environment variables. retarget switches the directory the run fills,
 * under the same gate as file creation.
 */
#include "launcher/cache/state.h"

#include <cstring>
#include <cwchar>

#include "base/cleanup_gate.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/run_state.h"
#include "environment/env.h"

CacheRunState cacheRun = {};

bool appendPath(wchar_t* path, const wchar_t* part) {
  const size_t length = wcslen(path);
  const size_t partLength = wcslen(part);
  // Counts the backslash and, through >=, the terminator. On false the path is unchanged.
  if (length + 1 + partLength >= kPathCapacity) return false;
  path[length] = L'\\';
  wmemcpy(path + length + 1, part, partLength + 1);
  return true;
}

HANDLE openHeld(const wchar_t* path, DWORD extraAccess) {
  wchar_t longForm[kPathCapacity];
  // FILE_SHARE_DELETE is left out on purpose: while the handle is open, nobody can open the
  // directory for deletion or renaming. With a link, the handle is the link's own, which
  // isPlainDirectory then rejects.
  return fileCalls.createFile(longFormFor(path, longForm, kPathCapacity),
                              FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | extraAccess,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool isPlainDirectory(HANDLE handle) {
  FILE_BASIC_INFO information;
  return fileCalls.getFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information) &&
         (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool isDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

void setCacheVariable(const char* text) {
  wchar_t value[128] = {};
  appendAscii(value, text, 128);
  setEnvironmentEverywhere("TARVEX_CACHE", value);
}

void setCacheOff(const char* reason) {
  char text[120] = "off: ";
  // "off: " takes 5 of the 120 characters and the terminator 1, so at most 114 of the reason are
  // kept; a longer one is cut.
  strncat(text, reason, sizeof(text) - 6);
  setCacheVariable(text);
}

void setChildDirectoryVariable(const wchar_t* value) { setEnvironmentEverywhere("TOLMAR_ONEFILE_CACHE_RUN", value); }

void retarget(const wchar_t* path, bool owned) {
  // Path and ownership change together inside the gate, so a console clean-up does not find the
  // new path with the old flag.
  if (!enterCreation(CreationPoint::Directory)) waitForConsoleCleanup();
  wcscpy(targetDirectory, path);
  targetDirectoryOwned.store(owned);
  leaveCreation();
}

bool untilConsoleCleanup() { return !consoleCleanupActive.load(); }
