// The test harness itself: a child process's whole exit code and its two streams come back.
#include <gtest/gtest.h>

#include "tests/windows/support/process.h"

using namespace testsupport;

TEST(Harness, ChildExitCodeAndStreamsComeBack) {
  wchar_t cmd[MAX_PATH];
  GetSystemDirectoryW(cmd, MAX_PATH);
  const std::wstring exe = std::wstring(cmd) + L"\\cmd.exe";
  ProcessResult r = runProcess(exe, {exe, L"/c", L"echo hello& echo oops 1>&2& exit 300"});
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 300u);
  EXPECT_NE(r.out.find("hello"), std::string::npos);
  EXPECT_NE(r.err.find("oops"), std::string::npos);
}
