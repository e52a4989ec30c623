// The reclaim of dead runs' directories in process: its pure rules (the name, the liveness, the
// owner and DACL), a real reclaim over a folder on Wine's disk, and through the seams what Wine
// cannot show (another owner, an elevated run's directory, a reparse point, a reused process
// id, the time bound).
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file_calls.h"
#include "base/run_state.h"
#include "base/security_calls.h"
#include "attached_data/directories.h"
#include "environment/remove_tree.h"
#include "launcher/reclaim.h"
#include "tests/windows/reclaim/run_directories.h"
#include "tests/windows/support/links.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/seams.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFileBytes;
using reclaimtest::deadProcessId;
using reclaimtest::makeRunDirectory;
using reclaimtest::runName;
using namespace seams;

// ---------------------------------------------------------------- helpers

void makeReadOnly(const fs::path& path) {
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

// ---------------------------------------------------------------- the name

struct NameRow {
  const wchar_t* name;
  bool matches;
  DWORD processId;
};

void PrintTo(const NameRow& row, std::ostream* os) {
  char narrow[128];
  snprintf(narrow, sizeof narrow, "%ls", row.name);
  *os << narrow;
}

class RunDirectoryName : public ::testing::TestWithParam<NameRow> {};

TEST_P(RunDirectoryName, MatchesExactlyTheLaunchersForm) {
  const NameRow& row = GetParam();
  DWORD processId = 12345;
  EXPECT_EQ(parseRunDirectoryName(row.name, &processId), row.matches);
  if (row.matches) {
    EXPECT_EQ(processId, row.processId);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, RunDirectoryName,
    ::testing::Values(NameRow{L"onefile_812_000005_IQHFT9HQGrI", true, 812},
                      NameRow{L"onefile_4294967295_123456_-_________-", true, 4294967295u},
                      NameRow{L"onefile_0_000000_AAAAAAAAAAA", true, 0},
                      NameRow{L"onefile_7_999999_zzzzzzzzzz_", true, 7},
                      // wrong digit counts
                      NameRow{L"onefile_812_00005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_812_0000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile__000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_4294967296_000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_12345678901_000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_0812_000005_IQHFT9HQGrI", false, 0},
                      // wrong lengths of the random part
                      NameRow{L"onefile_812_000005_IQHFT9HQGr", false, 0},
                      NameRow{L"onefile_812_000005_IQHFT9HQGrIx", false, 0},
                      // other characters
                      NameRow{L"onefile_812_000005_IQHFT9HQG+I", false, 0},
                      NameRow{L"onefile_812_000005_IQHFT9HQG.I", false, 0},
                      NameRow{L"onefile_8a2_000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_812_00000x_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_812-000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_812_000005-IQHFT9HQGrI", false, 0},
                      NameRow{L"onefile_\x0661\x0662_000005_IQHFT9HQGrI", false, 0},
                      // other prefixes
                      NameRow{L"OneFile_812_000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"onefiles_812_000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"xonefile_812_000005_IQHFT9HQGrI", false, 0},
                      NameRow{L"ONEFIL~1", false, 0},
                      NameRow{L"onefile_run", false, 0},
                      NameRow{L"", false, 0}),
    [](const ::testing::TestParamInfo<NameRow>& info) { return "n" + std::to_string(info.index); });

// ---------------------------------------------------------------- the liveness rule

// A running process with the id keeps the directory unless it is younger than the directory.
TEST(RunLiveness, OnlyAnAbsentEndedOrYoungerProcessLetsTheDirectoryGo) {
  struct Row {
    const char* what;
    NamedProcess process;
    bool over;
  };
  const Row rows[] = {
      {"no process has the id", NamedProcess::Absent, true},
      {"the process has ended", NamedProcess::Ended, true},
      {"there but not to be looked at", NamedProcess::Unknown, false},
      {"running, not younger than the directory", NamedProcess::Running, false},
      {"running, created after the directory: the id came back", NamedProcess::Successor, true},
  };
  for (const Row& row : rows) EXPECT_EQ(runIsOver(row.process), row.over) << row.what;
}

// ---------------------------------------------------------------- the owner rule

TEST(RunOwnerRule, AcceptsOnlyTheOwnerAndDaclThatARunOfTheSameKindGives) {
  std::vector<unsigned char> user = currentUserSid();
  std::vector<unsigned char> administrators = sidOf(WinBuiltinAdministratorsSid);
  std::vector<unsigned char> other = sidOf(WinLocalServiceSid);
  std::vector<unsigned char> everyone = sidOf(WinWorldSid);
  PSID u = user.data(), a = administrators.data(), o = other.data(), e = everyone.data();
  struct Row {
    const char* what;
    std::vector<unsigned char> sd;
    bool unelevated;  // seen from an unelevated run (holder: the user)
    bool elevated;    // seen from an elevated one (holder: Administrators)
  };
  const Row rows[] = {
      {"an unelevated run's", descriptor(u, {{u, FILE_ALL_ACCESS, kInherit, false}}, true), true, false},
      {"an elevated run's, owned by Administrators", descriptor(a, {{a, FILE_ALL_ACCESS, kInherit, false}}, true),
       false, true},
      // The user's unelevated processes could make this one: never an elevated run's.
      {"Administrators' DACL, owned by the user", descriptor(u, {{a, FILE_ALL_ACCESS, kInherit, false}}, true), false,
       false},
      {"another owner", descriptor(o, {{u, FILE_ALL_ACCESS, kInherit, false}}, true), false, false},
      {"another owner with Administrators' DACL", descriptor(o, {{a, FILE_ALL_ACCESS, kInherit, false}}, true),
       false, false},
      {"the user's, DACL not protected", descriptor(u, {{u, FILE_ALL_ACCESS, kInherit, false}}, false), false,
       false},
      {"a second entry", descriptor(u, {{u, FILE_ALL_ACCESS, kInherit, false}, {e, FILE_GENERIC_READ, kInherit, false}},
                                    true),
       false, false},
      {"an entry for everyone", descriptor(u, {{e, FILE_ALL_ACCESS, kInherit, false}}, true), false, false},
      {"a deny entry", descriptor(u, {{u, FILE_ALL_ACCESS, kInherit, true}}, true), false, false},
      {"less than full control", descriptor(u, {{u, FILE_GENERIC_READ, kInherit, false}}, true), false, false},
      {"not handed down", descriptor(u, {{u, FILE_ALL_ACCESS, 0, false}}, true), false, false},
      {"handed down to files only", descriptor(u, {{u, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE, false}}, true), false,
       false},
      {"an empty DACL", descriptor(u, {}, true), false, false},
      {"no DACL at all (everyone may do anything)", descriptor(u, {}, true, /*nullDacl=*/true), false, false},
  };
  for (const Row& row : rows) {
    std::vector<unsigned char> sd = row.sd;
    EXPECT_EQ(descriptorIsRuns(sd.data(), sd.size(), u), row.unelevated) << row.what << ", seen unelevated";
    EXPECT_EQ(descriptorIsRuns(sd.data(), sd.size(), a), row.elevated) << row.what << ", seen elevated";
  }
}

// ---------------------------------------------------------------- reclaim over a real folder

class Reclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = scratch_.path() / runName(GetCurrentProcessId(), 1);
    fs::create_directory(own_);
    const std::wstring text = own_.wstring();
    wcsncpy(targetDirectory, text.c_str(), kPathCapacity - 1);
    consoleCleanupActive = false;
  }
  void TearDown() override {
    restoreFileCalls();
    restoreSecurityCalls();
    restoreReclaimCalls();
    resetSeams();
    consoleCleanupActive = false;
    targetDirectory[0] = L'\0';
  }

  std::set<std::wstring> entries() const {
    std::set<std::wstring> names;
    for (const auto& e : fs::directory_iterator(scratch_.path())) names.insert(e.path().filename().wstring());
    return names;
  }

  ScratchDir scratch_{L"reclaim"};
  fs::path own_;
};

// 40 directories of dead runs, one holding a read-only file below a read-only directory, go
// within a few runs; the own directory, one named after a live process that is older than it,
// the look-alikes and a file with the pattern's name stay.
TEST_F(Reclaim, DeadRunsGoWithinAFewRunsAndNothingElseIsTouched) {
  std::set<std::wstring> dead;
  for (unsigned i = 0; i < 40; ++i) {
    const std::wstring name = runName(deadProcessId(i), 100 + i);
    makeRunDirectory(scratch_.path() / name);
    dead.insert(name);
  }
  const fs::path readOnly = scratch_.path() / *dead.begin();
  makeReadOnly(readOnly / L"data" / L"text" / L"greeting.txt");
  makeReadOnly(readOnly / L"data" / L"text");

  const DWORD deadId = deadProcessId(99);
  const std::wstring d = std::to_wstring(deadId);
  const std::vector<std::wstring> kept = {
      own_.filename().wstring(),
      runName(GetCurrentProcessId(), 2),  // a live process, older than the directory
      L"onefile_" + d + L"_00005_Ab-_0000001",
      L"onefile_" + d + L"_0000005_Ab-_0000001",
      L"onefile_" + d + L"_000005_Ab-_000001",
      L"onefile_" + d + L"_000005_Ab-_00000001",
      L"onefile_" + d + L"_000005_Ab+_0000001",
      L"onefile_" + d + L"_000005_Ab-_0000001.old",
      L"Onefile_" + d + L"_000005_Ab-_0000001",
      L"onefile-" + d + L"_000005_Ab-_0000001",
      L"tmp_onefile_" + d + L"_000005_Ab-_0000001",
  };
  for (size_t i = 1; i < kept.size(); ++i) makeRunDirectory(scratch_.path() / kept[i]);
  const std::wstring file = runName(deadId, 7);
  writeFileBytes(scratch_.path() / file, "a file, not a directory");

  std::set<std::wstring> expected(kept.begin(), kept.end());
  expected.insert(file);
  std::set<std::wstring> all = expected;
  all.insert(dead.begin(), dead.end());
  ASSERT_EQ(entries(), all);

  // Each run stops at 32 directories or about 200 ms, whichever comes first: on a busy machine
  // under Wine the time, so the number of runs depends on the machine.
  unsigned runs = 0, removed = 0, left = 0;
  std::string times;
  while (entries() != expected && runs < 60) {
    const auto started = std::chrono::steady_clock::now();
    const ReclaimOutcome outcome = reclaimDeadRuns();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(outcome.removed, kReclaimDirectoryLimit);
    EXPECT_LT(ms, 2000.0) << "far beyond the time bound";
    times += " " + std::to_string(outcome.removed) + " in " + std::to_string(static_cast<int>(ms)) + " ms;";
    removed += outcome.removed;
    left += outcome.left;
    ++runs;
  }
  std::printf("40 dead runs' directories, run by run:%s\n", times.c_str());
  // A removal that the time bound stops half way counts as left; a later run finishes it.
  EXPECT_EQ(removed, 40u) << left << " left half way";
  EXPECT_EQ(entries(), expected);
}

// With a clock that stands still only the count bounds a run: 32 directories, then the rest.
// The times are the whole cost of reclaiming 40 directories, unbounded by time.
TEST_F(Reclaim, StopsAtTheDirectoryLimit) {
  for (unsigned i = 0; i < 40; ++i) makeRunDirectory(scratch_.path() / runName(deadProcessId(i), i));
  reclaimCalls().tickCount = []() -> ULONGLONG { return 1000; };
  auto started = std::chrono::steady_clock::now();
  const ReclaimOutcome first = reclaimDeadRuns();
  const double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(first.removed, kReclaimDirectoryLimit);
  EXPECT_TRUE(first.cutShort);
  EXPECT_EQ(entries().size(), 1u + 40u - kReclaimDirectoryLimit);
  started = std::chrono::steady_clock::now();
  const ReclaimOutcome second = reclaimDeadRuns();
  const double secondMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(second.removed, 40u - kReclaimDirectoryLimit);
  EXPECT_FALSE(second.cutShort);
  EXPECT_EQ(entries().size(), 1u);
  std::printf("40 dead runs' directories without the time bound: %u in %.1f ms, then %u in %.1f ms\n",
              first.removed, firstMs, second.removed, secondMs);
}

// A removal that cannot finish (a file held open) is tried once and left for a later run.
TEST_F(Reclaim, ADirectoryThatDoesNotGoWholeIsLeftForALaterRun) {
  const fs::path held = scratch_.path() / runName(deadProcessId(1), 1);
  makeRunDirectory(held);
  HANDLE file = CreateFileW((held / L"app.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const ReclaimOutcome outcome = reclaimDeadRuns();
  EXPECT_EQ(outcome.removed, 0u);
  EXPECT_EQ(outcome.left, 1u);
  EXPECT_TRUE(fs::exists(held / L"app.dll"));
  EXPECT_FALSE(fs::exists(held / L"data")) << "the rest goes already";
  CloseHandle(file);
  EXPECT_EQ(reclaimDeadRuns().removed, 1u);
  EXPECT_FALSE(fs::exists(held));
}

TEST_F(Reclaim, NothingIsTouchedOnceAConsoleHandlerCleansUp) {
  const fs::path dead = scratch_.path() / runName(deadProcessId(1), 1);
  makeRunDirectory(dead);
  consoleCleanupActive = true;
  const ReclaimOutcome outcome = reclaimDeadRuns();
  EXPECT_EQ(outcome.removed + outcome.left, 0u);
  EXPECT_TRUE(outcome.cutShort);
  EXPECT_TRUE(fs::exists(dead / L"data" / L"values.bin"));
}

// ---------------------------------------------------------------- through the seams

// The time bound: a clock that moves 8 ms with every look, which the reclaim takes before each
// entry of the folder and of a tree. The budget ends within a run's removal, which stops half
// way; later runs finish it.
ULONGLONG fakeNow = 0;
ULONGLONG WINAPI slowClock() { return fakeNow += 8; }

TEST_F(Reclaim, TheTimeBoundCutsARunShortAndLaterRunsFinish) {
  for (unsigned i = 0; i < 6; ++i) makeRunDirectory(scratch_.path() / runName(deadProcessId(i), i));
  reclaimCalls().tickCount = slowClock;
  const ReclaimOutcome first = reclaimDeadRuns();
  EXPECT_TRUE(first.cutShort);
  EXPECT_LT(first.removed, 6u);
  EXPECT_GT(entries().size(), 1u);
  unsigned runs = 1;
  while (entries().size() > 1 && runs < 40) {
    reclaimDeadRuns();
    ++runs;
  }
  EXPECT_EQ(entries(), std::set<std::wstring>{own_.filename().wstring()}) << "after " << runs << " runs";
  EXPECT_GT(runs, 2u);
}

// The process rule as the system answers it: a process with the id (its maker, or another
// that has the id again, which its creation time tells), one that has ended, one that cannot
// be looked at.
TEST_F(Reclaim, TheProcessNamedInTheNameDecidesAsTheSystemAnswers) {
  struct Row {
    const char* what;
    ProcessFake fake;
    bool removed;
  };
  const Row rows[] = {
      {"no such process", {ERROR_INVALID_PARAMETER, STILL_ACTIVE, Born::Before}, true},
      {"a running process with the id, older than the directory", {0, STILL_ACTIVE, Born::Before}, false},
      {"a running process with the id, created after the directory", {0, STILL_ACTIVE, Born::After}, true},
      {"a running process with the id, its time unreadable", {0, STILL_ACTIVE, Born::Unreadable}, false},
      {"ended, its object still held", {0, 0, Born::Before}, true},
      {"another user's process, not to be opened", {ERROR_ACCESS_DENIED, STILL_ACTIVE, Born::After}, false},
  };
  reclaimCalls().openProcess = fakeOpenProcess;
  reclaimCalls().getExitCodeProcess = fakeExitCode;
  reclaimCalls().getProcessTimes = fakeProcessTimes;
  for (const Row& row : rows) {
    // Named after this process, which is alive: only the faked answers make it dead.
    const fs::path dir = scratch_.path() / runName(GetCurrentProcessId(), 500);
    makeRunDirectory(dir);
    directoryBorn = creationTimeOf(dir.c_str());
    processFake = row.fake;
    reclaimDeadRuns();
    EXPECT_EQ(!fs::exists(dir), row.removed) << row.what;
    testsupport::forceRemoveAll(dir);
  }
}

// A younger process with the id does not take a directory that a live run still holds: the
// hold decides as well.
TEST_F(Reclaim, AYoungerProcessWithTheIdLeavesAHeldDirectory) {
  const fs::path dir = scratch_.path() / runName(GetCurrentProcessId(), 501);
  makeRunDirectory(dir);
  directoryBorn = creationTimeOf(dir.c_str());
  HANDLE held = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  processFake = {0, STILL_ACTIVE, Born::After};
  reclaimCalls().openProcess = fakeOpenProcess;
  reclaimCalls().getExitCodeProcess = fakeExitCode;
  reclaimCalls().getProcessTimes = fakeProcessTimes;
  reclaimDeadRuns();
  CloseHandle(held);
  EXPECT_TRUE(fs::exists(dir / L"app.dll"));
}

// A reparse point in the folder - a junction or a directory link to elsewhere - is never
// entered or removed, whether the listing or the opened handle shows it (Wine makes none that
// its handles show).
DWORD reparseOn = 0;  // 1: in the listing's attributes, 2: in the handle's
std::wstring reparseName;
BOOL WINAPI reparseListing(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (!GetFileInformationByHandleEx(h, kind, data, size)) return FALSE;
  if (reparseOn == 1 && (kind == FileFullDirectoryInfo || kind == FileFullDirectoryRestartInfo)) {
    for (auto* entry = static_cast<FILE_FULL_DIR_INFO*>(data);;
         entry = reinterpret_cast<FILE_FULL_DIR_INFO*>(reinterpret_cast<unsigned char*>(entry) + entry->NextEntryOffset)) {
      if (std::wstring(entry->FileName, entry->FileNameLength / sizeof(wchar_t)) == reparseName)
        entry->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      if (entry->NextEntryOffset == 0) break;
    }
  }
  return TRUE;
}
// The listing's answers, and the attributes that a handle reads of itself.
BOOL WINAPI reparseInformation(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (!reparseListing(h, kind, data, size)) return FALSE;
  if (reparseOn == 2 && kind == FileBasicInfo && openedNames[h] == reparseName)
    static_cast<FILE_BASIC_INFO*>(data)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

TEST_F(Reclaim, AReparsePointIsNeverEnteredOrRemoved) {
  fileCalls.getFileInformationByHandleEx = reparseInformation;
  fileCalls.createFile = recordingCreateFile;
  fileCalls.ntOpenFile = recordingNtOpenFile;
  for (DWORD where : {1, 2}) {
    reparseOn = where;
    reparseName = runName(deadProcessId(1), where);
    const std::wstring plain = runName(deadProcessId(2), where);
    makeRunDirectory(scratch_.path() / reparseName);
    makeRunDirectory(scratch_.path() / plain);
    reclaimDeadRuns();
    EXPECT_TRUE(fs::exists(scratch_.path() / reparseName / L"app.dll")) << "shown by " << (where == 1 ? "the listing" : "the handle");
    EXPECT_FALSE(fs::exists(scratch_.path() / plain));
    testsupport::forceRemoveAll(scratch_.path() / reparseName);
  }
  openedNames.clear();
}

// Owners and DACLs where the file system keeps them: the volume says so, this run's own
// directory reads back as made, and each directory answers the descriptor its name is given
// here. A token that says elevated or not.
class ReclaimOwners : public Reclaim {
 protected:
  void SetUp() override {
    Reclaim::SetUp();
    fileCalls.createFile = recordingCreateFile;
    fileCalls.ntOpenFile = recordingNtOpenFile;
    reclaimCalls().getVolumeInformationByHandle = aclVolume;
    reclaimCalls().getKernelObjectSecurity = keptSecurity;
    securityCalls().getTokenInformation = elevationToken;
    user_ = currentUserSid();
    administrators_ = sidOf(WinBuiltinAdministratorsSid);
    other_ = sidOf(WinLocalServiceSid);
    volumeKeepsAcls = true;
  }
  std::vector<unsigned char> runs(bool elevated) {
    PSID holder = elevated ? administrators_.data() : user_.data();
    return descriptor(elevated ? administrators_.data() : user_.data(), {{holder, FILE_ALL_ACCESS, kInherit, false}},
                      true);
  }
  std::vector<unsigned char> user_, administrators_, other_;
};

TEST_F(ReclaimOwners, OnlyADirectoryWithTheRunsOwnerAndDaclGoes) {
  for (bool elevated : {false, true}) {
    fakeElevated = elevated;
    descriptors.clear();
    descriptors[own_.filename().wstring()] = runs(elevated);
    const std::wstring same = runName(deadProcessId(1), elevated), otherKind = runName(deadProcessId(2), elevated),
                       otherOwner = runName(deadProcessId(3), elevated), unreadable = runName(deadProcessId(4), elevated);
    descriptors[same] = runs(elevated);
    // An elevated run's directory seen from an unelevated run, and the other way round.
    descriptors[otherKind] = runs(!elevated);
    PSID holder = elevated ? administrators_.data() : user_.data();
    descriptors[otherOwner] = descriptor(other_.data(), {{holder, FILE_ALL_ACCESS, kInherit, false}}, true);
    for (const std::wstring& name : {same, otherKind, otherOwner, unreadable}) makeRunDirectory(scratch_.path() / name);
    const ReclaimOutcome outcome = reclaimDeadRuns();
    const char* kind = elevated ? "elevated" : "unelevated";
    EXPECT_EQ(outcome.removed, 1u) << kind;
    EXPECT_FALSE(fs::exists(scratch_.path() / same)) << kind;
    EXPECT_TRUE(fs::exists(scratch_.path() / otherKind / L"app.dll")) << kind << ": a run of the other kind's";
    EXPECT_TRUE(fs::exists(scratch_.path() / otherOwner / L"app.dll")) << kind << ": another owner's";
    EXPECT_TRUE(fs::exists(scratch_.path() / unreadable / L"app.dll")) << kind << ": a descriptor not to be read";
    for (const std::wstring& name : {otherKind, otherOwner, unreadable}) testsupport::forceRemoveAll(scratch_.path() / name);
  }
}

// Where the file system keeps no owners (the volume says so, or the own directory reads back
// other than it was made, as under Wine), the name and the process decide alone; where this
// run cannot tell, nothing goes.
TEST_F(ReclaimOwners, WithoutKeptOwnersTheNameAndTheProcessDecideAndWhenInDoubtNothingGoes) {
  struct Row {
    const char* what;
    bool volumeKeeps;
    bool ownReadable;
    bool ownAsMade;
    bool removed;
  };
  const Row rows[] = {
      {"the volume keeps none", false, false, false, true},
      {"the own directory reads back otherwise", true, true, false, true},
      {"the own directory reads back as made", true, true, true, false},
      {"the own directory's descriptor cannot be read", true, false, false, false},
  };
  fakeElevated = false;
  for (const Row& row : rows) {
    volumeKeepsAcls = row.volumeKeeps;
    descriptors.clear();
    if (row.ownReadable)
      descriptors[own_.filename().wstring()] =
          row.ownAsMade ? runs(false) : descriptor(user_.data(), {{user_.data(), FILE_ALL_ACCESS, 0, false}}, false);
    const std::wstring name = runName(deadProcessId(1), 9);
    // Another owner's: it goes only where owners are not kept.
    descriptors[name] = descriptor(other_.data(), {{other_.data(), FILE_ALL_ACCESS, kInherit, false}}, true);
    makeRunDirectory(scratch_.path() / name);
    reclaimDeadRuns();
    EXPECT_EQ(!fs::exists(scratch_.path() / name), row.removed) << row.what;
    testsupport::forceRemoveAll(scratch_.path() / name);
  }
}

// ---------------------------------------------------------------- the removal of a dead run's tree

bool neverStop() { return true; }
int budget = 0;
bool someSteps() { return --budget >= 0; }

TEST(AbandonedTree, ClearsReadOnlyAndStopsWhenAskedLeavingTheRestForLater) {
  ScratchDir scratch(L"abandoned");
  const fs::path tree = scratch.path() / L"tree";
  makeRunDirectory(tree);
  makeRunDirectory(tree / L"nested");
  makeReadOnly(tree / L"app.dll");
  makeReadOnly(tree / L"nested" / L"data");
  makeReadOnly(tree);
  // The run's own removal leaves read-only things alone.
  EXPECT_FALSE(removeTree(tree.c_str()));
  EXPECT_TRUE(fs::exists(tree / L"app.dll"));

  budget = 1;
  EXPECT_FALSE(removeAbandonedTree(tree.c_str(), someSteps));
  EXPECT_TRUE(fs::exists(tree)) << "stopped after one entry";
  EXPECT_TRUE(removeAbandonedTree(tree.c_str(), neverStop));
  EXPECT_FALSE(fs::exists(tree));
}

// ---------------------------------------------------------------- the hold

// A run whose process rule says dead - its parent killed - but whose child lives on and holds
// the directory as every child does: kept whole while it is held, reclaimed once let go.
TEST_F(Reclaim, ADirectoryThatAChildStillHoldsIsKeptWhole) {
  const fs::path orphan = scratch_.path() / runName(deadProcessId(3), 3);
  makeRunDirectory(orphan);
  const std::set<std::wstring> before = {L"app.dll", L"data"};
  // The child's own hold, taken as a child takes it for its target directory.
  const std::wstring own = targetDirectory;
  wcsncpy(targetDirectory, orphan.wstring().c_str(), kPathCapacity - 1);
  holdTargetDirectoryInChild();
  wcsncpy(targetDirectory, own.c_str(), kPathCapacity - 1);
  const ReclaimOutcome held = reclaimDeadRuns();
  EXPECT_EQ(held.removed + held.left, 0u);
  EXPECT_TRUE(fs::exists(orphan / L"app.dll"));
  EXPECT_TRUE(fs::exists(orphan / L"data" / L"text" / L"greeting.txt"));
  EXPECT_TRUE(fs::exists(orphan / L"data" / L"values.bin"));
  releaseTargetDirectory();
  EXPECT_EQ(reclaimDeadRuns().removed, 1u);
  EXPECT_FALSE(fs::exists(orphan));
}

// A folder on a network share (seams.h's remoteVolume): other machines' runs are named after
// their own processes.
TEST_F(Reclaim, NothingIsReclaimedOnARemoteVolume) {
  const fs::path dead = scratch_.path() / runName(deadProcessId(1), 1);
  makeRunDirectory(dead);
  fileCalls.ntQueryVolumeInformationFile = remoteVolume;
  EXPECT_EQ(reclaimDeadRuns().removed, 0u);
  EXPECT_TRUE(fs::exists(dead / L"app.dll"));
  restoreFileCalls();
  EXPECT_EQ(reclaimDeadRuns().removed, 1u);
}

// ---------------------------------------------------------------- a junction swapped in

// The moment between the look at a directory and its removal: a listing has just shown it (the
// folder's listing for a dead run's directory, the run directory's own listing for a subfolder
// of it), and before it is opened it is moved away and a link to a folder outside is put in its
// place. What the link points to stays whole.
std::wstring swapFrom, swapAside, swapTarget;
int swapAtListing = 0;  // the how-manyth listing begun triggers the swap
int listingsBegun = 0;
bool swapped = false;
std::string swapWhy;
BOOL WINAPI swappingListing(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  const BOOL listed = GetFileInformationByHandleEx(handle, kind, data, size);
  if (kind == FileFullDirectoryRestartInfo && ++listingsBegun == swapAtListing) {
    swapped = MoveFileW(swapFrom.c_str(), swapAside.c_str()) && testlinks::makeDirectoryLink(swapFrom, swapTarget, swapWhy);
    if (!swapped && swapWhy.empty()) swapWhy = "the move failed with " + std::to_string(GetLastError());
  }
  return listed;
}

struct SwapRow {
  const char* label;
  int atListing;       // 1: the folder's, 2: the dead run's directory's
  const wchar_t* what; // below the dead run's directory; empty: the directory itself
};

TEST_F(Reclaim, AJunctionPutInADirectorysPlaceIsNeverFollowed) {
  const SwapRow rows[] = {{"the dead run's directory", 1, L""}, {"a subfolder of it", 2, L"data"}};
  for (const SwapRow& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path dead = scratch_.path() / runName(deadProcessId(5), 5);
    const fs::path victim = scratch_.path() / L"victim";
    makeRunDirectory(dead);
    makeRunDirectory(victim);
    swapFrom = (std::wstring(row.what).empty() ? dead : dead / row.what).wstring();
    swapAside = (scratch_.path() / L"aside").wstring();
    swapTarget = victim.wstring();
    swapAtListing = row.atListing;
    listingsBegun = 0;
    swapped = false;
    swapWhy.clear();
    fileCalls.getFileInformationByHandleEx = swappingListing;
    reclaimDeadRuns();
    restoreFileCalls();
    if (!swapped) {
      testsupport::forceRemoveAll(dead);
      testsupport::forceRemoveAll(victim);
      GTEST_SKIP() << "no link could be put in the directory's place: " << swapWhy;
    }
    EXPECT_TRUE(fs::exists(victim / L"app.dll"));
    EXPECT_TRUE(fs::exists(victim / L"data" / L"text" / L"greeting.txt"));
    EXPECT_TRUE(fs::exists(victim / L"data" / L"values.bin"));
    testlinks::removeDirectoryLink(swapFrom);
    testsupport::forceRemoveAll(dead);
    testsupport::forceRemoveAll(swapAside);
    testsupport::forceRemoveAll(victim);
  }
}

// A dead run's directory, judged and held without sharing, can no longer be moved away to put
// a link in its place.
bool triedMove = false;
DWORD moveError = 0;
BOOL WINAPI movingDuringRemoval(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (kind == FileFullDirectoryRestartInfo && ++listingsBegun == 2) {
    triedMove = true;
    moveError = MoveFileW(swapFrom.c_str(), swapAside.c_str()) ? ERROR_SUCCESS : GetLastError();
  }
  return GetFileInformationByHandleEx(handle, kind, data, size);
}

TEST_F(Reclaim, AJudgedDirectoryCannotBeMovedAway) {
  const fs::path dead = scratch_.path() / runName(deadProcessId(6), 6);
  makeRunDirectory(dead);
  swapFrom = dead.wstring();
  swapAside = (scratch_.path() / L"aside").wstring();
  listingsBegun = 0;
  triedMove = false;
  fileCalls.getFileInformationByHandleEx = movingDuringRemoval;
  const ReclaimOutcome outcome = reclaimDeadRuns();
  restoreFileCalls();
  ASSERT_TRUE(triedMove);
  EXPECT_NE(moveError, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(outcome.removed, 1u);
  EXPECT_FALSE(fs::exists(swapAside));
}

// ---------------------------------------------------------------- read-only through hard links

// A dead run's read-only file that is a hard link of a file elsewhere: the attribute is the
// file's, so the other link keeps it, and its contents. Where the system can delete a read-only
// link without changing the attribute, the dead run's directory goes; elsewhere (Wine, older
// Windows) the link cannot go without it, and the directory is left for a later run.
TEST_F(Reclaim, AReadOnlyFileWithAnotherLinkKeepsItsAttribute) {
  ScratchDir elsewhere(L"elsewhere");
  const fs::path original = elsewhere.path() / L"shared.txt";
  writeFileBytes(original, "shared contents");
  const fs::path dead = scratch_.path() / runName(deadProcessId(7), 7);
  makeRunDirectory(dead);
  const fs::path link = dead / L"data" / L"shared.txt";
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), original.c_str(), nullptr)) << GetLastError();
  makeReadOnly(original);
  ASSERT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "one attribute for both links";

  const ReclaimOutcome outcome = reclaimDeadRuns();
  EXPECT_NE(GetFileAttributesW(original.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(testsupport::readFileBytes(original), "shared contents");
  EXPECT_FALSE(fs::exists(dead / L"app.dll")) << "the rest goes";
  if (fs::exists(link)) {
    EXPECT_EQ(outcome.left, 1u);
    SetFileAttributesW(original.c_str(), FILE_ATTRIBUTE_NORMAL);
    testsupport::forceRemoveAll(dead);
    GTEST_SKIP() << "this system cannot delete a read-only link without changing its attribute (Wine has no "
                    "FileDispositionInfoEx): the link stays, its file untouched";
  }
  EXPECT_EQ(outcome.removed, 1u);
  SetFileAttributesW(original.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
