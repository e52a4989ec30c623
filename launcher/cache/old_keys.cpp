// The clean-up under NAME: old keys, and what runs that are over left there.
#include <cwchar>

#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/run_state.h"
#include "environment/remove_tree.h"
#include "launcher/cache/cache.h"
#include "launcher/cache/discard.h"
#include "launcher/cache/owners.h"
#include "launcher/cache/state.h"
#include "launcher/owner_rule.h"
#include "launcher/reclaim.h"
#include "launcher/settings.h"

namespace {

// The names of the directories that runs leave under NAME, as the reclaim recognises them.
constexpr const wchar_t* kRunLeftovers[] = {kStagingSpec, L"discard_{PID}_{RANDOM}_{TIME}", L"probe_{PID}_{RANDOM}"};
constexpr unsigned kMaxKeysLooked = 64;

ULONGLONG cacheReclaimStart = 0;

bool withinReclaimBounds() {
  return !consoleCleanupActive.load() && reclaimCalls().tickCount() - cacheReclaimStart < kReclaimTimeLimitMs;
}

bool isKeyName(const wchar_t* name) {
  for (int i = 0; i < 32; ++i)
    if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f'))) return false;
  return name[32] == L'\0';
}

ULONGLONG fileTime(const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// A directory that a run left under NAME (staging, discarded, probe) whose run is over: its
// process has ended (the reclaim's process rule, against the directory's creation time
// `created`), nobody holds it (the open for deletion without sharing succeeds), and it passes
// the reclaim's owner rule (launcher/owner_rule.h). The handle that was judged, for the
// removal through it; null otherwise.
HANDLE leftByRunThatIsOver(const wchar_t* path, const wchar_t* name, ULONGLONG created) {
  DWORD processId = 0;
  bool named = false;
  for (const wchar_t* spec : kRunLeftovers) named = named || matchesSpecName(spec, name, &processId);
  if (!named || processId == GetCurrentProcessId() || !runIsOver(lookUpRunProcess(processId, created))) return nullptr;
  HANDLE directory = openHeld(path, kRemovalAccess | READ_CONTROL);
  if (directory == INVALID_HANDLE_VALUE) return nullptr;
  if (!isPlainDirectory(directory) || !cleanUpOwnerAllows(directory)) {
    fileCalls.closeHandle(directory);
    return nullptr;
  }
  return directory;
}

}  // namespace

void reclaimOldCacheEntries() {
  if (cacheRun.nameDirectory[0] == L'\0' || cacheRun.levelHoldCount == 0) return;
  // Nothing on a network share: other machines' runs there are named after their own
  // processes, and their users' keys are not this user's to judge.
  if (!folderIsLocal(cacheRun.levelHolds[cacheRun.levelHoldCount - 1]) || !readCacheOwners()) return;
  cacheReclaimStart = reclaimCalls().tickCount();
  wchar_t pattern[kPathCapacity];
  wchar_t longForm[kPathCapacity];
  wcscpy(pattern, longFormFor(cacheRun.nameDirectory, longForm, kPathCapacity));
  if (!appendPath(pattern, L"*")) return;
  struct OldKey {
    wchar_t name[33];
    ULONGLONG used;  // the last-write time: the last fill or hit of the key (key_check.h)
  };
  OldKey keys[kMaxKeysLooked];
  unsigned keyCount = 0;
  WIN32_FIND_DATAW entry;
  HANDLE listing = fileCalls.findFirstFile(pattern, &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  unsigned handled = 0;
  do {
    if (!withinReclaimBounds() || handled == kReclaimDirectoryLimit) break;
    // Links are passed over here already, and the handles' attributes confirm it.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || isDotEntry(entry.cFileName))
      continue;
    if (isKeyName(entry.cFileName)) {
      if (wcscmp(entry.cFileName, cacheSetting().keyText) != 0 && keyCount < kMaxKeysLooked) {
        wcscpy(keys[keyCount].name, entry.cFileName);
        keys[keyCount++].used = fileTime(entry.ftLastWriteTime);
      }
      continue;
    }
    wchar_t path[kPathCapacity];
    wcscpy(path, cacheRun.nameDirectory);
    if (!appendPath(path, entry.cFileName)) continue;
    HANDLE left = leftByRunThatIsOver(path, entry.cFileName, fileTime(entry.ftCreationTime));
    if (left == nullptr) continue;
    ++handled;
    wchar_t longPath[kPathCapacity];
    removeAbandonedTreeAt(left, longFormFor(path, longPath, kPathCapacity), withinReclaimBounds);
    fileCalls.closeHandle(left);
  } while (fileCalls.findNextFile(listing, &entry));
  fileCalls.findClose(listing);
  if (keyCount < 2) return;
  // The most recently used other key stays (a rollback, or the version the user went back to);
  // the others go unless an instance holds them.
  unsigned newest = 0;
  for (unsigned i = 1; i < keyCount; ++i)
    if (keys[i].used > keys[newest].used) newest = i;
  for (unsigned i = 0; i < keyCount && handled < kReclaimDirectoryLimit && withinReclaimBounds(); ++i) {
    if (i == newest) continue;
    wchar_t path[kPathCapacity];
    wcscpy(path, cacheRun.nameDirectory);
    if (!appendPath(path, keys[i].name)) continue;
    ++handled;
    discardDirectory(path, withinReclaimBounds, cleanUpOwnerAllows);
  }
}
