// Reading a variable, publishing a change to every loaded C run-time, widening ASCII text.
#include <windows.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "environment/env.h"
#include "tests/windows/environment/variables.h"
#include "tests/windows/support/process.h"

using envtest::VariableScope;

namespace {

// Absent from every text in the append cases, so a guard unit that was overwritten, or a
// terminator that was never written, shows up.
constexpr wchar_t kGuard = L'#';

// ---------------------------------------------------------------- readEnvironment

struct ReadCase {
  // Becomes the last part of the test's name, where GoogleTest takes no blanks and no duplicates.
  const char* label;
  std::optional<std::wstring> value;  // nullopt: the variable is missing
  // Not the same as value.has_value(): the empty value is set, yet it must read as none.
  bool present;
};
// GoogleTest finds this by argument-dependent lookup; without it a failure would print the
// struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ReadEnvironment : public ::testing::TestWithParam<ReadCase> {};

// Whether the Win32 environment block holds the variable at all, also with an empty value.
bool inEnvironmentBlock(const std::wstring& name) {
  bool found = false;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of "name=value" strings, each with its own terminator, and an empty string
  // ends it. Comparing one unit beyond the name takes in the "=", so a longer name with the same
  // beginning does not match; case is ignored, as Windows does for variable names.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1)
    if (_wcsnicmp(p, (name + L"=").c_str(), name.size() + 1) == 0) found = true;
  FreeEnvironmentStringsW(block);
  return found;
}

// Sets the case's value, makes sure that the system really holds it, and only then calls
// readEnvironment. The two skips keep a limit of the system from looking like a failure of the
// function.
TEST_P(ReadEnvironment, GivesAnOwnedCopyOrNone) {
  const ReadCase& c = GetParam();
  VariableScope env;
  // The Missing case sets nothing afterwards, so it depends on the variable being gone from here
  // on.
  env.remove(L"TARVEX_TEST_READ");
  // The Win32 layer only: that is the one readEnvironment reads.
  if (c.value) SetEnvironmentVariableW(L"TARVEX_TEST_READ", c.value->c_str());
  // A removed variable and an empty one both have to read as none, so without this look into the
  // block the case would pass without having tested an empty value.
  if (c.value && c.value->empty() && !inEnvironmentBlock(L"TARVEX_TEST_READ"))
    GTEST_SKIP() << "an empty value removes the variable here instead of keeping it empty";
  if (c.value && !c.value->empty()) {
    // Where values are cut to 32766 characters, the case of 32767 is skipped here, while the one
    // of 32766 still runs.
    const auto stored = envtest::win32Value(L"TARVEX_TEST_READ");
    if (!stored || stored->size() != c.value->size())
      GTEST_SKIP() << "the system keeps only " << (stored ? stored->size() : 0) << " of the "
                   << c.value->size() << " characters set (Wine cuts values to 32766 characters)";
  }
  wchar_t* read = readEnvironment(L"TARVEX_TEST_READ");
  if (!c.present) {
    EXPECT_EQ(read, nullptr);
    free(read);
    return;
  }
  // Fatal, because building a std::wstring from a null pointer is undefined.
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::wstring(read), *c.value);
  free(read);  // the caller's own heap copy
}

// The longest value, 32767 characters, takes 32768 units with its terminator; ReadEnvironmentLimit
// tests one character more.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadEnvironment,
    ::testing::Values(ReadCase{"Missing", std::nullopt, false},
                      ReadCase{"EmptyCountsAsMissing", std::wstring(), false},
                      ReadCase{"Plain", std::wstring(L"value"), true},
                      ReadCase{"WithEqualsAndBlanks", std::wstring(L" a=b "), true},
                      ReadCase{"NonAscii", std::wstring(L"\u00e9\u4e2d\U0001F600"), true},
                      ReadCase{"Long", std::wstring(32766, L'v'), true},
                      ReadCase{"LongestThatFits", std::wstring(32767, L'v'), true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

TEST(ReadEnvironmentLimit, ValueLongerThanTheBufferIsNone) {
  const std::wstring value(32768, L'v');
  SetEnvironmentVariableW(L"TARVEX_TEST_LONG", value.c_str());
  // With no buffer the call returns the size needed, terminator included: 32769 for the whole
  // value, but 32767 where it was cut to 32766 characters.
  const DWORD needed = GetEnvironmentVariableW(L"TARVEX_TEST_LONG", nullptr, 0);
  if (needed <= 32768) {
    // GTEST_SKIP returns from the test, so the variable has to go first; no VariableScope is at
    // work here.
    SetEnvironmentVariableW(L"TARVEX_TEST_LONG", nullptr);
    GTEST_SKIP() << "this system reports a variable of 32768 characters as needing " << needed
                 << " (Wine cuts values to 32766 characters), so no value exceeds the buffer";
  }
  wchar_t* read = readEnvironment(L"TARVEX_TEST_LONG");
  SetEnvironmentVariableW(L"TARVEX_TEST_LONG", nullptr);
  EXPECT_EQ(read, nullptr);
  free(read);
}

// ---------------------------------------------------------------- publishEnvironment

bool ucrtbaseLoaded() { return LoadLibraryW(L"ucrtbase.dll") != nullptr; }

// Asking ucrtbaseLoaded loads the DLL if the process does not have it yet, and it stays loaded
// afterwards.
std::vector<const wchar_t*> loadedRuntimes() {
  std::vector<const wchar_t*> runtimes{L"msvcrt.dll"};
  if (ucrtbaseLoaded()) runtimes.push_back(L"ucrtbase.dll");
  return runtimes;
}

// The steps share one variable and their order counts: each empty value follows a set one, so
// there is something to remove, and "again" shows that a removed name can be set anew.
TEST(PublishEnvironment, EveryLoadedRuntimeSeesTheValueAndAnEmptyValueRemovesIt) {
  if (!ucrtbaseLoaded()) GTEST_SKIP() << "ucrtbase.dll cannot be loaded here";
  VariableScope env;
  env.remove(L"TARVEX_TEST_PUBLISHED");
  struct Step {
    const wchar_t* value;
    std::optional<std::wstring> expected;
  };
  for (const Step& step : {Step{L"first", std::wstring(L"first")},
                           Step{L"second=2", std::wstring(L"second=2")},
                           Step{L"", std::nullopt},
                           Step{L"again", std::wstring(L"again")},
                           Step{L"", std::nullopt}}) {
    SCOPED_TRACE(testsupport::narrow(step.value));
    publishEnvironment("TARVEX_TEST_PUBLISHED", step.value);
    for (const wchar_t* runtime : loadedRuntimes()) {
      // An optional without a value differs from one holding an empty string, so a variable left
      // behind empty fails the steps that expect a removal.
      EXPECT_EQ(envtest::runtimeValue(runtime, L"TARVEX_TEST_PUBLISHED"), step.expected)
          << testsupport::narrow(runtime);
    }
  }
}

TEST(PublishEnvironment, NameOfSixtyThreeCharactersIsTheLongest) {
  VariableScope env;
  // 7 + 56 = 63 characters, 64 with the terminator.
  const std::string name = "TARVEX_" + std::string(56, 'N');
  ASSERT_EQ(name.size(), 63u);
  env.remove(testsupport::widen(name));
  publishEnvironment(name.c_str(), L"v");
  EXPECT_EQ(envtest::runtimeValue(L"msvcrt.dll", testsupport::widen(name)), std::wstring(L"v"));
}

TEST(PublishEnvironmentDeathTest, NameOfSixtyFourCharactersStopsTheRun) {
  const std::string name = "TARVEX_" + std::string(57, 'N');
  ASSERT_EQ(name.size(), 64u);
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program; the
  // pattern is searched for in the child's standard error.
  EXPECT_EXIT(publishEnvironment(name.c_str(), L"v"), ::testing::ExitedWithCode(2),
              "Error, a text does not fit its buffer\\.");
}

// ---------------------------------------------------------------- setEnvironmentEverywhere

TEST(SetEnvironmentEverywhere, BothLayersChangeAndANullValueRemoves) {
  // Loaded before the variable is touched, so that the DLL is already there when
  // setEnvironmentEverywhere runs.
  const bool ucrt = ucrtbaseLoaded();
  VariableScope env;
  env.remove(L"TARVEX_TEST_BOTH");
  // The Win32 layer alone does not reach a run-time's copy: both steps are needed.
  SetEnvironmentVariableW(L"TARVEX_TEST_BOTH", L"win32-only");
  ASSERT_FALSE(envtest::runtimeValue(L"msvcrt.dll", L"TARVEX_TEST_BOTH").has_value())
      << "this run-time follows the Win32 environment by itself; the test shows nothing here";
  SetEnvironmentVariableW(L"TARVEX_TEST_BOTH", nullptr);

  setEnvironmentEverywhere("TARVEX_TEST_BOTH", L"v1");
  EXPECT_EQ(envtest::win32Value(L"TARVEX_TEST_BOTH"), std::wstring(L"v1"));
  EXPECT_EQ(envtest::runtimeValue(L"msvcrt.dll", L"TARVEX_TEST_BOTH"), std::wstring(L"v1"));
  if (ucrt)
    EXPECT_EQ(envtest::runtimeValue(L"ucrtbase.dll", L"TARVEX_TEST_BOTH"), std::wstring(L"v1"));

  // Null is the removal here, whereas the publishEnvironment test removes with an empty string.
  setEnvironmentEverywhere("TARVEX_TEST_BOTH", nullptr);
  EXPECT_FALSE(envtest::win32Value(L"TARVEX_TEST_BOTH").has_value());
  EXPECT_FALSE(envtest::runtimeValue(L"msvcrt.dll", L"TARVEX_TEST_BOTH").has_value());
  if (ucrt) EXPECT_FALSE(envtest::runtimeValue(L"ucrtbase.dll", L"TARVEX_TEST_BOTH").has_value());
}

// A tighter limit than publishEnvironment's 63: here 7 + 32 = 39 characters, 40 with the
// terminator.
TEST(SetEnvironmentEverywhere, NameOfThirtyNineCharactersIsTheLongest) {
  VariableScope env;
  const std::string name = "TARVEX_" + std::string(32, 'N');
  ASSERT_EQ(name.size(), 39u);
  env.remove(testsupport::widen(name));
  setEnvironmentEverywhere(name.c_str(), L"v");
  EXPECT_EQ(envtest::win32Value(testsupport::widen(name)), std::wstring(L"v"));
}

TEST(SetEnvironmentEverywhereDeathTest, NameOfFortyCharactersStopsTheRun) {
  const std::string name = "TARVEX_" + std::string(33, 'N');
  ASSERT_EQ(name.size(), 40u);
  EXPECT_EXIT(setEnvironmentEverywhere(name.c_str(), L"v"), ::testing::ExitedWithCode(2),
              "Error, a text does not fit its buffer\\.");
}

// ---------------------------------------------------------------- appendAscii

struct AppendCase {
  const wchar_t* initial;
  const char* text;
  // Counts the whole buffer in wide characters: the initial text, the appended text and the
  // terminator.
  size_t capacity;
  const wchar_t* expected;
};
void PrintTo(const AppendCase& c, std::ostream* os) {
  *os << testsupport::narrow(c.initial) << " + " << c.text << " in " << c.capacity;
}

class AppendAscii : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendAscii, AppendsWithinTheCapacity) {
  const AppendCase& c = GetParam();
  // The eight units past the capacity belong to the vector, so a short overrun changes guards that
  // the loop below checks instead of damaging the heap. With capacity 5, "abcd" fills units 0 to
  // 3, unit 4 must receive the terminator, and units 5 to 12 must stay as they are.
  std::vector<wchar_t> buffer(c.capacity + 8, kGuard);
  wcscpy(buffer.data(), c.initial);
  appendAscii(buffer.data(), c.text, c.capacity);
  EXPECT_STREQ(buffer.data(), c.expected);
  for (size_t i = c.capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << i;
}

// All but one fit exactly, such as 2 + 2 + 1 = 5; the "x" case needs only 1 + 21 + 1 = 23 of its
// 40 units.
INSTANTIATE_TEST_SUITE_P(Cases, AppendAscii,
                         ::testing::Values(AppendCase{L"ab", "cd", 5, L"abcd"},
                                           AppendCase{L"ab", "", 3, L"ab"},
                                           AppendCase{L"", "abcd", 5, L"abcd"},
                                           AppendCase{L"", "", 1, L""},
                                           AppendCase{L"x", "TOLMAR_ONEFILE_PARENT", 40,
                                                      L"xTOLMAR_ONEFILE_PARENT"},
                                           AppendCase{L"", "-123 %_", 8, L"-123 %_"}));

struct AppendStopCase {
  const char* label;
  const wchar_t* initial;  // null: a buffer with no terminator within its capacity
  const char* text;
  size_t capacity;
  // A regular expression, hence the escaped full stop.
  const char* stderrPattern;
};
void PrintTo(const AppendStopCase& c, std::ostream* os) { *os << c.label; }

class AppendAsciiDeathTest : public ::testing::TestWithParam<AppendStopCase> {};

// The buffer is made inside the statement because that runs in the child process. With a null
// initial text all units hold the guard, so there is no terminator to find, even beyond the
// capacity.
TEST_P(AppendAsciiDeathTest, StopsTheRunBeforeWritingPastTheBuffer) {
  const AppendStopCase& c = GetParam();
  EXPECT_EXIT(
      {
        std::vector<wchar_t> buffer(c.capacity + 8, kGuard);
        if (c.initial) wcscpy(buffer.data(), c.initial);
        appendAscii(buffer.data(), c.text, c.capacity);
      },
      ::testing::ExitedWithCode(2), c.stderrPattern);
}

// "OneTooMany" needs 2 + 3 + 1 = 6 units of 5, "NoRoomAtAll" 2 of 1. "BufferAlreadyFull" appends
// nothing and must stop all the same, as its first 4 units hold no terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendAsciiDeathTest,
    ::testing::Values(
        AppendStopCase{"OneTooMany", L"ab", "cde", 5, "Error, a text does not fit its buffer\\."},
        AppendStopCase{"NoRoomAtAll", L"", "a", 1, "Error, a text does not fit its buffer\\."},
        AppendStopCase{"BufferAlreadyFull", nullptr, "", 4,
                       "Error, a text does not fit its buffer\\."}),
    [](const ::testing::TestParamInfo<AppendStopCase>& info) {
      return std::string(info.param.label);
    });

// A byte that is only the first half of a double-byte character converts to nothing alone.
TEST(AppendAsciiConversionDeathTest, ByteThatDoesNotConvertStopsTheRun) {
  const char* previous = setlocale(LC_CTYPE, nullptr);
  // Copied, because a later setlocale call may overwrite the string that the pointer refers to.
  const std::string saved = previous ? previous : "C";
  if (setlocale(LC_CTYPE, "Japanese_Japan.932") == nullptr)
    GTEST_SKIP() << "the C run-time here has no code page 932 locale";
  wchar_t probe[2];
  const char leadByte[2] = {static_cast<char>(0x81), '\0'};
  const size_t alone = mbstowcs(probe, leadByte, 2);
  // Restored before the skip below can return, so that later tests run under the locale they
  // expect.
  setlocale(LC_CTYPE, saved.c_str());
  if (alone != static_cast<size_t>(-1))
    GTEST_SKIP() << "this run-time converts a lone lead byte of code page 932";
  // The locale is set again within the statement, since the child must have it at the moment of
  // the call and it was restored above. The text needs at most 2 + 2 + 1 = 5 of 16 units, so only
  // the conversion can stop the run, not the size.
  EXPECT_EXIT(
      {
        setlocale(LC_CTYPE, "Japanese_Japan.932");
        wchar_t buffer[16] = L"ab";
        appendAscii(buffer, "c\x81", 16);
      },
      ::testing::ExitedWithCode(2), "Error, a character does not convert to one wide character\\.");
}

}  // namespace
