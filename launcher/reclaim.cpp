#include "launcher/reclaim.h"

#include <cwchar>

#include "attached_data/target_descriptor.h"
#include "attached_data/target_spec.h"
#include "base/entry_handles.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "base/system_libraries.h"
#include "environment/remove_tree.h"
#include "environment/spec.h"
#include "launcher/owner_rule.h"
#include "launcher/paths.h"
#include "launcher/settings.h"

namespace {

ReclaimCalls table = {};
bool filled = false;

void fill() {
  table = ReclaimCalls{OpenProcess,
                       GetExitCodeProcess,
                       GetProcessTimes,
                       GetVolumeInformationByHandleW,
                       tokenCalls().getKernelObjectSecurity,
                       GetTickCount64};
  filled = true;
}

// ---------------------------------------------------------------- the run in progress

// When this run's reclaim began, by reclaimCalls().tickCount.
ULONGLONG reclaimStart = 0;

// Asked before each entry of the folder and of every tree being removed.
bool keepGoing() {
  if (consoleCleanupActive.load()) return false;
  return reclaimCalls().tickCount() - reclaimStart < kReclaimTimeLimitMs;
}


// This run's own directory opened as itself, never through a link, for its volume's flags and
// its security. Sharing everything, so that it stands in nobody's way.
HANDLE openDirectoryItself(const wchar_t* path) {
  return fileCalls.createFile(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// How the owner rule applies in this run (launcher/owner_rule.h), decided once, at the first
// directory that gets that far, by this run's own target directory: made with a run's owner
// and DACL a moment ago.
struct OwnerRules {
  OwnerRule rule;
  RunHolder holder;
};

OwnerRule decideFromOwnDirectory(OwnerRules& rules, const wchar_t* ownDirectory) {
  if (!readRunHolder(&rules.holder)) return OwnerRule::Unworkable;
  HANDLE own = openDirectoryItself(ownDirectory);
  if (own == INVALID_HANDLE_VALUE) return OwnerRule::Unworkable;
  const OwnerRule rule = decideOwnerRule(own, rules.holder.sid);
  fileCalls.closeHandle(own);
  return rule;
}

bool ownerAllows(HANDLE directory, OwnerRules& rules, const wchar_t* ownDirectory) {
  if (rules.rule == OwnerRule::Undecided) rules.rule = decideFromOwnDirectory(rules, ownDirectory);
  return ownerAllows(rules.rule, directory, rules.holder.sid);
}

enum class Verdict { Reclaim, Keep, StopAll };

// Everything but the removal, in this order: the process named in the name has ended (asked
// first, so that a live run's directory is never even opened); the directory opens, relative
// to the folder's handle and as itself, for deletion without sharing - which any process that
// holds it refuses: the run's parent and child each hold theirs for as long as they live, so a
// child that outlives its killed parent keeps its directory; it is a real directory by its
// handle and by its path; and, where owners are kept, it carries a run's owner and DACL. On
// Reclaim, *directory stays open (and unshared) for the removal.
Verdict judge(HANDLE folder, const ListedEntry& entry, const wchar_t* path, DWORD processId, OwnerRules& rules,
              const wchar_t* ownDirectory, HANDLE* directory) {
  if (!runIsOver(lookUpRunProcess(processId, entry.created))) return Verdict::Keep;
  HANDLE handle = nullptr;
  const ACCESS_MASK access =
      DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL;
  if (openRelative(folder, entry.name, entry.length, access, 0, FILE_DIRECTORY_FILE, &handle) != OpenOutcome::Opened)
    return Verdict::Keep;  // held (a run lives), gone, or not to be opened
  EntryFacts facts;
  const DWORD byPath = fileCalls.getFileAttributes(path);
  bool may = readEntryFacts(handle, &facts) && isRealDirectory(facts.attributes) &&
             byPath != INVALID_FILE_ATTRIBUTES && isRealDirectory(byPath) && ownerAllows(handle, rules, ownDirectory);
  if (!may) {
    fileCalls.closeHandle(handle);
    return rules.rule == OwnerRule::Unworkable ? Verdict::StopAll : Verdict::Keep;
  }
  *directory = handle;
  return Verdict::Reclaim;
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

NamedProcess lookUpRunProcess(DWORD processId, ULONGLONG directoryCreated) {
  ReclaimCalls& calls = reclaimCalls();
  HANDLE process = calls.openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER ? NamedProcess::Absent : NamedProcess::Unknown;
  NamedProcess result = NamedProcess::Unknown;
  DWORD exitCode = 0;
  // A process that ended with the code STILL_ACTIVE reads as running: it only stays longer.
  if (calls.getExitCodeProcess(process, &exitCode)) result = exitCode != STILL_ACTIVE ? NamedProcess::Ended : NamedProcess::Running;
  FILETIME created, exited, kernel, user;
  // Strictly later: a tie keeps the directory.
  if (result == NamedProcess::Running && directoryCreated != 0 &&
      calls.getProcessTimes(process, &created, &exited, &kernel, &user) &&
      ((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime) > directoryCreated)
    result = NamedProcess::Successor;
  CloseHandle(process);
  return result;
}

bool runIsOver(NamedProcess process) {
  return process == NamedProcess::Absent || process == NamedProcess::Ended || process == NamedProcess::Successor;
}

bool descriptorIsRuns(const unsigned char* descriptor, size_t size, PSID holder) {
  // The SIDs come from the token and the system, whole: their length is in their second byte.
  auto bytesOf = [](PSID sid) {
    const unsigned char* bytes = static_cast<const unsigned char*>(sid);
    return attached_format::SidBytes{bytes, 8 + 4 * static_cast<size_t>(bytes[1])};
  };
  return attached_format::checkTargetDescriptor(descriptor, size, bytesOf(holder), bytesOf(holder), bytesOf(holder),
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
  wchar_t ownDirectory[kPathCapacity];
  if (!joinPath(base, ownName, ownDirectory)) return outcome;
  // The names that the last part of the run's spec makes.
  const wchar_t* spec = runDirectorySpec() != nullptr ? runDirectorySpec() : targetDirectorySpec();

  // The folder, opened once as itself and listed through its handle; every run directory in
  // it is opened relative to that handle. A folder that is itself a link, or on a network
  // share (where other machines' runs are named after their own processes), is left alone.
  HANDLE folderHandle = nullptr;
  if (openPathItself(base, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &folderHandle) != OpenOutcome::Opened)
    return outcome;
  EntryFacts facts;
  const DWORD byPath = fileCalls.getFileAttributes(base);
  const bool usable = readEntryFacts(folderHandle, &facts) && isRealDirectory(facts.attributes) &&
                      byPath != INVALID_FILE_ATTRIBUTES && isRealDirectory(byPath) && folderIsLocal(folderHandle);
  unsigned char* buffer = usable ? static_cast<unsigned char*>(fileCalls.allocate(kListingBytes)) : nullptr;
  if (buffer == nullptr) {
    fileCalls.closeHandle(folderHandle);
    return outcome;
  }
  Listing listing;
  beginListing(&listing, buffer);
  OwnerRules rules;
  rules.rule = OwnerRule::Undecided;
  ListedEntry entry;
  wchar_t name[kPathCapacity];
  while (nextListedEntry(folderHandle, &listing, &entry)) {
    if (!keepGoing() || outcome.removed + outcome.left == kReclaimDirectoryLimit) {
      outcome.cutShort = true;
      break;
    }
    // The listing's attributes are the entry's own, a link's included: a link is passed over
    // here already, and the handle's attributes confirm it below.
    if (entry.length >= kPathCapacity || !isRealDirectory(entry.attributes)) continue;
    wmemcpy(name, entry.name, entry.length);
    name[entry.length] = L'\0';
    DWORD processId = 0;
    wchar_t path[kPathCapacity];
    if (!matchesSpecName(spec, name, &processId) || wcscmp(name, ownName) == 0 || !joinPath(base, name, path))
      continue;
    HANDLE directory = nullptr;
    const Verdict verdict = judge(folderHandle, entry, path, processId, rules, ownDirectory, &directory);
    if (verdict == Verdict::StopAll) break;
    if (verdict == Verdict::Keep) continue;
    // Once, without retries, through the handle that was judged: what stays is left for a
    // later run.
    if (removeAbandonedTreeAt(directory, path, keepGoing)) ++outcome.removed;
    else ++outcome.left;
    fileCalls.closeHandle(directory);
  }
  fileCalls.release(buffer);
  fileCalls.closeHandle(folderHandle);
  return outcome;
}
