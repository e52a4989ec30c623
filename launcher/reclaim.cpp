#include "launcher/reclaim.h"

#include <cwchar>

#include "attached_data/target_descriptor.h"
#include "attached_data/target_spec.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "base/system_libraries.h"
#include "base/token_facts.h"
#include "environment/remove_tree.h"
#include "launcher/paths.h"
#include "launcher/settings.h"
#include "environment/spec.h"

namespace {


// Our own directory's descriptor is a few hundred bytes at most; one that does not fit this
// is no run's.
constexpr DWORD kDescriptorCapacity = 1024;

ReclaimCalls table = {};
bool filled = false;

void fill() {
  table = ReclaimCalls{OpenProcess,
                       GetExitCodeProcess,
                       GetProcessTimes,
                       GetFileInformationByHandle,
                       GetVolumeInformationByHandleW,
                       tokenCalls().getKernelObjectSecurity,
                       GetTickCount64};
  filled = true;
}


ULONGLONG fileTimeValue(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// ---------------------------------------------------------------- the run in progress

// When this run's reclaim began, by reclaimCalls().tickCount.
ULONGLONG reclaimStart = 0;

// Asked before each entry of the folder and of every tree being removed.
bool keepGoing() {
  if (consoleCleanupActive.load()) return false;
  return reclaimCalls().tickCount() - reclaimStart < kReclaimTimeLimitMs;
}

}  // namespace

NamedProcess lookUpRunProcess(DWORD processId, ULONGLONG* created) {
  ReclaimCalls& calls = reclaimCalls();
  HANDLE process = calls.openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER ? NamedProcess::Absent : NamedProcess::Unknown;
  NamedProcess result = NamedProcess::Unknown;
  DWORD exitCode = 0;
  FILETIME creation, exit, kernel, user;
  if (calls.getExitCodeProcess(process, &exitCode)) {
    // A process that ended with the code STILL_ACTIVE reads as running: it only stays longer.
    if (exitCode != STILL_ACTIVE) {
      result = NamedProcess::Ended;
    } else if (calls.getProcessTimes(process, &creation, &exit, &kernel, &user)) {
      *created = fileTimeValue(creation);
      result = NamedProcess::Running;
    }
  }
  CloseHandle(process);
  return result;
}

namespace {

// A directory opened as itself, never through a link: for its attributes, its creation time
// and its security. Sharing everything, so that it stands in nobody's way.
HANDLE openDirectoryItself(const wchar_t* path) {
  return fileCalls.createFile(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

struct DescriptorBuffer {
  alignas(8) unsigned char bytes[kDescriptorCapacity];
  size_t size;  // of the descriptor read into `bytes`
};

// The directory's owner and DACL, self-relative. The length the call reports is the
// descriptor's; one it does not report leaves the whole buffer, which the rule reads no
// further than its offsets say.
bool readDescriptor(HANDLE directory, DescriptorBuffer* buffer) {
  DWORD needed = 0;
  if (!reclaimCalls().getKernelObjectSecurity(directory, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                              buffer->bytes, sizeof(buffer->bytes), &needed))
    return false;
  buffer->size = needed != 0 && needed <= sizeof(buffer->bytes) ? needed : sizeof(buffer->bytes);
  return true;
}

// How the owner rule applies in this run, decided once, at the first directory that gets
// that far.
enum class OwnerRule {
  Undecided,
  Apply,       // the file system keeps owners and DACLs: every directory must pass
  NotKept,     // it keeps none, or not what it is given: the name and the process decide
  Unworkable,  // this run cannot tell: it reclaims nothing
};

struct OwnerRules {
  OwnerRule rule;
  TokenFacts token;
  alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  PSID user;
  PSID holder;
};

// Whether the file system keeps what it is given: asked of the volume, then shown by this
// run's own target directory, which was made with a run's owner and DACL a moment ago.
OwnerRule decideOwnerRule(OwnerRules& rules, const wchar_t* ownDirectory) {
  DWORD error = ERROR_SUCCESS;
  if (!readTokenFacts(GetCurrentProcess(), &rules.token, &error)) return OwnerRule::Unworkable;
  rules.user = tokenUserSid(rules.token);
  rules.holder = rules.user;
  if (rules.token.elevated) {
    DWORD size = sizeof(rules.administrators);
    if (!tokenCalls().createWellKnownSid(WinBuiltinAdministratorsSid, nullptr, rules.administrators, &size))
      return OwnerRule::Unworkable;
    rules.holder = rules.administrators;
  }
  HANDLE own = openDirectoryItself(ownDirectory);
  if (own == INVALID_HANDLE_VALUE) return OwnerRule::Unworkable;
  OwnerRule rule = OwnerRule::Unworkable;
  DWORD flags = 0;
  if (reclaimCalls().getVolumeInformationByHandle(own, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    DescriptorBuffer descriptor;
    if ((flags & FILE_PERSISTENT_ACLS) == 0)
      rule = OwnerRule::NotKept;
    else if (readDescriptor(own, &descriptor))
      rule = descriptorIsRuns(descriptor.bytes, descriptor.size, rules.user, rules.holder) ? OwnerRule::Apply
                                                                                          : OwnerRule::NotKept;
  }
  fileCalls.closeHandle(own);
  return rule;
}

// Everything but the removal: a real directory, a run that is over, and where owners are
// kept, a run's owner and DACL.
bool mayReclaim(const wchar_t* path, DWORD processId, OwnerRules& rules, const wchar_t* ownDirectory) {
  HANDLE directory = openDirectoryItself(path);
  if (directory == INVALID_HANDLE_VALUE) return false;
  bool may = false;
  BY_HANDLE_FILE_INFORMATION information;
  if (reclaimCalls().getFileInformationByHandle(directory, &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    ULONGLONG processCreated = 0;
    const NamedProcess process = lookUpRunProcess(processId, &processCreated);
    if (runIsOver(process, processCreated, fileTimeValue(information.ftCreationTime))) {
      if (rules.rule == OwnerRule::Undecided) rules.rule = decideOwnerRule(rules, ownDirectory);
      if (rules.rule == OwnerRule::NotKept) {
        may = true;
      } else if (rules.rule == OwnerRule::Apply) {
        DescriptorBuffer descriptor;
        may = readDescriptor(directory, &descriptor) &&
              descriptorIsRuns(descriptor.bytes, descriptor.size, rules.user, rules.holder);
      }
    }
  }
  fileCalls.closeHandle(directory);
  return may;
}

// `folder` + "\" + `name` into `out` (capacity kPathCapacity); false when it does not fit.
bool joinPath(const wchar_t* folder, const wchar_t* name, wchar_t* out) {
  const size_t folderLength = wcslen(folder);
  const size_t nameLength = wcslen(name);
  if (folderLength + 1 + nameLength >= kPathCapacity) return false;
  wmemcpy(out, folder, folderLength);
  out[folderLength] = L'\\';
  wmemcpy(out + folderLength + 1, name, nameLength + 1);
  return true;
}

}  // namespace

bool parseRunDirectoryName(const wchar_t* name, DWORD* processId) {
  return matchesSpecName(kTargetDirectorySpec, name, processId);
}

bool matchesSpecName(const wchar_t* spec, const wchar_t* name, DWORD* processId) {
  const size_t count = wcslen(spec);
  uint32_t id = 0;
  bool hasId = false;
  // Without {PID} nothing tells whose run a directory was: such names are never taken.
  if (!attached_format::matchRunName(spec, attached_format::lastPartBegin(spec, count), count, name, &id, &hasId) ||
      !hasId)
    return false;
  *processId = id;
  return true;
}

bool runIsOver(NamedProcess process, ULONGLONG processCreated, ULONGLONG directoryCreated) {
  switch (process) {
    case NamedProcess::Absent:
    case NamedProcess::Ended:
      return true;
    case NamedProcess::Running:
      // Older than its directory (give or take the slack): the run that made it, still going.
      return processCreated > directoryCreated && processCreated - directoryCreated > kReclaimCreationSlack;
    case NamedProcess::Unknown:
      break;
  }
  return false;
}

bool descriptorIsRuns(const unsigned char* descriptor, size_t size, PSID user, PSID holder) {
  // The SIDs come from the token and the system, whole: their length is in their second byte.
  auto bytesOf = [](PSID sid) {
    const unsigned char* bytes = static_cast<const unsigned char*>(sid);
    return attached_format::SidBytes{bytes, 8 + 4 * static_cast<size_t>(bytes[1])};
  };
  return attached_format::checkTargetDescriptor(descriptor, size, bytesOf(user), bytesOf(holder), bytesOf(holder),
                                                attached_format::EntryMatch::Exactly) ==
         attached_format::DescriptorVerdict::Ok;
}

ReclaimCalls& reclaimCalls() {
  if (!filled) fill();
  return table;
}

void restoreReclaimCalls() { fill(); }

ReclaimOutcome reclaimDeadRuns() {
  ReclaimOutcome outcome = {0, 0, false};
  reclaimStart = reclaimCalls().tickCount();

  // The folder that holds targetDirectory, in the "\\?\" form where it fits, and the own
  // directory's name, which is never touched.
  wchar_t folder[kPathCapacity];
  const size_t length = wcsnlen(targetDirectory, kPathCapacity);
  if (length == 0 || length == kPathCapacity) return outcome;
  wmemcpy(folder, targetDirectory, length + 1);
  wchar_t* lastBackslash = wcsrchr(folder, L'\\');
  if (lastBackslash == nullptr) return outcome;
  *lastBackslash = L'\0';
  const wchar_t* ownName = targetDirectory + (lastBackslash - folder) + 1;
  wchar_t longFolder[kPathCapacity];
  const wchar_t* base = addLongPathPrefix(folder, longFolder, kPathCapacity) ? longFolder : folder;
  // The names that the spec's last part makes: the listing asks for its literal beginning.
  const wchar_t* spec = runDirectorySpec() != nullptr ? runDirectorySpec() : targetDirectorySpec();
  const size_t specLength = wcslen(spec);
  const size_t partBegin = attached_format::lastPartBegin(spec, specLength);
  wchar_t namePattern[attached_format::kMaxTargetSpecUnits + 2];
  size_t patternLength = 0;
  for (size_t k = partBegin; k < specLength && spec[k] != L'{'; ++k) namePattern[patternLength++] = spec[k];
  namePattern[patternLength++] = L'*';
  namePattern[patternLength] = L'\0';
  wchar_t ownDirectory[kPathCapacity];
  wchar_t pattern[kPathCapacity];
  if (!joinPath(base, ownName, ownDirectory) || !joinPath(base, namePattern, pattern)) return outcome;

  // The pattern spares a walk over the whole folder; it may also match short names, so every
  // name is checked whole below.
  WIN32_FIND_DATAW entry;
  HANDLE listing = fileCalls.findFirstFile(pattern, &entry);
  if (listing == INVALID_HANDLE_VALUE) return outcome;
  OwnerRules rules;
  rules.rule = OwnerRule::Undecided;
  do {
    if (!keepGoing() || outcome.removed + outcome.left == kReclaimDirectoryLimit) {
      outcome.cutShort = true;
      break;
    }
    DWORD processId = 0;
    // The listing's attributes are the entry's own, a link's included: a link is passed over
    // here already, and the handle's attributes confirm it below.
    if (!matchesSpecName(spec, entry.cFileName, &processId) || wcscmp(entry.cFileName, ownName) == 0 ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      continue;
    wchar_t path[kPathCapacity];
    if (!joinPath(base, entry.cFileName, path) || !mayReclaim(path, processId, rules, ownDirectory)) {
      if (rules.rule == OwnerRule::Unworkable) break;
      continue;
    }
    // Once, without retries: what stays is left for a later run.
    if (removeAbandonedTree(path, keepGoing)) ++outcome.removed;
    else ++outcome.left;
  } while (fileCalls.findNextFile(listing, &entry));
  fileCalls.findClose(listing);
  return outcome;
}
