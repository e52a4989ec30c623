#include "launcher/owner_rule.h"

#include "base/entry_handles.h"
#include "base/system_libraries.h"
#include "launcher/reclaim.h"

namespace {

// A run's directory's descriptor is a few hundred bytes at most; one that does not fit this
// is no run's.
constexpr DWORD kDescriptorCapacity = 1024;

}  // namespace

bool readRunHolder(RunHolder* holder) {
  DWORD error = ERROR_SUCCESS;
  if (!readTokenFacts(GetCurrentProcess(), &holder->token, &error)) return false;
  holder->sid = tokenUserSid(holder->token);
  if (holder->token.elevated) {
    DWORD size = sizeof(holder->administrators);
    if (!tokenCalls().createWellKnownSid(WinBuiltinAdministratorsSid, nullptr, holder->administrators, &size))
      return false;
    holder->sid = holder->administrators;
  }
  return true;
}

bool carriesRunsDescriptor(HANDLE directory, PSID holder) {
  alignas(8) unsigned char bytes[kDescriptorCapacity];
  DWORD needed = 0;
  if (!reclaimCalls().getKernelObjectSecurity(directory, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                              bytes, sizeof bytes, &needed))
    return false;
  // The length the call reports is the descriptor's; one it does not report leaves the whole
  // buffer, which the rule reads no further than its offsets say.
  const size_t size = needed != 0 && needed <= sizeof bytes ? needed : sizeof bytes;
  return descriptorIsRuns(bytes, size, holder);
}

bool volumeReportsAcls(HANDLE entry, bool* known) {
  DWORD flags = 0;
  *known = reclaimCalls().getVolumeInformationByHandle(entry, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) != FALSE;
  return *known && (flags & FILE_PERSISTENT_ACLS) != 0;
}

OwnerRule decideOwnerRule(HANDLE witness, PSID holder) {
  bool known = false;
  const bool reported = volumeReportsAcls(witness, &known);
  if (!known) return OwnerRule::Unworkable;
  if (!reported) return OwnerRule::NotKept;
  // The witness was made with a run's owner and DACL: a volume that keeps what it is given
  // reads them back. One whose descriptor cannot be read at all keeps something, but this run
  // cannot tell what.
  alignas(8) unsigned char bytes[kDescriptorCapacity];
  DWORD needed = 0;
  if (!reclaimCalls().getKernelObjectSecurity(witness, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, bytes,
                                              sizeof bytes, &needed))
    return OwnerRule::Unworkable;
  const size_t size = needed != 0 && needed <= sizeof bytes ? needed : sizeof bytes;
  return descriptorIsRuns(bytes, size, holder) ? OwnerRule::Apply : OwnerRule::NotKept;
}

bool ownerAllows(OwnerRule rule, HANDLE directory, PSID holder) {
  if (rule == OwnerRule::NotKept) return true;
  return rule == OwnerRule::Apply && carriesRunsDescriptor(directory, holder);
}

bool folderIsLocal(HANDLE folder) {
  bool known = false;
  return !isOnRemoteVolume(folder, &known) && known;
}
