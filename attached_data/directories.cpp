#include "attached_data/directories.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "attached_data/target_security.h"
#include "base/cleanup_gate.h"
#include "base/fatal.h"
#include "base/long_path.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "environment/spec.h"

CreatedDirectories createdDirectories = {};

namespace {

// The handle that holds the target directory, or null. Exchanged, never read in two steps:
// the main thread and a console handler may release it at the same moment.
std::atomic<HANDLE> targetDirectoryHold{nullptr};

// DELETE as well, for a directory that is renamed through its hold (a cache fill).
bool holdWithDelete = false;

constexpr size_t kNoSeparator = static_cast<size_t>(-1);

// Listing access, though nothing is listed: an open for attributes alone takes no part in the
// sharing check, and would let a rename or deletion through. A reparse point put in the
// directory's place would be opened itself, never followed.
HANDLE openHold(const wchar_t* systemPath, DWORD extraAccess = 0) {
  return fileCalls.createFile(systemPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | extraAccess,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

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

// FNV-1a over the path's UTF-16 units.
uint64_t hashPath(const wchar_t* path) {
  uint64_t hash = 14695981039346656037ull;
  for (; *path; ++path) {
    hash ^= static_cast<uint16_t>(*path);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The slot that holds `path`, or the free slot where it would go. The table is never full.
size_t findSlot(const CreatedDirectories& list, const wchar_t* path) {
  const size_t mask = list.slotCount - 1;
  for (size_t slot = static_cast<size_t>(hashPath(path)) & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = list.slots[slot];
    if (held == 0 || wcscmp(list.entries[held - 1], path) == 0) return slot;
  }
}

// Room for one more entry: the entry array and the table grow by doubling, the table kept at
// most half full. False when the memory cannot be had; the list is then as it was.
bool makeRoom(CreatedDirectories& list) {
  if (list.count + 1 > UINT32_MAX - 1) return false;
  if (list.count == list.capacity) {
    const size_t capacity = list.capacity == 0 ? 64 : list.capacity * 2;
    wchar_t** entries = static_cast<wchar_t**>(malloc(capacity * sizeof(wchar_t*)));
    if (entries == nullptr) return false;
    if (list.count > 0) memcpy(entries, list.entries, list.count * sizeof(wchar_t*));
    free(list.entries);
    list.entries = entries;
    list.capacity = capacity;
  }
  if (2 * (list.count + 1) > list.slotCount) {
    const size_t slotCount = list.slotCount == 0 ? 128 : list.slotCount * 2;
    uint32_t* slots = static_cast<uint32_t*>(malloc(slotCount * sizeof(uint32_t)));
    if (slots == nullptr) return false;
    memset(slots, 0, slotCount * sizeof(uint32_t));
    free(list.slots);
    list.slots = slots;
    list.slotCount = slotCount;
    for (size_t i = 0; i < list.count; ++i) list.slots[findSlot(list, list.entries[i])] = static_cast<uint32_t>(i + 1);
  }
  return true;
}

// Remembers `path` as existing. A copy that cannot be allocated is not remembered: the
// directory is then asked of the system again, and the list is marked incomplete.
void recordDirectory(const wchar_t* path) {
  CreatedDirectories& list = createdDirectories;
  if (list.slotCount != 0 && list.slots[findSlot(list, path)] != 0) return;
  const size_t bytes = (wcslen(path) + 1) * sizeof(wchar_t);
  wchar_t* copy = makeRoom(list) ? static_cast<wchar_t*>(malloc(bytes)) : nullptr;
  if (copy == nullptr) {
    list.incomplete = true;
    return;
  }
  memcpy(copy, path, bytes);
  list.entries[list.count] = copy;
  list.slots[findSlot(list, path)] = static_cast<uint32_t>(list.count + 1);
  ++list.count;
}

// The list's first entry is the user's home directory, so that it is never created. A list
// that the target directory started needs no such entry: every walk upwards from a path below
// the target directory stops there, before it could reach the home directory; and the home
// directory's expansion would load SHELL32, the launcher's costliest library, into every run.
void seedCreatedDirectories() {
  if (createdDirectories.count > 0) return;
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

bool isDirectoryRecorded(const wchar_t* path) {
  const CreatedDirectories& list = createdDirectories;
  return list.slotCount != 0 && list.slots[findSlot(list, path)] != 0;
}

void forgetCreatedDirectories() {
  CreatedDirectories& list = createdDirectories;
  for (size_t i = 0; i < list.count; ++i) free(list.entries[i]);
  free(list.entries);
  free(list.slots);
  list = CreatedDirectories{};
}

bool ensureDirectory(const wchar_t* path) {
  seedCreatedDirectories();
  if (isDirectoryRecorded(path)) return true;
  // A bare drive such as "C:" exists or cannot be made; it is neither created nor recorded.
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;
  DWORD error = ERROR_SUCCESS;
  if (!createDirectoryGated(path, nullptr, &error) && error != ERROR_ALREADY_EXISTS) {
    SetLastError(error);
    return false;
  }
  recordDirectory(path);
  return true;
}

bool ensureParentDirectories(const wchar_t* path) {
  wchar_t directory[kPathCapacity];
  const size_t length = wcslen(path);
  if (length >= kPathCapacity) fatalLimitError("a directory path does not fit 4095 characters");
  wmemcpy(directory, path, length + 1);

  // Upwards from the parent to the nearest ancestor that exists (or can be made), then down
  // again, creating each missing level: the calls of a recursion over the missing levels, in
  // their order, with one buffer however deep the path is.
  const size_t parentEnd = lastSeparator(directory, length);
  if (parentEnd == kNoSeparator) return true;
  directory[parentEnd] = L'\0';
  if (ensureDirectory(directory)) return true;
  // On the way up a level fails for want of its own parent, which is expected; on the way
  // down the first failure is the one that tells why.
  DWORD firstError = ERROR_SUCCESS;
  size_t end = parentEnd;
  for (;;) {
    const size_t up = lastSeparator(directory, end);
    if (up == kNoSeparator) {
      if (!ensureDirectory(directory)) firstError = GetLastError();  // the topmost level, asked once more
      break;
    }
    directory[up] = L'\0';
    end = up;
    if (ensureDirectory(directory)) break;
  }
  while (end < parentEnd) {
    directory[end] = L'\\';
    end += 1 + wcslen(directory + end + 1);
    if (!ensureDirectory(directory) && firstError == ERROR_SUCCESS) firstError = GetLastError();
  }
  if (firstError == ERROR_SUCCESS) return true;
  SetLastError(firstError);
  return false;
}

namespace {

// Whether the variable holds a value: with no room offered, its length with the NUL.
bool variableSet(const wchar_t* name) { return GetEnvironmentVariableW(name, nullptr, 0) > 1; }

// The folder for temporary files is the one that TMP names, else TEMP's, else the user profile
// or the Windows folder (GetTempPathW's order): the message names the variable to mend.
const char* missingTemporaryFolderMessage() {
  if (variableSet(L"TMP"))
    return "Error, couldn't create target directory: the folder for temporary files that TMP names is missing.";
  if (variableSet(L"TEMP"))
    return "Error, couldn't create target directory: the folder for temporary files that TEMP names is missing.";
  return "Error, couldn't create target directory: the folder for temporary files is missing (neither TMP nor "
         "TEMP is set, so it is the user profile or the Windows folder).";
}

// createTargetDirectory's work; a creation that fails for want of room returns false when
// `diskFullReturns` is set.
bool makeTargetDirectory(bool diskFullReturns) {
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
    hold = openHold(systemPath, holdWithDelete ? DELETE : 0);
    if (hold == INVALID_HANDLE_VALUE) {
      holdError = GetLastError();
    } else {
      targetDirectoryHold.store(hold);
    }
  }
  leaveCreation();
  if (!made) {
    if (diskFullReturns && isDiskFullError(error)) return false;
    if (error == ERROR_PATH_NOT_FOUND) fatalSystemError(missingTemporaryFolderMessage(), error);
    // A folder this user may not write (a TEMP on a locked-down or read-only place): the
    // message names it, so that whoever double-clicked the program knows where to look.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
      wchar_t folder[kPathCapacity];
      wcscpy(folder, targetDirectory);
      wchar_t* last = wcsrchr(folder, L'\\');
      if (last != nullptr) *last = L'\0';
      fatalSystemErrorNaming("Error, couldn't create target directory in", folder,
                             ": this user may not write to that folder; let the user write there, or set TEMP and "
                             "TMP to a folder the user may write.",
                             error);
    }
    fatalSystemError("Error, couldn't create target directory.", error);
  }
  // Gone or replaced in the instant after its creation: nothing of this run is written into it.
  if (hold == INVALID_HANDLE_VALUE) fatalSystemError("Error, couldn't hold the target directory open.", holdError);
  recordDirectory(targetDirectory);
  return true;
}

}  // namespace

void createTargetDirectory() { makeTargetDirectory(false); }

bool createTargetDirectoryUnlessDiskFull() { return makeTargetDirectory(true); }

void holdTargetDirectoryForRename(bool forRename) { holdWithDelete = forRename; }

HANDLE peekTargetDirectoryHold() { return targetDirectoryHold.load(); }

HANDLE takeTargetDirectoryHold() { return targetDirectoryHold.exchange(nullptr); }

void holdTargetDirectoryInChild() {
  wchar_t longForm[kPathCapacity];
  const HANDLE hold = openHold(longFormFor(targetDirectory, longForm, kPathCapacity));
  if (hold != INVALID_HANDLE_VALUE) targetDirectoryHold.store(hold);
}

void releaseTargetDirectory() {
  HANDLE hold = targetDirectoryHold.exchange(nullptr);
  if (hold != nullptr) fileCalls.closeHandle(hold);
}
