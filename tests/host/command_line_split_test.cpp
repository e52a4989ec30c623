// The host model of the Windows command-line splitting that the quoting fuzz target checks
// against: the documented examples, for both splitters, and the launcher's quoting read back
// by it. (Under Wine, tests/windows/run compares the model with the real CommandLineToArgvW.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/command_line_split.h"
#include "launcher/quoting.h"

namespace {

using Elements = std::vector<std::wstring>;

struct SplitCase {
  const wchar_t* line;
  Elements commandLineToArgvW;
  Elements cRuntime;
};

TEST(CommandLineSplitModel, DocumentedExamples) {
  const SplitCase cases[] = {
      {LR"(p "abc" d e)", {L"p", L"abc", L"d", L"e"}, {L"p", L"abc", L"d", L"e"}},
      {LR"(p a\\b d"e f"g h)", {L"p", LR"(a\\b)", L"de fg", L"h"}, {L"p", LR"(a\\b)", L"de fg", L"h"}},
      {LR"(p a\\\"b c d)", {L"p", LR"(a\"b)", L"c", L"d"}, {L"p", LR"(a\"b)", L"c", L"d"}},
      {LR"(p a\\\\"b c" d e)", {L"p", LR"(a\\b c)", L"d", L"e"}, {L"p", LR"(a\\b c)", L"d", L"e"}},
      // Two quotes inside a quoted part: one literal quote; only the C run-time stays quoted.
      {LR"(p a"b"" c d)", {L"p", L"ab\"", L"c", L"d"}, {L"p", L"ab\" c d"}},
      // Element 0: quotes group, backslashes are plain, a blank ends it.
      {LR"("C:\a b\" x)", {LR"(C:\a b\)", L"x"}, {LR"(C:\a b\)", L"x"}},
      {LR"(C:\a"b c"\d.exe x)", {LR"(C:\a"b)", LR"(c\d.exe x)"}, {LR"(C:\ab c\d.exe)", L"x"}},
      {LR"("a b"c d)", {L"a b", L"c", L"d"}, {L"a bc", L"d"}},
      {L"p\tx  \t y", {L"p", L"x", L"y"}, {L"p", L"x", L"y"}},
      {LR"(p "unterminated \" x)", {L"p", L"unterminated \" x"}, {L"p", L"unterminated \" x"}},
      {LR"(p "" x)", {L"p", L"", L"x"}, {L"p", L"", L"x"}},
      {LR"(p a\)", {L"p", LR"(a\)"}, {L"p", LR"(a\)"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(splitLikeCommandLineToArgvW(c.line), c.commandLineToArgvW) << "CommandLineToArgvW";
    EXPECT_EQ(splitLikeCRuntime(c.line), c.cRuntime) << "C run-time";
  }
}

TEST(CommandLineSplitModel, ReadsBackTheLaunchersQuoting) {
  const Elements elements = {LR"(C:\My Tools\)", L"", L"a b", LR"(a\"b)", LR"(tail\\)", LR"(x y\)", L"\t\"",
                             L"*.txt", LR"(dir\a?\)"};
  std::vector<wchar_t*> pointers;
  for (const std::wstring& e : elements) pointers.push_back(const_cast<wchar_t*>(e.c_str()));
  wchar_t line[256];
  ASSERT_TRUE(buildChildCommandLine(pointers.data(), static_cast<int>(pointers.size()), line, 256));
  EXPECT_EQ(splitLikeCommandLineToArgvW(line), elements);
  EXPECT_EQ(splitLikeCRuntime(line), elements);
  EXPECT_EQ(bareWildcardsLikeCRuntime(line), std::vector<bool>(elements.size() - 1, false)) << "a wildcard left bare";
}

// The model of what a wildcard-expanding C run-time may expand: a * or ? outside quotes.
TEST(CommandLineSplitModel, FindsWildcardsOutsideQuotes) {
  EXPECT_EQ(bareWildcardsLikeCRuntime(LR"(p *.txt "*.txt" a"*"b x\? "a b"? plain)"),
            (std::vector<bool>{true, false, false, true, true, false}));
}

}  // namespace
