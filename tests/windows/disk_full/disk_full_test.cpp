// Whole launcher runs against a real full disk, a small tmpfs that disk_full.sh mounts and
// names in TARVEX_SMALL_DISK.
//
// Without the cache, the temporary folder lies there and the payload is larger: the run must
// end with the system's text for ERROR_DISK_FULL on standard error and exit code 2, without a
// crash, and the files written before the fault must be complete.
//
// With the cache, BASE lies there and the fill runs out of room: the run must go on from a
// fresh directory under TEMP, elsewhere, and leave nothing of the fill behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <vector>

#include "tests/windows/run/run_support.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The small disk as Wine's Z: drive shows it; empty when the test runs without one.
fs::path smallDisk() {
  const char* disk = std::getenv("TARVEX_SMALL_DISK");
  if (disk == nullptr || *disk == '\0') return {};
  std::string unixPath = disk;
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return L"Z:" + widen(unixPath);
}

// The system's text for a code, without its trailing line breaks, as the launcher prints it.
std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring result = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
  LocalFree(text);
  while (!result.empty() && (result.back() == L'\r' || result.back() == L'\n')) result.pop_back();
  return narrow(result);
}

TEST(DiskFull, RunEndsWithTheSystemTextAndKeepsWhatWasWritten) {
  const fs::path temp = smallDisk();
  if (temp.empty()) GTEST_SKIP() << "no small disk: disk_full.sh mounts one and names it in TARVEX_SMALL_DISK";
  ASSERT_TRUE(fs::is_directory(temp));

  const std::wstring launcher = widen(TARVEX_TEST_DISK_FULL_LAUNCHER);
  ProcessOptions options;
  options.tempDir = temp.wstring();
  const ProcessResult run = runProcess(launcher, {launcher}, options);
  ASSERT_TRUE(run.started) << run.startError;
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 2u);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error, couldn't unpack file to target path. ([Error 112] " + systemText(ERROR_DISK_FULL) + ")\r\n");

  std::vector<fs::path> targets;
  for (const std::wstring& name : listDirectory(temp))
    if (name.rfind(L"onefile_", 0) == 0) targets.push_back(temp / name);
  ASSERT_EQ(targets.size(), 1u);
  const fs::path payload = widen(TARVEX_TEST_PAYLOAD);
  // The files before the fault are whole; the one in progress holds a prefix of its bytes.
  EXPECT_TRUE(readFileBytes(targets[0] / L"app.dll") == readFileBytes(payload / L"app.dll"));
  EXPECT_TRUE(readFileBytes(targets[0] / L"data" / L"b.bin") == readFileBytes(payload / L"data" / L"b.bin"));
  const std::string partial = readFileBytes(targets[0] / L"data" / L"z.bin");
  const std::string whole = readFileBytes(payload / L"data" / L"z.bin");
  EXPECT_LT(partial.size(), whole.size());
  EXPECT_TRUE(partial == whole.substr(0, partial.size())) << "the partial file is not a prefix of the original";
  forceRemoveAll(targets[0]);
}

// The launcher's BASE is the small disk's folder "base"; the disk has room for every byte of
// the payload and the margin that the fill asks for, but not for the pages its many small
// files take. The application runs all the same, from a fresh directory under TEMP, and learns
// why the cache was off.
TEST(DiskFull, ACacheFillThatRunsOutOfRoomFallsBackToAFreshDirectory) {
  const fs::path disk = smallDisk();
  if (disk.empty()) GTEST_SKIP() << "no small disk: disk_full.sh mounts one and names it in TARVEX_SMALL_DISK";
  ASSERT_TRUE(fs::is_directory(disk));
  ScratchDir temp(L"temp");
  ScratchDir work(L"work");
  const fs::path report = work.path() / L"report.json";

  const std::wstring launcher = widen(TARVEX_TEST_DISK_FULL_CACHE_LAUNCHER);
  ProcessOptions options;
  options.unelevated = true;  // a normal start: the cache serves no elevated run
  options.tempDir = temp.wpath();
  options.currentDirectory = work.wpath();
  options.env = {{L"TARVEX_APP_REPORT", report.wstring()}, {L"TARVEX_APP_EXIT", L"7"}};
  const ProcessResult run = runProcess(launcher, {launcher}, options);
  ASSERT_TRUE(run.started) << run.startError;
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 7u) << run.err;
  EXPECT_EQ(run.err, "");

  ASSERT_TRUE(fs::exists(report)) << run.out;
  const runtest::Json json = runtest::readReport(report);
  // "too little room on the disk" would say that the check before the fill refused it.
  EXPECT_EQ(narrow(json[L"env"][L"TARVEX_CACHE"].string), "off: the disk is full");
  EXPECT_TRUE(json[L"verify_ok"].boolean) << "the application found its payload whole";
  const fs::path dll = json[L"dll_path"].string;
  EXPECT_EQ(dll.parent_path().parent_path(), temp.path()) << narrow(dll.wstring());
  EXPECT_EQ(dll.parent_path().filename().wstring().rfind(L"onefile_", 0), 0u) << narrow(dll.wstring());
  EXPECT_TRUE(runtest::runDirectories(temp.path()).empty()) << "the fresh directory is removed at the end";

  // Of the fill, only the folders of BASE and NAME stay: no staging directory, no KEY.
  std::vector<std::wstring> left;
  for (const auto& item : fs::recursive_directory_iterator(disk))
    left.push_back(fs::relative(item.path(), disk).wstring());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::wstring>{L"base", L"base\\Tvx Full", L"base\\Tvx Full\\App"}));
}

}  // namespace
