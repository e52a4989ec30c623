// Whole runs under Wine: later runs reclaim what dead runs left in TEMP and nothing else, and a
// process that the application starts is not bound to the run.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <set>
#include <string>
#include <vector>

#include "tests/windows/reclaim/run_directories.h"
#include "tests/windows/run/run_support.h"

using namespace testsupport;
using namespace runtest;
using namespace reclaimtest;

namespace {

std::set<std::wstring> entries(const fs::path& dir) {
  std::set<std::wstring> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().wstring());
  return names;
}

class ReclaimRun : public ::testing::Test {
 protected:
  ScratchDir temp_{L"temp"};
  ScratchDir work_{L"work"};

  ProcessOptions options(const std::vector<std::pair<std::wstring, std::wstring>>& extra = {}) const {
    ProcessOptions o;
    o.tempDir = temp_.wpath();
    o.currentDirectory = work_.wpath();
    o.env = extra;
    return o;
  }

  void runOnce(const std::vector<std::pair<std::wstring, std::wstring>>& extra = {}) {
    const fs::path exe = deliverable(L"tarvex-a.exe");
    const ProcessResult r = runProcess(exe.wstring(), {exe.wstring()}, options(extra));
    ASSERT_TRUE(r.started) << r.startError;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  }
};

// 40 directories of dead runs, one holding a read-only file, go within a few runs. A live run's
// directory, one named after a live process older than it, look-alike names and a file with the
// pattern's name stay.
TEST_F(ReclaimRun, DeadRunsGoWithinAFewRunsAndNothingElse) {
  std::set<std::wstring> kept;
  for (unsigned i = 0; i < 40; ++i) makeRunDirectory(temp_.path() / runName(deadProcessId(i), i));
  const fs::path readOnly = temp_.path() / runName(deadProcessId(0), 0) / L"data" / L"text" / L"greeting.txt";
  ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));

  const std::wstring d = std::to_wstring(deadProcessId(77));
  for (const std::wstring& name :
       {runName(GetCurrentProcessId(), 1),  // this test: alive, and older than the directory
        L"onefile_" + d + L"_12345_Zz9-_000001", L"onefile_" + d + L"_123456_Zz9-_00001",
        L"onefile_" + d + L"_123456_Zz9._000001x", L"onefile_" + d + L"_123456_Zz9=_000001",
        L"onefile_0" + d + L"_123456_Zz9-_000001", L"onefile" + d + L"_123456_Zz9-_000001",
        L"twofile_" + d + L"_123456_Zz9-_000001"}) {
    makeRunDirectory(temp_.path() / name);
    kept.insert(name);
  }
  const std::wstring file = runName(deadProcessId(78), 78);
  writeFileBytes(temp_.path() / file, "a file with the pattern's name");
  kept.insert(file);

  const std::set<std::wstring> made = entries(temp_.path());
  // A live run, whose application sleeps while the others come and go.
  const fs::path exe = deliverable(L"tarvex-a.exe");
  const fs::path report = work_.path() / L"live.json";
  Launch live(exe.wstring(), {exe.wstring()},
              options({{L"TARVEX_APP_SLEEP_MS", L"300000"}, {L"TARVEX_APP_REPORT", report.wstring()}}));
  ASSERT_TRUE(live.started());
  for (int i = 0; i < 600 && !fs::exists(report); ++i) Sleep(100);
  ASSERT_TRUE(fs::exists(report)) << "the live run's application did not start";
  std::vector<std::wstring> liveDirectories;
  for (const std::wstring& name : entries(temp_.path()))
    if (made.count(name) == 0) liveDirectories.push_back(name);
  ASSERT_EQ(liveDirectories.size(), 1u);
  kept.insert(liveDirectories[0]);

  // 32 directories a run or about 200 ms, whichever comes first: under Wine on a busy machine
  // the time, so the number of runs depends on the machine.
  unsigned runs = 0;
  while (entries(temp_.path()) != kept && runs < 25) {
    runOnce();
    ++runs;
  }
  EXPECT_EQ(entries(temp_.path()), kept) << "after " << runs << " runs";
  std::printf("40 dead runs' directories reclaimed by %u runs\n", runs);
  EXPECT_TRUE(fs::exists(temp_.path() / liveDirectories[0]));
  // Ended hard: the job ends its application with it, and the next run takes its directory.
  live.finish(0);
  runOnce();
  kept.erase(liveDirectories[0]);
  EXPECT_EQ(entries(temp_.path()), kept);
}

// The child is in a job that ends it with the parent; what the application starts is not in
// it and lives on after the run, exactly as without the launcher. The payload's holder, started
// by the application, keeps a payload file open for six seconds after the application has
// ended: it is still there after the whole run, and the run's directory goes once it is done.
TEST_F(ReclaimRun, AProcessTheApplicationStartsLivesOnAfterTheRun) {
  const fs::path report = work_.path() / L"report.json";
  const fs::path exe = deliverable(L"tarvex-a.exe");
  const ProcessResult r = runProcess(
      exe.wstring(), {exe.wstring()},
      options({{L"TARVEX_APP_HOLD_MS", L"6000"}, {L"TARVEX_APP_REPORT", report.wstring()}}));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  const Json json = readReport(report);
  const DWORD application = static_cast<DWORD>(json[L"pid"].number);

  DWORD holder = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == application && _wcsicmp(entry.szExeFile, L"holder.exe") == 0)
      holder = entry.th32ProcessID;
  CloseHandle(snapshot);
  ASSERT_NE(holder, 0u) << "the application's helper ended with the run";
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, holder);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it runs after the run";
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  EXPECT_EQ(code, 0u) << "it ended by itself, after holding its file";
  // The directory that it held stays until a later run reclaims it.
  const std::vector<std::wstring> left = runDirectories(temp_.path());
  ASSERT_EQ(left.size(), 1u);
  runOnce();
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

// Every file of a directory, relative to it.
std::set<std::wstring> filesBelow(const fs::path& dir) {
  std::set<std::wstring> files;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    files.insert(item.path().lexically_relative(dir).wstring());
  return files;
}

// A live run whose directory's time reads 10 s in the past (a file server's clock, a FAT volume
// after a time-zone change): its process looks younger than its directory, which no clock rule
// may take for a reused process id. Other runs reclaim around it and it keeps every file.
TEST_F(ReclaimRun, ALiveRunWhoseDirectoryTimeReadsInThePastKeepsEveryFile) {
  makeRunDirectory(temp_.path() / runName(deadProcessId(0), 0));
  const fs::path exe = deliverable(L"tarvex-a.exe");
  const fs::path report = work_.path() / L"live.json";
  Launch live(exe.wstring(), {exe.wstring()},
              options({{L"TARVEX_APP_SLEEP_MS", L"300000"}, {L"TARVEX_APP_REPORT", report.wstring()}}));
  ASSERT_TRUE(live.started());
  for (int i = 0; i < 600 && !fs::exists(report); ++i) Sleep(100);
  ASSERT_TRUE(fs::exists(report)) << "the live run's application did not start";
  std::vector<std::wstring> liveDirectories;
  for (const std::wstring& name : runDirectories(temp_.path()))
    if (name != runName(deadProcessId(0), 0)) liveDirectories.push_back(name);
  ASSERT_EQ(liveDirectories.size(), 1u);
  const fs::path liveDirectory = temp_.path() / liveDirectories[0];

  // Its times 10 s back, through a handle that stands in nobody's way.
  HANDLE directory = CreateFileW(liveDirectory.c_str(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER past;
  past.LowPart = now.dwLowDateTime;
  past.HighPart = now.dwHighDateTime;
  past.QuadPart -= 10ull * 10000000ull;
  const FILETIME then = {past.LowPart, past.HighPart};
  ASSERT_TRUE(SetFileTime(directory, &then, &then, &then)) << GetLastError();
  CloseHandle(directory);
  const std::set<std::wstring> files = filesBelow(liveDirectory);
  ASSERT_FALSE(files.empty());

  runOnce();
  EXPECT_FALSE(fs::exists(temp_.path() / runName(deadProcessId(0), 0))) << "the other run reclaimed";
  EXPECT_EQ(filesBelow(liveDirectory), files) << "the live run kept every file";
  live.finish(0);
}

}  // namespace
