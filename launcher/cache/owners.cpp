/*
 * Answers ownership questions for the cache's folders from two facts kept for the run: the run's
 * own holder, and whether NAME's volume keeps security. readCacheOwners has to succeed before the
 * descriptor and clean-up tests, which use the holder's SID. The volume's answer is worked out on
 * first need, from what the volume reports and then from a probe directory, so NAME's path and
 * holds should be in place by then.
 */
#include "launcher/cache/owners.h"

#include <cwchar>

#include "attached_data/target_security.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "environment/spec.h"
#include "launcher/cache/state.h"

namespace {

constexpr wchar_t kProbeSpec[] = L"probe_{PID}_{RANDOM}";

bool ownersRead = false;
RunHolder owners = {};

enum class Acls { Unknown, Kept, NotKept };
Acls volumeAcls = Acls::Unknown;
bool probeFailed = false;

}  // namespace

bool readCacheOwners() {
  if (ownersRead) return true;
  // Only success is remembered; after a failure the next call tries again.
  ownersRead = readRunHolder(&owners);
  return ownersRead;
}

const TokenFacts& cacheOwnerToken() { return owners.token; }

bool holdsRunsDescriptor(HANDLE directory) { return carriesRunsDescriptor(directory, owners.sid); }

bool cleanUpOwnerAllows(HANDLE directory) {
  return ownerAllows(volumeKeepsAcls() ? OwnerRule::Apply : OwnerRule::NotKept, directory, owners.sid);
}

bool volumeKeepsAcls() {
  if (volumeAcls != Acls::Unknown) return volumeAcls == Acls::Kept;
  // Set before the tests, so each early return below leaves Kept as the lasting answer and the
  // probe is not repeated.
  volumeAcls = Acls::Kept;
  HANDLE name = cacheRun.levelHoldCount ? cacheRun.levelHolds[cacheRun.levelHoldCount - 1] : nullptr;
  bool known = false;
  // Only a definite no settles it here. A yes, or no answer, goes on to the probe.
  if (name != nullptr && !volumeReportsAcls(name, &known) && known) {
    volumeAcls = Acls::NotKept;
    return false;
  }
  wchar_t probeName[64];
  wchar_t probe[kPathCapacity];
  if (!expandSpec(probeName, kProbeSpec, 64)) return true;
  wcscpy(probe, cacheRun.nameDirectory);
  if (!appendPath(probe, probeName)) return true;
  TargetSecurity security;
  buildTargetSecurity(&security);
  wchar_t longForm[kPathCapacity];
  const wchar_t* systemPath = longFormFor(probe, longForm, kPathCapacity);
  // Recorded apart from the answer: Kept is still returned, and cacheFolderUnwritable reports the
  // failure.
  if (!fileCalls.createDirectory(systemPath, &security.attributes)) {
    probeFailed = true;
    return true;
  }
  HANDLE made = fileCalls.createFile(systemPath, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (made != INVALID_HANDLE_VALUE) {
    if (readCacheOwners() && decideOwnerRule(made, owners.sid) == OwnerRule::NotKept) volumeAcls = Acls::NotKept;
    fileCalls.closeHandle(made);
  }
  // After the handle is closed, since a directory deleted while open lingers until its last handle
  // goes.
  fileCalls.removeDirectory(systemPath);
  return volumeAcls == Acls::Kept;
}

bool volumeAclsKnown() { return volumeAcls != Acls::Unknown; }

bool cacheFolderUnwritable() { return probeFailed; }

void forgetCacheOwners() {
  ownersRead = false;
  owners = RunHolder{};
  volumeAcls = Acls::Unknown;
  probeFailed = false;
}
