// The fill's end: the marker written, the staging directory published as KEY (or given up).
#include <cwchar>

#include "attached_data/directories.h"
#include "base/cleanup_gate.h"
#include "base/fatal.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "launcher/cache/cache.h"
#include "launcher/cache/discard.h"
#include "launcher/cache/index_facts.h"
#include "launcher/cache/key_check.h"
#include "launcher/cache/marker.h"
#include "launcher/cache/state.h"
#include "launcher/cleanup.h"

namespace {

// After the rename: the hold that renamed KEY has DELETE access, which every other open of KEY
// would have to share: other instances could not hold it. It is exchanged for a hold like
// theirs. In the moment between, only what may delete KEY anyway (the user's own programs, as
// its DACL allows) could move it: the new hold is checked as a hit's is.
void holdPublishedKey(const AttachedDataHeader& header, HANDLE renamedHold) {
  if (renamedHold != nullptr) fileCalls.closeHandle(renamedHold);
  cacheRun.keyHold = openHeld(cacheRun.keyDirectory, 0);
  if (cacheRun.keyHold != INVALID_HANDLE_VALUE && !isPlainDirectory(cacheRun.keyHold)) {
    fileCalls.closeHandle(cacheRun.keyHold);
    cacheRun.keyHold = INVALID_HANDLE_VALUE;
  }
  if (cacheRun.keyHold == INVALID_HANDLE_VALUE) {
    cacheRun.keyHold = nullptr;
    const char* reason = nullptr;
    if (checkKey(header, cacheRun.index, &reason) != KeyState::Passed)
      fatalError("Error, the application's cached copy was taken away while it was being published.");
  } else {
    markKeyUsed();
  }
}

}  // namespace

void finishCacheFill(const AttachedDataHeader& header) {
  const char* reason = "the cached copy cannot be published";
  if (!writeCacheMarker(cacheRun.index.files)) {
    reason = "the cache's marker cannot be written";
  } else {
    for (DWORD attempt = 0; attempt < kCachePublishAttempts; ++attempt) {
      // The rename and the hand-over of the hold in one pass of the gate: a console handler
      // finds the staging directory owned, or KEY published and no longer the run's to remove.
      if (!enterCreation(CreationPoint::Directory)) waitForConsoleCleanup();
      const bool renamed = renameHeldDirectory(peekTargetDirectoryHold(), cacheRun.keyDirectory);
      const DWORD error = renamed ? ERROR_SUCCESS : GetLastError();
      HANDLE renamedHold = nullptr;
      if (renamed) {
        renamedHold = takeTargetDirectoryHold();
        wcscpy(targetDirectory, cacheRun.keyDirectory);
        targetDirectoryOwned.store(false);
      }
      leaveCreation();
      if (renamed) {
        holdPublishedKey(header, renamedHold);
        cacheRun.served = CacheOutcome::Fill;
        setCacheVariable("filled");
        setChildDirectoryVariable(L"key");
        releaseIndexFacts(&cacheRun.index);
        return;
      }
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
          GetFileAttributesW(cacheRun.keyDirectory) != INVALID_FILE_ATTRIBUTES) {
        // A lost race: another run published KEY first. This run, a fill, still starts its
        // child, now on KEY.
        const KeyState state = checkKey(header, cacheRun.index, &reason);
        if (state == KeyState::Passed) {
          removeTargetDirectoryAfterRun();
          retarget(cacheRun.keyDirectory, false);
          cacheRun.served = CacheOutcome::Hit;
          setCacheVariable("hit");
          setChildDirectoryVariable(L"key");
          releaseIndexFacts(&cacheRun.index);
          return;
        }
        if (state != KeyState::Absent && !discardKey()) {
          reason = "the cached copy fails its check and cannot be replaced";
          break;
        }
        continue;
      }
      if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
      Sleep(100);
    }
  }
  // Served from this run's own copy, as a fresh run is: removed at the end.
  cacheRun.ownCopy = true;
  setCacheOff(reason);
  setChildDirectoryVariable(L"own");
  releaseIndexFacts(&cacheRun.index);
}

void abandonCacheFill() {
  // Still this run's own and held: a console handler meanwhile removes it as well.
  removeTargetDirectoryWithRetries();
  retarget(L"", false);
  holdTargetDirectoryForRename(false);
  // The paths that the fill recorded lie in the staging directory, which is gone.
  forgetCreatedDirectories();
  cacheRun.served = CacheOutcome::Off;
  setChildDirectoryVariable(nullptr);
  setCacheOff("the disk is full");
  releaseIndexFacts(&cacheRun.index);
}
