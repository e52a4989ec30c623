// Which of a hit, a fill or the fresh directory serves the run, and where the child finds it.
#include <cstdlib>
#include <cwchar>

#include "attached_data/directories.h"
#include "base/fatal.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "environment/env.h"
#include "environment/spec.h"
#include "launcher/cache/cache.h"
#include "launcher/cache/discard.h"
#include "launcher/cache/folders.h"
#include "launcher/cache/index_facts.h"
#include "launcher/cache/key_check.h"
#include "launcher/cache/owners.h"
#include "launcher/cache/state.h"
#include "launcher/settings.h"

namespace {

CacheOutcome off(const char* reason) {
  setCacheOff(reason);
  cacheRun.served = CacheOutcome::Off;
  releaseIndexFacts(&cacheRun.index);
  return CacheOutcome::Off;
}

}  // namespace

CacheOutcome prepareCache(const AttachedDataHeader& header) {
  setChildDirectoryVariable(nullptr);
  const char* reason = "the cache cannot serve this run";
  cacheRun.served = CacheOutcome::Off;
  if (!formCachePaths()) return off("the cache folder's path cannot be formed");
  readIndexFacts(header, &cacheRun.index);
  if (cacheRun.index.markerNamed) return off("the application has a file named like the cache's marker");
  if (!holdCacheLevels(&reason)) return off(reason);
  if (!readCacheOwners()) return off("the user's token cannot be read");
  // An elevated run never loads from the cache. Where the volume keeps security, KEY is a
  // folder that the user's unelevated programs can write; where it keeps none, anyone can,
  // and the check reads names and sizes, never contents: a DLL rewritten at its size passes.
  if (cacheOwnerToken().elevated) return off("an elevated run");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const KeyState state = checkKey(header, cacheRun.index, &reason);
    if (state == KeyState::Passed) {
      wcscpy(targetDirectory, cacheRun.keyDirectory);
      cacheRun.served = CacheOutcome::Hit;
      releaseIndexFacts(&cacheRun.index);
      return cacheRun.served;
    }
    if (state == KeyState::Absent) break;
    // Failed: aside with it, and fill again; once.
    if (attempt == 1 || !discardKey()) return off("the cached copy fails its check and cannot be replaced");
  }
  // Nothing can be made under NAME: this shows it before the fill would stop the run.
  if (!volumeAclsKnown()) volumeKeepsAcls();
  if (cacheFolderUnwritable()) return off("the cache folder is not writable");
  ULARGE_INTEGER available = {};
  if (cacheCalls().getDiskFreeSpaceEx(cacheRun.nameDirectory, &available, nullptr, nullptr) &&
      available.QuadPart < cacheRun.index.bytes + (uint64_t{1} << 20))
    return off("too little room on the disk");
  wchar_t stagingName[64];
  wchar_t staging[kPathCapacity];
  wcscpy(staging, cacheRun.nameDirectory);
  if (!expandSpec(stagingName, kStagingSpec, 64) || !appendPath(staging, stagingName))
    return off("the cache folder's path cannot be formed");
  wcscpy(targetDirectory, staging);
  holdTargetDirectoryForRename(true);
  cacheRun.served = CacheOutcome::Fill;
  return cacheRun.served;
}

void announceCacheHit() {
  setCacheVariable("hit");
  setChildDirectoryVariable(nullptr);
}

void fixCacheChildDirectory() {
  wchar_t* run = readEnvironment(L"TOLMAR_ONEFILE_CACHE_RUN");
  const bool key = run != nullptr && wcscmp(run, L"key") == 0;
  const bool own = run != nullptr && wcscmp(run, L"own") == 0;
  // Any other value is no parent's: the run stops rather than guess a directory to load from.
  if (run != nullptr && !key && !own) fatalLimitError("TOLMAR_ONEFILE_CACHE_RUN holds an unknown value");
  free(run);
  if (!key && !own) {
    wchar_t expanded[kPathCapacity];
    if (!expandSpec(expanded, kTargetDirectorySpec, kPathCapacity)) fatalSpecError(kTargetDirectorySpec);
    const DWORD length = GetFullPathNameW(expanded, static_cast<DWORD>(kPathCapacity), targetDirectory, nullptr);
    if (length == 0 || length >= kPathCapacity) fatalLimitError("the target directory path does not fit 4095 characters");
    return;
  }
  if (!formCachePaths()) fatalSpecError(hasOwnTargetSpec() ? targetDirectorySpec() : kDefaultCacheBaseSpec);
  if (key) {
    wcscpy(targetDirectory, cacheRun.keyDirectory);
    return;
  }
  wchar_t stagingName[64];
  wcscpy(targetDirectory, cacheRun.nameDirectory);
  if (!expandSpec(stagingName, kStagingSpec, 64)) fatalSpecError(kStagingSpec);
  if (!appendPath(targetDirectory, stagingName)) fatalLimitError("the target directory path does not fit 4095 characters");
}

bool cacheServesRun() {
  return cacheRun.served == CacheOutcome::Hit || cacheRun.served == CacheOutcome::Fill || cacheRun.ownCopy;
}

const wchar_t* cacheNameDirectory() { return cacheRun.nameDirectory; }
const wchar_t* cacheKeyDirectory() { return cacheRun.keyDirectory; }

CacheCalls& cacheCalls() {
  static CacheCalls calls = {SetFileInformationByHandle, GetDiskFreeSpaceExW};
  return calls;
}

void restoreCacheCalls() { cacheCalls() = CacheCalls{SetFileInformationByHandle, GetDiskFreeSpaceExW}; }

void forgetCacheState() {
  for (size_t i = 0; i < cacheRun.levelHoldCount; ++i) fileCalls.closeHandle(cacheRun.levelHolds[i]);
  if (cacheRun.keyHold != nullptr) fileCalls.closeHandle(cacheRun.keyHold);
  releaseIndexFacts(&cacheRun.index);
  cacheRun = CacheRunState{};
  forgetCacheOwners();
}
