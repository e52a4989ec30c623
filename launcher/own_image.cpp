#include "launcher/own_image.h"

#include <windows.h>

#include "base/capacities.h"
#include "base/fatal.h"

namespace {
HANDLE ownImage = INVALID_HANDLE_VALUE;
}  // namespace

void holdOwnImage() {
  if (ownImage != INVALID_HANDLE_VALUE) return;
  wchar_t path[kPathCapacity];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(kPathCapacity));
  if (length == 0) fatalSystemError("Error, couldn't read the launcher's own path", GetLastError());
  if (length >= kPathCapacity) fatalLimitError("the launcher's own path is longer than 4095 characters");
  // No FILE_SHARE_WRITE and no FILE_SHARE_DELETE: a running image can still be renamed, and a
  // file put in its place under the old name would be what the child starts.
  ownImage = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (ownImage == INVALID_HANDLE_VALUE)
    fatalSystemError("Error, couldn't open the launcher's own executable", GetLastError());
}

HANDLE heldOwnImage() { return ownImage; }

void releaseOwnImage() {
  if (ownImage == INVALID_HANDLE_VALUE) return;
  CloseHandle(ownImage);
  ownImage = INVALID_HANDLE_VALUE;
}
