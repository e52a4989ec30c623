#include "attached_data/directories.h"

#include <atomic>
#include <cwchar>

#include "attached_data/target_security.h"
#include "base/cleanup_gate.h"
#include "base/fatal.h"
#include "base/long_path.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "environment/spec.h"

wchar_t* createdDirectories[kMaxCreatedDirectories] = {};
size_t createdDirectoryCount = 0;

namespace {

// The handle that holds the target directory, or null. Exchanged, never read in two steps:
// the main thread and a console handler may release it at the same moment.
std::atomic<HANDLE> targetDirectoryHold{nullptr};

constexpr size_t kNoSeparator = static_cast<size_t>(-1);

// CreateDirectoryW through the clean-up gate; once a console handler has begun removing the
// target directory, no directory is made any more. The error code, when it fails, is left
// for the caller in *error.
bool createDirectoryGated(const wchar_t* path, SECURITY_ATTRIBUTES* security, DWORD* error) {
  wchar_t longForm[kPathCapacity];
  const wchar_t* systemPath = longFormFor(path, longForm, kPathCapacity);
  if (!enterCreation(CreationPoint::Directory)) waitForConsoleCleanup();
  const bool made = fileCalls.createDirectory(systemPath, security) != FALSE;
  *error = made ? ERROR_SUCCESS : GetLastError();
  leaveCreation();
  return made;
}

// Remembers `path` as existing while the list has room. A copy that cannot be allocated is
// simply not remembered: the directory is then asked of the system again, as for a full list.
void recordDirectory(const wchar_t* path) {
  if (createdDirectoryCount >= kMaxCreatedDirectories) return;
  wchar_t* copy = _wcsdup(path);
  if (copy == nullptr) return;
  createdDirectories[createdDirectoryCount++] = copy;
}

// The list's first entry is the user's home directory, so that it is never created. A list
// that the target directory started needs no such entry: every walk upwards from a path below
// the target directory stops there, before it could reach the home directory; and the home
// directory's expansion would load SHELL32, the launcher's costliest library, into every run.
void seedCreatedDirectories() {
  if (createdDirectoryCount > 0) return;
  wchar_t home[kPathCapacity];
  if (!expandSpec(home, L"{HOME}", kPathCapacity)) fatalSpecError(L"{HOME}");
  recordDirectory(home);
}

// The last '\' of the first `end` units of `path`, never looking at the first unit.
size_t lastSeparator(const wchar_t* path, size_t end) {
  for (size_t i = end; i > 1; --i)
    if (path[i - 1] == L'\\') return i - 1;
  return kNoSeparator;
}

}  // namespace

bool ensureDirectory(const wchar_t* path) {
  seedCreatedDirectories();
  for (size_t i = 0; i < createdDirectoryCount; ++i)
    if (wcscmp(createdDirectories[i], path) == 0) return true;
  // A bare drive such as "C:" exists or cannot be made; it is neither created nor recorded.
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;
  DWORD error = ERROR_SUCCESS;
  if (!createDirectoryGated(path, nullptr, &error) && error != ERROR_ALREADY_EXISTS) return false;
  recordDirectory(path);
  return true;
}

void ensureParentDirectories(const wchar_t* path) {
  wchar_t directory[kPathCapacity];
  const size_t length = wcslen(path);
  if (length >= kPathCapacity) fatalLimitError("a directory path does not fit 4095 characters");
  wmemcpy(directory, path, length + 1);

  // Upwards from the parent to the nearest ancestor that exists (or can be made), then down
  // again, creating each missing level: the calls of a recursion over the missing levels, in
  // their order, with one buffer however deep the path is.
  const size_t parentEnd = lastSeparator(directory, length);
  if (parentEnd == kNoSeparator) return;
  directory[parentEnd] = L'\0';
  if (ensureDirectory(directory)) return;
  size_t end = parentEnd;
  for (;;) {
    const size_t up = lastSeparator(directory, end);
    if (up == kNoSeparator) {
      ensureDirectory(directory);  // the topmost level, asked once more
      break;
    }
    directory[up] = L'\0';
    end = up;
    if (ensureDirectory(directory)) break;
  }
  while (end < parentEnd) {
    directory[end] = L'\\';
    end += 1 + wcslen(directory + end + 1);
    ensureDirectory(directory);
  }
}

void createTargetDirectory() {
  TargetSecurity security;
  buildTargetSecurity(&security);
  // Never an existing directory: whoever made it first could have planted DLLs in it. Nor a
  // missing folder above it: one made here would carry the permissions it inherits and stay
  // behind after the run.
  // The creation, the owned flag and the hold in one pass of the gate: a console handler that
  // begins at any moment finds either nothing made, or the directory owned and held, and
  // removes it.
  // Made and held through the "\\?\" form, like everything below it: paths beyond 260
  // characters then work whether or not the system has long paths enabled.
  wchar_t longForm[kPathCapacity];
  const wchar_t* systemPath = longFormFor(targetDirectory, longForm, kPathCapacity);
  if (!enterCreation(CreationPoint::Directory)) waitForConsoleCleanup();
  const bool made = fileCalls.createDirectory(systemPath, &security.attributes) != FALSE;
  const DWORD error = made ? ERROR_SUCCESS : GetLastError();
  HANDLE hold = INVALID_HANDLE_VALUE;
  DWORD holdError = ERROR_SUCCESS;
  if (made) {
    // From here on the end of the run and the console handler may remove it: this run made it.
    targetDirectoryOwned.store(true);
    // Listing access, though nothing is listed: an open for attributes alone takes no part in
    // the sharing check, and would let a rename or deletion through. A reparse point put in
    // its place would be opened itself, never followed.
    hold = fileCalls.createFile(systemPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hold == INVALID_HANDLE_VALUE) {
      holdError = GetLastError();
    } else {
      targetDirectoryHold.store(hold);
    }
  }
  leaveCreation();
  if (!made) {
    if (error == ERROR_PATH_NOT_FOUND)
      fatalSystemError("Error, couldn't create target directory: the folder for temporary files (TEMP) is missing.",
                       error);
    fatalSystemError("Error, couldn't create target directory.", error);
  }
  // Gone or replaced in the instant after its creation: nothing of this run is written into it.
  if (hold == INVALID_HANDLE_VALUE) fatalSystemError("Error, couldn't hold the target directory open.", holdError);
  recordDirectory(targetDirectory);
}

void releaseTargetDirectory() {
  HANDLE hold = targetDirectoryHold.exchange(nullptr);
  if (hold != nullptr) fileCalls.closeHandle(hold);
}
