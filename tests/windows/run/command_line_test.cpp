// The child's command line: each argument re-quoted so that the standard Windows splitting
// gives it back unchanged, and a line that does not fit its buffer refused, never cut.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <random>
#include <string>
#include <vector>

#include "base/capacities.h"
#include "fuzz/command_line_split.h"
#include "launcher/child.h"
#include "launcher/quoting.h"

namespace {

// CommandLineToArgvW returns the pointers and the strings in one block, so the strings are copied
// out before the single LocalFree. For an empty line it would give the running program's path
// instead of no elements, so every line passed here begins with some program text.
std::vector<std::wstring> splitLikeWindows(const std::wstring& commandLine) {
  int count = 0;
  wchar_t** parts = CommandLineToArgvW(commandLine.c_str(), &count);
  if (parts == nullptr) throw std::runtime_error("CommandLineToArgvW failed");
  std::vector<std::wstring> out(parts, parts + count);
  LocalFree(parts);
  return out;
}

// A refusal comes back as a text that no case expects, so a comparison fails visibly even where
// the caller passes no `fits`.
std::wstring build(const std::vector<std::wstring>& elements, size_t capacity = kCommandLineCapacity,
                   bool* fits = nullptr) {
  std::vector<wchar_t*> pointers;
  // The pointers borrow the strings in `elements`, which outlive the call; the cast only meets the
  // parameter type.
  for (const std::wstring& e : elements) pointers.push_back(const_cast<wchar_t*>(e.c_str()));
  // The spare element keeps the vector non-empty even for a capacity of 0. The filler makes a
  // missing terminator show up as '#' in the result.
  std::vector<wchar_t> output(capacity + 1, L'#');
  const bool ok = buildChildCommandLine(pointers.data(), static_cast<int>(pointers.size()), output.data(),
                                        capacity);
  if (fits != nullptr) *fits = ok;
  if (!ok) return L"<refused>";
  return output.data();
}

struct QuotingCase {
  const char* name;
  std::vector<std::wstring> elements;
  std::wstring expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct's
// raw bytes.
void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }

class Quoting : public ::testing::TestWithParam<QuotingCase> {};

// Both checks are needed: the exact text catches superfluous quotes that would still split
// correctly, and the split catches an expected text that is itself wrong.
TEST_P(Quoting, WritesTheExpectedLineAndSplitsBackToTheElements) {
  const QuotingCase& c = GetParam();
  const std::wstring line = build(c.elements);
  EXPECT_EQ(line, c.expected);
  EXPECT_EQ(splitLikeWindows(line), c.elements);
}

// It holds no blank and so stays bare, which leaves the quoting in most cases to the later
// elements.
const wchar_t kProgram[] = LR"(C:\Tools\tarvex-a.exe)";

INSTANTIATE_TEST_SUITE_P(
    ChildCommandLine, Quoting,
    ::testing::Values(
        QuotingCase{"PlainElementsStayBare", {kProgram, L"alpha", L"beta"}, LR"(C:\Tools\tarvex-a.exe alpha beta)"},
        QuotingCase{"ProgramPathWithSpaceIsQuoted",
                    {LR"(C:\Program Files\tarvex-a.exe)", L"x"},
                    LR"("C:\Program Files\tarvex-a.exe" x)"},
        QuotingCase{"ProgramPathWithBlankKeepsItsFinalBackslash",
                    {LR"(C:\My Tools\)", L"x"},
                    LR"("C:\My Tools\" x)"},
        QuotingCase{"ProgramPathBackslashBeforeBlankStaysSingle",
                    {LR"(C:\a\ b\t.exe)", L"x"},
                    LR"("C:\a\ b\t.exe" x)"},
        QuotingCase{"Space", {kProgram, L"two words"}, LR"(C:\Tools\tarvex-a.exe "two words")"},
        QuotingCase{"TabKeptInsideQuotes", {kProgram, L"a\tb"}, L"C:\\Tools\\tarvex-a.exe \"a\tb\""},
        QuotingCase{"LineFeedKeptInsideQuotes", {kProgram, L"a\nb"}, L"C:\\Tools\\tarvex-a.exe \"a\nb\""},
        QuotingCase{"VerticalTabKeptInsideQuotes", {kProgram, L"a\vb"}, L"C:\\Tools\\tarvex-a.exe \"a\vb\""},
        QuotingCase{"QuoteGetsOneBackslash", {kProgram, L"a\"b"}, LR"(C:\Tools\tarvex-a.exe "a\"b")"},
        QuotingCase{"LoneQuote", {kProgram, L"\""}, LR"(C:\Tools\tarvex-a.exe "\"")"},
        QuotingCase{"BackslashBeforeQuoteBecomesThree", {kProgram, LR"(a\"b)"}, LR"(C:\Tools\tarvex-a.exe "a\\\"b")"},
        QuotingCase{"TwoBackslashesBeforeQuoteBecomeFive",
                    {kProgram, LR"(a\\"b)"},
                    LR"(C:\Tools\tarvex-a.exe "a\\\\\"b")"},
        QuotingCase{"FolderWithSpaceAndFinalBackslash",
                    {kProgram, LR"(C:\My Folder\)"},
                    LR"(C:\Tools\tarvex-a.exe "C:\My Folder\\")"},
        QuotingCase{"TwoFinalBackslashesWithSpaceBecomeFour",
                    {kProgram, LR"(a b\\)"},
                    LR"(C:\Tools\tarvex-a.exe "a b\\\\")"},
        QuotingCase{"FolderWithoutBlanksKeepsFinalBackslashBare",
                    {kProgram, LR"(C:\Folder\)"},
                    LR"(C:\Tools\tarvex-a.exe C:\Folder\)"},
        QuotingCase{"BackslashesInsideAnElementStayAsTheyAre",
                    {kProgram, LR"(\\server\share\a b)"},
                    LR"(C:\Tools\tarvex-a.exe "\\server\share\a b")"},
        QuotingCase{"EmptyElementIsWrittenAsTwoQuotes", {kProgram, L"x", L"", L"y"}, LR"(C:\Tools\tarvex-a.exe x "" y)"},
        QuotingCase{"OnlyEmptyElements", {kProgram, L"", L""}, LR"(C:\Tools\tarvex-a.exe "" "")"},
        QuotingCase{"NonAsciiWithoutBlanksStaysBare",
                    {kProgram, L"Gr\u00FC\u00DFe", L"\u65E5\u672C\U0001F600"},
                    L"C:\\Tools\\tarvex-a.exe Gr\u00FC\u00DFe \u65E5\u672C\U0001F600"},
        QuotingCase{"NonAsciiWithBlank", {kProgram, L"\u00E9t\u00E9 2024"}, L"C:\\Tools\\tarvex-a.exe \"\u00E9t\u00E9 2024\""},
        QuotingCase{"StarIsQuotedSoTheChildDoesNotExpandIt", {kProgram, L"*.txt"}, LR"(C:\Tools\tarvex-a.exe "*.txt")"},
        QuotingCase{"QuestionMarkIsQuoted", {kProgram, LR"(dir\a?.log)"}, LR"(C:\Tools\tarvex-a.exe "dir\a?.log")"},
        QuotingCase{"WildcardBeforeFinalBackslash", {kProgram, LR"(x*\)"}, LR"(C:\Tools\tarvex-a.exe "x*\\")"}),
    [](const ::testing::TestParamInfo<QuotingCase>& info) { return std::string(info.param.name); });

// Every run of 0 to 3 backslashes before each kind of follower, inside elements with and
// without blanks: the split gives each element back exactly.
TEST(ChildCommandLineRoundTrip, BackslashRunsBeforeEveryKindOfFollower) {
  // A quote makes the backslashes before it special, the empty follower puts the run at the
  // element's end, a blank forces quoting, and the last follower lengthens the run by one before a
  // quote.
  const std::vector<std::wstring> followers = {L"\"", L"", L"x", L" ", L"\t", L"\\\""};
  // The program comes first so that no backslash run lands in the first position, where
  // backslashes do not escape.
  std::vector<std::wstring> elements = {kProgram};
  for (int run = 0; run <= 3; ++run)
    for (const std::wstring& follower : followers)
      for (const std::wstring& prefix : {std::wstring(L"p"), std::wstring(L"p q")}) {
        // The run stands inside or at the end of the element here, and at its very start in the
        // next line. Four runs, six followers, two prefixes and two positions give 96 elements.
        elements.push_back(prefix + std::wstring(run, L'\\') + follower);
        elements.push_back(std::wstring(run, L'\\') + follower + prefix);
      }
  // All elements share one line, so an element closed wrongly also shifts or merges its
  // neighbours.
  EXPECT_EQ(splitLikeWindows(build(elements)), elements);
}

// The host programs' model of the splitting (the fuzz target's reference) against the real
// CommandLineToArgvW, on every short line over the characters that the rules turn on, and
// on longer random ones.
TEST(SplittingModel, AgreesWithCommandLineToArgvW) {
  // Five characters give 5^length tails. Lengths 0 to 6 make 19531 tails, and three lines for each
  // make 58593.
  const std::wstring alphabet = L"a \t\"\\";
  std::vector<std::wstring> lines;
  for (size_t length = 0; length <= 6; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= alphabet.size();
    for (size_t n = 0; n < combinations; ++n) {
      std::wstring tail;
      // Reads n as a base-5 number, lowest digit first. For length 2 and n = 7 the digits are 2
      // and 1, so the tail is a tab and then a space.
      for (size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size()) tail += alphabet[rest % alphabet.size()];
      // The same tail is tried as arguments, then joined to a bare program name, then inside a
      // program name whose quote is still open, because the program name is split by rules of its
      // own.
      lines.push_back(L"p " + tail);
      lines.push_back(L"p" + tail);
      lines.push_back(L"\"p q" + tail);
    }
  }
  // The fixed seed, with plain remainders instead of a library distribution, yields the same lines
  // on every run, so a failure can be repeated.
  std::mt19937 random(20261213);
  for (int n = 0; n < 2000; ++n) {
    std::wstring line = L"p ";
    // The length, 0 to 39, is drawn once in the initialiser; each later draw picks a character.
    for (int i = static_cast<int>(random() % 40); i > 0; --i) line += alphabet[random() % alphabet.size()];
    lines.push_back(line);
  }
  for (const std::wstring& line : lines)
    ASSERT_EQ(splitLikeCommandLineToArgvW(line), splitLikeWindows(line))
        << "line: [" << std::string(line.begin(), line.end()) << "]";
}

// `capacity` counts wide characters including the terminator: abc needs 4.
struct CapacityCase {
  const char* name;
  std::vector<std::wstring> elements;
  size_t capacity;
  bool fits;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class Capacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(Capacity, FitsExactlyOrIsRefusedWithoutWritingPastTheBuffer) {
  const CapacityCase& c = GetParam();
  std::vector<wchar_t*> pointers;
  for (const std::wstring& e : c.elements) pointers.push_back(const_cast<wchar_t*>(e.c_str()));
  // The function is told only `c.capacity`; the 64 elements behind it are a guard zone that must
  // keep its filler.
  std::vector<wchar_t> output(c.capacity + 64, L'#');
  const bool fits =
      buildChildCommandLine(pointers.data(), static_cast<int>(pointers.size()), output.data(), c.capacity);
  EXPECT_EQ(fits, c.fits);
  // This works because no case has '#' in its elements: a stray write of any of their characters,
  // a quote, a blank or a terminator shows.
  for (size_t i = c.capacity; i < output.size(); ++i) ASSERT_EQ(output[i], L'#') << "written past the buffer at " << i;
  if (fits) {
    const std::wstring line = output.data();
    EXPECT_EQ(line.size() + 1, c.capacity) << "each case is sized to fill its buffer exactly";
    // Only the count is compared. Behind "prog " the first element is read by the argument rules,
    // so the final backslash of a program path would turn its closing quote into a literal one.
    EXPECT_EQ(splitLikeWindows(L"prog " + line).size(), c.elements.size() + 1);
  } else if (c.capacity > 0) {
    // With a capacity of 0 there is no element to hold even the terminator, hence the condition
    // above.
    EXPECT_EQ(output[0], L'\0') << "a refused line leaves nothing half-built";
  }
}

// Sizes are the written characters plus one: p "a b\\" has 9, so 10 fits and 9 does not. In the
// case that quoting pushes too far, 16383 backslashes and a quote become 32767 backslashes and a
// quote; with the outer quotes and "p " that makes 32772 characters. A quote in the program path
// is refused despite ample room, since a program name cannot express one.
INSTANTIATE_TEST_SUITE_P(
    ChildCommandLine, Capacity,
    ::testing::Values(CapacityCase{"BareFitsExactly", {L"abc"}, 4, true},
                      CapacityCase{"BareOneShort", {L"abc"}, 3, false},
                      CapacityCase{"QuotedFitsExactly", {L"a b"}, 6, true},
                      CapacityCase{"ClosingQuoteDoesNotFit", {L"a b"}, 5, false},
                      CapacityCase{"DoubledFinalBackslashFitsExactly", {L"p", L"a b\\"}, 10, true},
                      CapacityCase{"DoubledFinalBackslashOneShort", {L"p", L"a b\\"}, 9, false},
                      CapacityCase{"ProgramPathFinalBackslashFitsExactly", {L"a b\\"}, 7, true},
                      CapacityCase{"ProgramPathWithQuoteIsRefused", {L"a\"b", L"x"}, 64, false},
                      CapacityCase{"SeparatorFitsExactly", {L"ab", L"cd"}, 6, true},
                      CapacityCase{"SecondElementOneShort", {L"ab", L"cd"}, 5, false},
                      CapacityCase{"EmptyElementQuotesFitExactly", {L"a", L""}, 5, true},
                      CapacityCase{"EmptyElementQuotesOneShort", {L"a", L""}, 4, false},
                      CapacityCase{"FullSizeLineFits", {std::wstring(32767, L'x')}, kCommandLineCapacity, true},
                      CapacityCase{"OneCharacterTooManyForFullSize", {std::wstring(32768, L'x')},
                                   kCommandLineCapacity, false},
                      CapacityCase{"QuotingPushesPastFullSize",
                                   {L"p", std::wstring(16383, L'\\') + L"\""},
                                   kCommandLineCapacity, false},
                      CapacityCase{"ZeroCapacity", {L"a"}, 0, false}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

// The child's creation flags: a console program without a console asks for a console without a
// window (else Windows opens a new console window for the child); with a console, or of the GUI
// subsystem, the child is created as ever. Always suspended until a console handler can find it.
TEST(ChildCreation, NoWindowOnlyForAConsoleProgramWithoutAConsole) {
  struct Row {
    bool consoleProgram, hasConsole;
    // Compared as a whole, so an unexpected extra flag fails as well as a missing one.
    DWORD flags;
  };
  constexpr DWORD kUsual = NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;
  // These are all four combinations of the two booleans; only the first adds CREATE_NO_WINDOW.
  for (const Row& row : {Row{true, false, kUsual | CREATE_NO_WINDOW}, Row{true, true, kUsual},
                         Row{false, false, kUsual}, Row{false, true, kUsual}}) {
    // Labels a failure with the two booleans as digits: "10" is a console program without a
    // console.
    SCOPED_TRACE(std::to_string(row.consoleProgram) + std::to_string(row.hasConsole));
    EXPECT_EQ(childCreationFlags(row.consoleProgram, row.hasConsole), row.flags);
  }
}

}  // namespace
