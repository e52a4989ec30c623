#include "launcher/cache/discard.h"

#include <cstring>
#include <cwchar>

#include "base/file_calls.h"
#include "base/long_path.h"
#include "environment/env.h"
#include "environment/remove_tree.h"
#include "environment/spec.h"
#include "launcher/cache/state.h"

namespace {

constexpr wchar_t kDiscardSpec[] = L"discard_{PID}_{RANDOM}_";
unsigned discardCount = 0;

}  // namespace

bool renameHeldDirectory(HANDLE directory, const wchar_t* newPath) {
  wchar_t longForm[kPathCapacity];
  const wchar_t* target = longFormFor(newPath, longForm, kPathCapacity);
  const size_t length = wcslen(target);
  const size_t bytes = sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t);
  FILE_RENAME_INFO* info = static_cast<FILE_RENAME_INFO*>(fileCalls.allocate(bytes));
  if (info == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  memset(info, 0, bytes);
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  wmemcpy(info->FileName, target, length + 1);
  const bool renamed = cacheCalls().setFileInformationByHandle(directory, FileRenameInfo, info,
                                                               static_cast<DWORD>(bytes)) != FALSE;
  const DWORD error = renamed ? ERROR_SUCCESS : GetLastError();
  fileCalls.release(info);
  SetLastError(error);
  return renamed;
}

bool discardDirectory(const wchar_t* path, bool (*keepGoing)(), bool (*mayGo)(HANDLE directory)) {
  HANDLE directory = openHeld(path, kRemovalAccess | READ_CONTROL);
  if (directory == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  wchar_t discardName[80];
  wchar_t discard[kPathCapacity];
  wcscpy(discard, cacheRun.nameDirectory);
  // The run's own number for it, in decimal.
  char number[16];
  char* digit = number + sizeof number - 1;
  *digit = '\0';
  for (unsigned n = ++discardCount; digit == number + sizeof number - 1 || n != 0; n /= 10)
    *--digit = static_cast<char>('0' + n % 10);
  bool renamed = isPlainDirectory(directory) && (mayGo == nullptr || mayGo(directory)) &&
                 expandSpec(discardName, kDiscardSpec, 64);
  if (renamed) {
    appendAscii(discardName, digit, 80);
    renamed = appendPath(discard, discardName) && renameHeldDirectory(directory, discard);
  }
  if (renamed) {
    wchar_t longForm[kPathCapacity];
    removeAbandonedTreeAt(directory, longFormFor(discard, longForm, kPathCapacity), keepGoing);
  }
  fileCalls.closeHandle(directory);
  return renamed;
}

bool discardKey() { return discardDirectory(cacheRun.keyDirectory, untilConsoleCleanup, nullptr); }
