#include "launcher/cache/owners.h"

#include <cwchar>

#include "attached_data/target_security.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/system_libraries.h"
#include "environment/spec.h"
#include "launcher/cache/state.h"
#include "launcher/reclaim.h"

namespace {

constexpr wchar_t kProbeSpec[] = L"probe_{PID}_{RANDOM}";
constexpr DWORD kDescriptorCapacity = 1024;

struct Owners {
  bool read;
  TokenFacts token;
  alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  PSID holder;  // the user, or Administrators in an elevated run
};
Owners owners = {};

enum class Acls { Unknown, Kept, NotKept };
Acls volumeAcls = Acls::Unknown;
bool probeFailed = false;

}  // namespace

bool readCacheOwners() {
  if (owners.read) return true;
  DWORD error = ERROR_SUCCESS;
  if (!readTokenFacts(GetCurrentProcess(), &owners.token, &error)) return false;
  owners.holder = tokenUserSid(owners.token);
  if (owners.token.elevated) {
    DWORD size = sizeof(owners.administrators);
    if (!tokenCalls().createWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owners.administrators, &size))
      return false;
    owners.holder = owners.administrators;
  }
  owners.read = true;
  return true;
}

const TokenFacts& cacheOwnerToken() { return owners.token; }

bool holdsRunsDescriptor(HANDLE directory) {
  alignas(8) unsigned char bytes[kDescriptorCapacity];
  DWORD needed = 0;
  if (!reclaimCalls().getKernelObjectSecurity(directory, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                              bytes, sizeof bytes, &needed))
    return false;
  const size_t size = needed != 0 && needed <= sizeof bytes ? needed : sizeof bytes;
  return descriptorIsRuns(bytes, size, owners.holder);
}

bool volumeKeepsAcls() {
  if (volumeAcls != Acls::Unknown) return volumeAcls == Acls::Kept;
  volumeAcls = Acls::Kept;
  HANDLE name = cacheRun.levelHoldCount ? cacheRun.levelHolds[cacheRun.levelHoldCount - 1] : nullptr;
  DWORD flags = 0;
  if (name != nullptr &&
      reclaimCalls().getVolumeInformationByHandle(name, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_PERSISTENT_ACLS) == 0) {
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
  if (!fileCalls.createDirectory(systemPath, &security.attributes)) {
    probeFailed = true;
    return true;
  }
  HANDLE made = fileCalls.createFile(systemPath, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (made != INVALID_HANDLE_VALUE) {
    if (readCacheOwners() && !holdsRunsDescriptor(made)) volumeAcls = Acls::NotKept;
    fileCalls.closeHandle(made);
  }
  fileCalls.removeDirectory(systemPath);
  return volumeAcls == Acls::Kept;
}

bool volumeAclsKnown() { return volumeAcls != Acls::Unknown; }

bool cacheFolderUnwritable() { return probeFailed; }

void forgetCacheOwners() {
  owners = Owners{};
  volumeAcls = Acls::Unknown;
  probeFailed = false;
}
