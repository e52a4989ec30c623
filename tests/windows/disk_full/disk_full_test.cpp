// One whole launcher run against a real full disk: its temporary folder lies on a small tmpfs
// (disk_full.sh mounts it and names it in TARVEX_SMALL_DISK), its payload is larger than that.
// The run must end with the system's text for ERROR_DISK_FULL on standard error and exit code
// 2, without a crash, and the files written before the fault must be complete.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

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
  const char* disk = std::getenv("TARVEX_SMALL_DISK");
  if (disk == nullptr || *disk == '\0')
    GTEST_SKIP() << "no small disk: disk_full.sh mounts one and names it in TARVEX_SMALL_DISK";
  std::string unixPath = disk;
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  const fs::path temp = L"Z:" + widen(unixPath);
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

}  // namespace
