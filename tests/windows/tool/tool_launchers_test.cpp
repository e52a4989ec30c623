// Launchers that the host tool made, run: `tarvex build` around a small application, and
// `tarvex link` around a file that is no block at all.
#include <gtest/gtest.h>

#include "tests/windows/support/process.h"

using namespace testsupport;

TEST(ToolLaunchers, BuiltLauncherUnpacksAndRunsTheApplication) {
  ScratchDir temp(L"tool");
  ProcessOptions options;
  options.tempDir = temp.wpath();
  const std::wstring exe = TARVEX_TEST_PROBE_LAUNCHER;
  const ProcessResult r = runProcess(exe, {exe, L"one", L"two words"}, options);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 43u) << "40 + the argument count; 3: the data file was not unpacked\n" << r.out << r.err;
  EXPECT_TRUE(listDirectory(temp.path()).empty()) << "the target directory is removed after the run";
}

TEST(ToolLaunchers, LinkedNonBlockStopsWithTheHeaderError) {
  ScratchDir temp(L"tool");
  ProcessOptions options;
  options.tempDir = temp.wpath();
  const std::wstring exe = TARVEX_TEST_NOT_A_BLOCK_LAUNCHER;
  const ProcessResult r = runProcess(exe, {exe}, options);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(r.out, "Error, couldn't find attached data header.\r\n");
  EXPECT_TRUE(listDirectory(temp.path()).empty());
}
