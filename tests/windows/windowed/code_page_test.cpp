// --utf8 under Wine: the application of a launcher made with it runs with UTF-8 as its ANSI
// code page (GetACP() is 65001) and fopen of a UTF-8 name makes the file of that name; made
// without it, the code page is the system's and the same bytes name another file.
#include <gtest/gtest.h>
#include <windows.h>

#include "tests/windows/support/process.h"

using namespace testsupport;

namespace {

ProcessResult runIn(const ScratchDir& folder, const std::wstring& exe) {
  ProcessOptions options;
  options.currentDirectory = folder.wpath();
  return runProcess(exe, {exe}, options);
}

}  // namespace

TEST(CodePage, Utf8LauncherGivesTheApplicationUtf8) {
  ScratchDir folder(L"utf8");
  const ProcessResult r = runIn(folder, TARVEX_TEST_UTF8_LAUNCHER);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_EQ(r.out, "acp 65001\nutf-8 name made\n");
  EXPECT_EQ(listDirectory(folder.path()), std::vector<std::wstring>{L"\u00E9t\u00E9 \u20AC.txt"});
}

TEST(CodePage, PlainLauncherKeepsTheSystemCodePage) {
  ScratchDir folder(L"ansi");
  const ProcessResult r = runIn(folder, TARVEX_TEST_ANSI_LAUNCHER);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  ASSERT_NE(GetACP(), 65001u) << "this test process itself runs with UTF-8: the contrast shows nothing";
  EXPECT_EQ(r.out, "acp " + std::to_string(GetACP()) + "\nutf-8 name not made\n");
  const std::vector<std::wstring> made = listDirectory(folder.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0], L"\u00E9t\u00E9 \u20AC.txt");
}
