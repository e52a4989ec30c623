#pragma once
// Reclaiming the target directories that earlier runs left behind: a parent killed hard, a
// child that could not be started, files held open past the twenty removal attempts, a power
// cut. The parent looks, while it waits for its child, in the folder where it made its own
// target directory, and removes the directories of runs that are over - and nothing else:
// - only names of exactly the form this launcher gives, which the last part of its spec makes
//   (by default "onefile_" + a decimal process id + "_" + six digits + "_" + eleven base64url
//   characters), and only where that part holds {PID};
// - only directories: never a file, a link or other reparse point, or anything through one.
//   The folder is opened once, as itself, and listed through its handle; each directory is
//   opened relative to it, and everything below is removed through handles
//   (environment/remove_tree.h), so that nothing put in a directory's place after it was
//   judged is ever followed;
// - only when the run is over, by two witnesses that must both agree: the process with the id
//   in the name has ended, no process has it, or the one that has it was created after the
//   directory - a process cannot have made a directory before it existed, so it has the id
//   again, as ids come back within seconds under load - and the directory opens for deletion
//   without sharing, which fails while the run's parent or its child holds it
//   (attached_data/directories.h), as both do for as long as they live. A running process that
//   is older than the directory, or whose time or the directory's cannot be read, keeps it.
//   The times never take a directory alone: one whose time reads far in the past (a file
//   server, a FAT volume after a time-zone change) can make a live run's process look younger
//   than its directory, and the hold, which decides as well, keeps that one;
// - only with the owner and DACL that a run of this one's kind gives its directory: owned by
//   the user with the user's one entry in an unelevated run, and in an elevated run owned by
//   the Administrators group with its one entry - never a directory of the user's, which the
//   user's unelevated processes could have made. This holds where the file system keeps what
//   it is given, shown by this run's own directory reading back as it was made; where it does
//   not (Wine reports FILE_PERSISTENT_ACLS yet keeps no descriptors), the owner rule cannot
//   decide and the hold and the process decide alone;
// - never on a network share, where other machines' runs are named after their own processes.
// The owner rule and the refusal of network shares are launcher/owner_rule.h's, which the
// cache's clean-up under NAME follows as well.
// The work is bounded per run (kReclaimDirectoryLimit directories, about kReclaimTimeLimitMs)
// so that a backlog clears over a few runs and never holds up the end of one; it stops at once
// when a console handler begins its clean-up.
#include <windows.h>

constexpr unsigned kReclaimDirectoryLimit = 32;
constexpr ULONGLONG kReclaimTimeLimitMs = 200;

// True, with the process id in `*processId`, for a name of exactly the built-in spec's form
// (the id in decimal without leading zeros, at most 4294967295).
bool parseRunDirectoryName(const wchar_t* name, DWORD* processId);

// The same for the last part of `spec` (one that attached_data/target_spec.h accepts): false
// also for a part without {PID}, whose directories cannot be told apart by run.
bool matchesSpecName(const wchar_t* spec, const wchar_t* name, DWORD* processId);

// What became of the process whose id a directory's name holds.
enum class NamedProcess {
  Absent,   // no process has the id
  Ended,    // a process with the id has ended; its object is only kept by a handle somewhere
  Running,  // running, and not younger than the directory (or a time cannot be read): it stays
  Successor,  // running, but created after the directory: not its maker, which has ended
  Unknown,  // there, but it cannot be looked at (another user's, a protected one)
};

// Looks up the process with the id (through reclaimCalls()), a running one against
// `directoryCreated`, the creation time of the directory that names it (FILETIME ticks, as a
// listing gives it; 0 when not known, which makes any running process Running).
NamedProcess lookUpRunProcess(DWORD processId, ULONGLONG directoryCreated);

// The process rule: whether the run that made a directory is over as far as its process goes
// (Absent, Ended or Successor). The directory's hold decides as well (see above).
bool runIsOver(NamedProcess process);

// The owner rule: whether the self-relative `descriptor` of `size` bytes (as
// GetKernelObjectSecurity gives it) holds what a run gives its target directory - the owner
// `holder`, and a protected DACL of exactly one entry, which allows exactly FILE_ALL_ACCESS to
// `holder` and is inherited by files and directories. `holder` is the user in an unelevated
// run and the Administrators group in an elevated one. The rule itself is
// attached_data/target_descriptor.h's, which an elevated child's check shares.
bool descriptorIsRuns(const unsigned char* descriptor, size_t size, PSID holder);

// The process, volume, security and clock queries of the reclaim, in one table (listing,
// opening, what a handle is, and removal go through base/file_calls.h, the token through
// base/security_calls.h). Every entry starts as the real call; tests replace entries to show
// what Wine cannot (another owner, a reparse point, a process that has the id, a slow disk)
// and put the defaults back with restoreReclaimCalls. Production code never changes it; the
// main thread alone uses it.
struct ReclaimCalls {
  HANDLE(WINAPI* openProcess)(DWORD, BOOL, DWORD);
  BOOL(WINAPI* getExitCodeProcess)(HANDLE, LPDWORD);
  BOOL(WINAPI* getProcessTimes)(HANDLE, LPFILETIME, LPFILETIME, LPFILETIME, LPFILETIME);
  BOOL(WINAPI* getVolumeInformationByHandle)(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD);
  BOOL(WINAPI* getKernelObjectSecurity)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
  ULONGLONG(WINAPI* tickCount)();
};

// The table; its security entry is found with the token calls (base/system_libraries.h) on
// first use.
ReclaimCalls& reclaimCalls();
void restoreReclaimCalls();

struct ReclaimOutcome {
  unsigned removed;  // directories removed whole
  unsigned left;     // directories whose removal began but left something, for a later run
  bool cutShort;     // ended by a bound or a console handler's clean-up before the last entry
};

// Parent role, main thread, after the child has been started: reclaims what it may in the
// folder that holds targetDirectory (whose own directory it never touches). Never fails and
// never prints: what it cannot do now is left for a later run.
ReclaimOutcome reclaimDeadRuns();
