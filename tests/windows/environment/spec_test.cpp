// Expanding specs: tokens, case, capacity edges, trimming, the program-name tokens, {PID},
// the run values and the stops for values that do not fit.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "environment/env.h"
#include "environment/spec.h"
#include "tests/windows/environment/variables.h"
#include "tests/windows/support/process.h"

using envtest::VariableScope;

namespace {

// Tests expandSpec by letting it write into guarded buffers and comparing its result flag and text
// with tables. The SpecExpansion fixture first fixes the environment and the program name, so that
// expected texts can be literals; values that end the process are tested in death tests. The
// RunValues fixture instead removes the run values and follows them as they are made, stored in
// the Win32 environment and the C run-times, and read back by a second expansion or a child
// process. The last tests decode words made from fixed seeds. Environment and launcherArgv are
// process-wide, so each test must set them before it expands.
constexpr wchar_t kGuard = L'#';
constexpr size_t kGuardLength = 16;

// The text is kept even when ok is false, because a refused spec leaves the part written before
// the refusal: "x{nothing}y" gives false and "x".
struct Expansion {
  bool ok;
  std::wstring text;
};

// Expands into a buffer of exactly `capacity` characters followed by guard characters that
// must come out untouched: nothing is ever written past the capacity.
Expansion expand(const std::wstring& spec, size_t capacity = kPathCapacity) {
  // For a capacity of 3 the buffer has 19 elements, and those at indexes 3 to 18 must still be '#'
  // after the call.
  std::vector<wchar_t> buffer(capacity + kGuardLength, kGuard);
  const bool ok = expandSpec(buffer.data(), spec.c_str(), capacity);
  for (size_t i = capacity; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "written past the capacity at " << i;
  }
  // wcsnlen returns the capacity itself when it finds no NUL, so a missing terminator fails the
  // next check without a read past the buffer. A capacity of 0 could never pass that check, so it
  // needs a test without this helper.
  const size_t length = wcsnlen(buffer.data(), capacity);
  EXPECT_LT(length, capacity) << "the output is not NUL-terminated within its capacity";
  return {ok, std::wstring(buffer.data(), length)};
}

// The program tokens' text for one test (as a child's role test gives it), and argument 0
// (which they must ignore); this process's own module path again afterwards.
class ProgramName {
 public:
  ProgramName() : savedArgc_(launcherArgc), savedArgv_(launcherArgv) {}
  ~ProgramName() {
    setProgramPath(nullptr);
    launcherArgc = savedArgc_;
    launcherArgv = savedArgv_;
  }
  void set(const std::wstring& modulePath) { setProgramPath(modulePath.c_str()); }
  void useOwnModulePath() { setProgramPath(nullptr); }
  void setArgumentZero(const std::wstring& name) {
    storage_ = name;
    vector_ = {storage_.data(), nullptr};
    launcherArgc = 1;
    launcherArgv = vector_.data();
  }

 private:
  int savedArgc_;
  wchar_t** savedArgv_;
  std::wstring storage_;
  std::vector<wchar_t*> vector_;
};

std::wstring ownModulePath() {
  std::vector<wchar_t> buffer(32768);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::wstring(buffer.data(), length);
}

// Test names show a parameter by this: ASCII only, backslashes as '/'.
std::string shown(const std::wstring& text) {
  std::string out;
  // A space also becomes '.', so "{ TEMP}" is shown as "{.TEMP}". Texts of more than 60 characters
  // are cut there and end in "...".
  for (wchar_t c : text) out += c == L'\\' ? '/' : (c > 32 && c < 127 ? static_cast<char>(c) : '.');
  return out.size() > 60 ? out.substr(0, 60) + "..." : out;
}

std::wstring currentPid() { return std::to_wstring(GetCurrentProcessId()); }

std::wstring folderPath(int folder) {
  wchar_t path[MAX_PATH] = {};
  // Any result but S_OK gives an empty string, including S_FALSE for a folder that does not exist.
  // The caller must therefore test for empty before it builds an expected text.
  if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != 0) return {};
  return path;
}

// Brings an expected folder into the form that expansion leaves. A text made only of backslashes
// becomes empty.
std::wstring withoutTrailingBackslashes(std::wstring text) {
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

// Every test starts from known run values, a known temporary folder and program name.
class SpecExpansion : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    realTemp = temp;
    env.set(L"TMP", L"C:\\Temp\\");
    env.set(L"TEMP", L"C:\\Temp\\");
    // With a marker present, {PID} expands to this fixed text instead of the id of the test
    // process, which changes from run to run.
    env.set(L"TOLMAR_ONEFILE_PARENT", L"812");
    env.set(L"TOLMAR_ONEFILE_START", L"133485408000000000");
    env.set(L"TOLMAR_ONEFILE_TIME_US", L"000005");
    env.set(L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9HQGrI");
    program.set(L"C:\\Apps\\Tool.EXE");
  }
  // Death tests need the real temporary folder: the test framework keeps its files there.
  void restoreRealTemp() {
    env.set(L"TMP", realTemp);
    env.set(L"TEMP", realTemp);
  }
  VariableScope env;
  ProgramName program;
  std::wstring realTemp;
};

// For a refused spec, expected is the text written before the refused token, not an empty string
// by rule.
struct SpecCase {
  const wchar_t* spec;
  bool ok;
  std::wstring expected;
};
// The instantiations of this table have no name generator, so their tests are only numbered; this
// text is what tells a failing case from its neighbours.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << shown(c.spec); }

class SpecExpansionTable : public SpecExpansion, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(SpecExpansionTable, ExpandsToExpectedText) {
  const SpecCase& c = GetParam();
  // No capacity is given, so kPathCapacity applies and room plays no part in these cases.
  const Expansion result = expand(c.spec);
  EXPECT_EQ(result.ok, c.ok);
  EXPECT_EQ(result.text, c.expected);
  // Values read from the environment are used, never replaced.
  EXPECT_EQ(envtest::win32Value(L"TOLMAR_ONEFILE_RANDOM"), std::wstring(L"IQHFT9HQGrI"));
  EXPECT_EQ(envtest::win32Value(L"TOLMAR_ONEFILE_TIME_US"), std::wstring(L"000005"));
  EXPECT_EQ(envtest::win32Value(L"TOLMAR_ONEFILE_START"), std::wstring(L"133485408000000000"));
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, SpecExpansionTable,
    ::testing::Values(
        SpecCase{L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", true,
                 L"C:\\Temp\\onefile_812_000005_IQHFT9HQGrI"},
        SpecCase{L"{TEMP}", true, L"C:\\Temp"},
        SpecCase{L"{PROGRAM}", true, L"C:\\Apps\\Tool.EXE"},
        SpecCase{L"{PROGRAM_BASE}", true, L"C:\\Apps\\Tool"},
        SpecCase{L"{PROGRAM_DIR}", true, L"C:\\Apps"},
        SpecCase{L"{PID}", true, L"812"},
        SpecCase{L"{RANDOM}", true, L"IQHFT9HQGrI"},
        SpecCase{L"{TIME_US}", true, L"000005"},
        SpecCase{L"{TIME}", true, L"133485408000000000"},
        SpecCase{L"plain\\path.txt", true, L"plain\\path.txt"},
        SpecCase{L"", true, L""},
        SpecCase{L"{RANDOM}{RANDOM}", true, L"IQHFT9HQGrIIQHFT9HQGrI"},
        SpecCase{L"a}b", true, L"a}b"}));

INSTANTIATE_TEST_SUITE_P(
    NamesIgnoreCase, SpecExpansionTable,
    ::testing::Values(SpecCase{L"{temp}", true, L"C:\\Temp"},
                      SpecCase{L"{Temp}\\x", true, L"C:\\Temp\\x"},
                      SpecCase{L"{pid}", true, L"812"},
                      SpecCase{L"{Program_Base}", true, L"C:\\Apps\\Tool"},
                      SpecCase{L"{time_us}/{Time}", true, L"000005/133485408000000000"},
                      SpecCase{L"{rAnDoM}", true, L"IQHFT9HQGrI"}));

// An unknown name that is closed by "}" ends the expansion with false and keeps what came before:
// "{PID}_{TIMEUS}" leaves "812_". A name that is never closed is no error. Another "{" starts the
// name anew, so in "x{nothing{RANDOM}y" only RANDOM is looked up.
INSTANTIATE_TEST_SUITE_P(
    UnknownAndUnclosed, SpecExpansionTable,
    ::testing::Values(
        SpecCase{L"{nothing}", false, L""},
        SpecCase{L"{}", false, L""},
        SpecCase{L"x{nothing}y", false, L"x"},
        SpecCase{L"{PID}_{TIMEUS}", false, L"812_"},      // whole names only
        SpecCase{L"{TIME_U}", false, L""},
        SpecCase{L"{ TEMP}", false, L""},
        SpecCase{L"ab{TEMP", true, L"ab"},                // an open token at the end is dropped
        SpecCase{L"ab{", true, L"ab"},
        SpecCase{L"{a{PID}", true, L"812"},               // the unclosed "{a" is discarded
        SpecCase{L"x{nothing{RANDOM}y", true, L"xIQHFT9HQGrIy"},
        SpecCase{L"{PID}{", true, L"812"}));

TEST_F(SpecExpansion, NameLongerThanItsScratchMatchesNoToken) {
  // The name is far longer than any token. It has to be refused like an unknown name, with the "x"
  // before it kept, and must not overrun the place where names are collected.
  const std::wstring longName(1100, L'A');
  const Expansion result = expand(L"x{" + longName + L"}y");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, L"x");
  // A long name that is dropped by a later "{" does no harm.
  const Expansion dropped = expand(L"x{" + longName + L"{PID}");
  // The second "{" must also clear the state left by the overlong name; otherwise the valid {PID}
  // after it would be refused too.
  EXPECT_TRUE(dropped.ok);
  EXPECT_EQ(dropped.text, L"x812");
}

// The capacity counts the terminating NUL, so a capacity of 3 holds at most two characters.
struct CapacityCase {
  const wchar_t* spec;
  size_t capacity;
  bool ok;
  const wchar_t* expected;
};
void PrintTo(const CapacityCase& c, std::ostream* os) {
  *os << shown(c.spec) << " in " << c.capacity;
}

class SpecCapacity : public SpecExpansion, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(SpecCapacity, StopsAtTheCapacityWithoutWritingPastIt) {
  const CapacityCase& c = GetParam();
  env.set(L"TOLMAR_ONEFILE_RANDOM", L"abc");
  program.set(L"C:\\T.exe");
  const Expansion result = expand(c.spec, c.capacity);
  EXPECT_EQ(result.ok, c.ok);
  EXPECT_EQ(result.text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, SpecCapacity,
    ::testing::Values(CapacityCase{L"ab", 3, true, L"ab"},
                      CapacityCase{L"abc", 3, false, L"ab"},
                      CapacityCase{L"", 1, true, L""},
                      CapacityCase{L"a", 1, false, L""},
                      CapacityCase{L"{RANDOM}", 4, true, L"abc"},          // exact fit
                      CapacityCase{L"{RANDOM}x", 4, false, L"abc"},        // then no room
                      CapacityCase{L"x{PID}", 5, true, L"x812"},
                      CapacityCase{L"{PROGRAM}", 9, true, L"C:\\T.exe"},
                      CapacityCase{L"{PROGRAM_BASE}", 9, true, L"C:\\T"},    // nested fit
                      CapacityCase{L"{PROGRAM_BASE}x", 9, true, L"C:\\Tx"},  // room given back
                      CapacityCase{L"{PROGRAM_DIR}", 9, true, L"C:"}));

// A nullopt in one of the three variables means that it is removed, which makes GetTempPathW go on
// to the next one.
struct TempCase {
  const char* label;
  std::optional<std::wstring> tmp, temp, userProfile;
  std::wstring spec;
  size_t capacity;
  std::wstring expected;
};
void PrintTo(const TempCase& c, std::ostream* os) { *os << c.label; }

class SpecTemporaryFolder : public SpecExpansion, public ::testing::WithParamInterface<TempCase> {};

// GetTempPathW reads TMP, TEMP, then USERPROFILE; a room too small for its answer leaves
// {TEMP} empty; trailing backslashes go from the whole output, never before its start.
TEST_P(SpecTemporaryFolder, ValueAndTrimming) {
  const TempCase& c = GetParam();
  // All three variables are set or removed for every case. One left over from SetUp or from the
  // machine would otherwise answer in place of the one under test.
  auto apply = [this](const wchar_t* name, const std::optional<std::wstring>& value) {
    if (value) env.set(name, *value);
    else env.remove(name);
  };
  apply(L"TMP", c.tmp);
  apply(L"TEMP", c.temp);
  apply(L"USERPROFILE", c.userProfile);
  const Expansion result = expand(c.spec, c.capacity);
  // True is expected even where the temporary folder does not fit. {TEMP} differs in this from
  // tokens such as {RANDOM} and {HOME}, which end the process when they lack room.
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecTemporaryFolder,
    ::testing::Values(
        TempCase{"TmpWithBackslash", L"C:\\Temp\\", L"C:\\Other", std::nullopt, L"{TEMP}", 4096,
                 L"C:\\Temp"},
        TempCase{"TmpWithoutBackslash", L"C:\\Temp", std::nullopt, std::nullopt, L"{TEMP}\\x",
                 4096, L"C:\\Temp\\x"},
        TempCase{"TempWhenNoTmp", std::nullopt, L"C:\\TempB", std::nullopt, L"{TEMP}", 4096,
                 L"C:\\TempB"},
        TempCase{"ProfileWhenNoTmpOrTemp", std::nullopt, std::nullopt, L"C:\\Users\\u",
                 L"{TEMP}\\x", 4096, L"C:\\Users\\u\\x"},
        TempCase{"BackslashBeforeEmptyValue", L"C:\\Temp\\", L"C:\\Temp\\", std::nullopt,
                 L"C:\\{TEMP}", 4, L"C:"},
        TempCase{"AllBackslashesBeforeEmptyValue", L"C:\\Temp\\", L"C:\\Temp\\", std::nullopt,
                 L"a\\\\\\{TEMP}", 5, L"a"},
        TempCase{"TrimmingStopsAtTheStart", L"C:\\Temp\\", L"C:\\Temp\\", std::nullopt,
                 L"\\\\{TEMP}", 3, L""},
        TempCase{"ValueJustTooLongIsEmpty", L"C:\\Temp\\", L"C:\\Temp\\", std::nullopt,
                 L"x{TEMP}y", 9, L"xy"},
        TempCase{"ValueThatJustFits", L"C:\\Temp\\", L"C:\\Temp\\", std::nullopt, L"x{TEMP}",
                 10, L"xC:\\Temp"}),
    [](const ::testing::TestParamInfo<TempCase>& info) { return std::string(info.param.label); });

TEST_F(SpecExpansion, ProfileFoldersAreTrimmedAndAppended) {
  struct FolderCase {
    const wchar_t* spec;
    int folder;
  };
  // The second entry repeats the first in lower case, so these tokens are shown to ignore case as
  // well.
  for (const FolderCase& c : {FolderCase{L"{HOME}\\x", CSIDL_PROFILE},
                              FolderCase{L"{home}\\x", CSIDL_PROFILE},
                              FolderCase{L"{CACHE_DIR}\\x", CSIDL_LOCAL_APPDATA}}) {
    SCOPED_TRACE(testsupport::narrow(c.spec));
    // The expected folder is asked from the shell at run time, because it depends on the account
    // that runs the tests.
    const std::wstring folder = folderPath(c.folder);
    ASSERT_FALSE(folder.empty()) << "the system has no such folder";
    const Expansion result = expand(c.spec);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, withoutTrailingBackslashes(folder) + L"\\x");
  }
  // Trimming looks at the whole output: backslashes written before the token go as well
  // when the value ends the output.
  const Expansion home = expand(L"{HOME}\\\\{TEMP}", 4096);
  EXPECT_TRUE(home.ok);
  // Both backslashes between the tokens stay here: trimming works from the end of the output, and
  // that end is now the non-empty C:\Temp.
  EXPECT_EQ(home.text, withoutTrailingBackslashes(folderPath(CSIDL_PROFILE)) + L"\\\\C:\\Temp");
}

struct ProgramCase {
  const char* label;
  std::wstring modulePath;  // as the system gives it
  std::wstring program, base, dir;
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.label; }

class SpecProgramName : public SpecExpansion, public ::testing::WithParamInterface<ProgramCase> {};

// The three tokens from the module path alone: argument 0, here a bare name, plays no part.
TEST_P(SpecProgramName, BaseAndDirectoryFromTheModulePath) {
  const ProgramCase& c = GetParam();
  program.set(c.modulePath);
  program.setArgumentZero(L"Other.exe");
  const Expansion whole = expand(L"[{PROGRAM}]");
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.text, L"[" + c.program + L"]");
  const Expansion base = expand(L"[{PROGRAM_BASE}]");
  EXPECT_TRUE(base.ok);
  EXPECT_EQ(base.text, L"[" + c.base + L"]");
  const Expansion dir = expand(L"[{PROGRAM_DIR}]");
  EXPECT_TRUE(dir.ok);
  EXPECT_EQ(dir.text, L"[" + c.dir + L"]");
}

const std::wstring kLongFolder = L"C:\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b');

INSTANTIATE_TEST_SUITE_P(
    Paths, SpecProgramName,
    ::testing::Values(
        ProgramCase{"Upper", L"C:\\Apps\\Tool.EXE", L"C:\\Apps\\Tool.EXE", L"C:\\Apps\\Tool", L"C:\\Apps"},
        ProgramCase{"Lower", L"C:\\Apps\\Tool.exe", L"C:\\Apps\\Tool.exe", L"C:\\Apps\\Tool", L"C:\\Apps"},
        ProgramCase{"MixedCase", L"C:\\bin\\x.eXe", L"C:\\bin\\x.eXe", L"C:\\bin\\x", L"C:\\bin"},
        ProgramCase{"NoExtension", L"C:\\Apps\\Tool", L"C:\\Apps\\Tool", L"C:\\Apps\\Tool", L"C:\\Apps"},
        ProgramCase{"OtherExtension", L"C:\\Apps\\Tool.exe.bak", L"C:\\Apps\\Tool.exe.bak",
                    L"C:\\Apps\\Tool.exe.bak", L"C:\\Apps"},
        ProgramCase{"ExtensionAlone", L"C:\\Apps\\.exe", L"C:\\Apps\\.exe", L"C:\\Apps\\", L"C:\\Apps"},
        ProgramCase{"ExeFolder", L"C:\\a.exe\\b", L"C:\\a.exe\\b", L"C:\\a.exe\\b", L"C:\\a.exe"},
        ProgramCase{"DriveRoot", L"C:\\Tool.exe", L"C:\\Tool.exe", L"C:\\Tool", L"C:"},
        ProgramCase{"Share", L"\\\\server\\share\\Tool.exe", L"\\\\server\\share\\Tool.exe",
                    L"\\\\server\\share\\Tool", L"\\\\server\\share"},
        // The long forms that a start through "\\?\" leaves in the module path: the tokens
        // give the plain form, which the launcher's file calls lengthen again where needed.
        ProgramCase{"LongFormDrive", L"\\\\?\\C:\\Apps\\Tool.exe", L"C:\\Apps\\Tool.exe", L"C:\\Apps\\Tool",
                    L"C:\\Apps"},
        ProgramCase{"LongFormShare", L"\\\\?\\UNC\\server\\share\\Tool.exe", L"\\\\server\\share\\Tool.exe",
                    L"\\\\server\\share\\Tool", L"\\\\server\\share"},
        ProgramCase{"VolumeNameKept", L"\\\\?\\Volume{0b1c}\\Tool.exe", L"\\\\?\\Volume{0b1c}\\Tool.exe",
                    L"\\\\?\\Volume{0b1c}\\Tool", L"\\\\?\\Volume{0b1c}"},
        ProgramCase{"BeyondMaxPath", kLongFolder + L"\\Tool.exe", kLongFolder + L"\\Tool.exe",
                    kLongFolder + L"\\Tool", kLongFolder},
        ProgramCase{"LongFormBeyondMaxPath", L"\\\\?\\" + kLongFolder + L"\\Tool.exe", kLongFolder + L"\\Tool.exe",
                    kLongFolder + L"\\Tool", kLongFolder}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.label); });

// Nothing set: this process's own module path, read once, whatever argument 0 says.
TEST_F(SpecExpansion, ProgramIsTheOwnModulePathWithoutAName) {
  program.useOwnModulePath();
  const std::wstring self = ownModulePath();
  ASSERT_FALSE(self.empty());
  for (const wchar_t* argumentZero : {L"bare.exe", L"..\\rel\\x.exe", L"C:\\sub/L.exe"}) {
    program.setArgumentZero(argumentZero);
    const Expansion whole = expand(L"{PROGRAM}");
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.text, self) << shown(argumentZero);
    const Expansion dir = expand(L"{PROGRAM_DIR}");
    EXPECT_EQ(dir.text, self.substr(0, self.rfind(L'\\'))) << shown(argumentZero);
  }
}

struct PidCase {
  const char* label;
  std::optional<std::wstring> marker;  // nullopt: absent
  std::wstring expected;               // empty: the current process id
};
void PrintTo(const PidCase& c, std::ostream* os) { *os << c.label; }

class SpecPid : public SpecExpansion, public ::testing::WithParamInterface<PidCase> {};

TEST_P(SpecPid, MarkerOrOwnIdWhichIsNotStored) {
  const PidCase& c = GetParam();
  if (c.marker) env.set(L"TOLMAR_ONEFILE_PARENT", *c.marker);
  else env.remove(L"TOLMAR_ONEFILE_PARENT");
  const Expansion result = expand(L"<{PID}>");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, L"<" + (c.expected.empty() ? currentPid() : c.expected) + L">");
  // The own id is never stored; a marker stays as it was.
  const auto after = envtest::win32Value(L"TOLMAR_ONEFILE_PARENT");
  // An empty marker must read back as absent, so it is checked together with a removed one.
  if (c.marker && !c.marker->empty()) EXPECT_EQ(after, c.marker);
  else EXPECT_FALSE(after.has_value());
}

// The marker is copied as text and not converted to a number: "007" keeps its zeros, and the
// thirty-digit marker would not fit a 64-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Markers, SpecPid,
    ::testing::Values(PidCase{"Absent", std::nullopt, L""},
                      PidCase{"EmptyCountsAsAbsent", std::wstring(), L""},
                      PidCase{"Digits", std::wstring(L"812"), L"812"},
                      PidCase{"LeadingZerosKept", std::wstring(L"007"), L"007"},
                      PidCase{"LongDigits", std::wstring(L"123456789012345678901234567890"),
                              L"123456789012345678901234567890"}),
    [](const ::testing::TestParamInfo<PidCase>& info) { return std::string(info.param.label); });

// The stops: a value that does not fit, a marker that is not digits.
struct StopCase {
  const char* label;
  std::wstring spec;
  size_t capacity;
  std::optional<std::wstring> marker;  // TOLMAR_ONEFILE_PARENT; nullopt: absent
  const char* stderrPattern;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

// googletest runs suites whose names end in DeathTest before the others, so the suffix has to
// stay.
class SpecStopDeathTest : public SpecExpansion, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SpecStopDeathTest, EndsTheRunWithExitCode2) {
  const StopCase& c = GetParam();
  restoreRealTemp();
  env.set(L"TOLMAR_ONEFILE_RANDOM", L"abc");
  if (c.marker) env.set(L"TOLMAR_ONEFILE_PARENT", *c.marker);
  else env.remove(L"TOLMAR_ONEFILE_PARENT");
  program.set(L"C:\\T.exe");
  EXPECT_EXIT(
      {
        std::vector<wchar_t> buffer(c.capacity + kGuardLength, kGuard);
        expandSpec(buffer.data(), c.spec.c_str(), c.capacity);
      },
      ::testing::ExitedWithCode(2), c.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SpecStopDeathTest,
    ::testing::Values(
        StopCase{"RunValueOneTooLong", L"{RANDOM}", 3, L"812",
                 "Error, the value of a spec token does not fit its buffer\\."},
        StopCase{"RunValueAfterLiteral", L"xy{RANDOM}", 5, L"812",
                 "Error, the value of a spec token does not fit its buffer\\."},
        StopCase{"MarkerDoesNotFit", L"{PID}", 3, L"812",
                 "Error, the value of a spec token does not fit its buffer\\."},
        StopCase{"OwnIdDoesNotFit", L"{PID}", 1, std::nullopt,
                 "Error, a text does not fit its buffer\\."},
        StopCase{"ProgramDoesNotFit", L"{PROGRAM}", 8, L"812",
                 "Error, the value of a spec token does not fit its buffer\\."},
        StopCase{"NestedProgramDoesNotFit", L"{PROGRAM_BASE}", 8, L"812",
                 "Error, the value of a spec token does not fit its buffer\\."},
        StopCase{"ProfileDoesNotFit", L"{HOME}", 3, L"812",
                 "Error, the value of a spec token does not fit its buffer\\."},
        StopCase{"MarkerWithLetter", L"{PID}", 4096, L"12a",
                 "Error, the parent marker TOLMAR_ONEFILE_PARENT holds a character that is "
                 "not a digit\\."},
        StopCase{"MarkerWithSign", L"{PID}", 4096, L"+12",
                 "not a digit\\."},
        StopCase{"MarkerWithBlank", L"{PID}", 4096, L" 12", "not a digit\\."}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.label); });

// A program path that fills the whole buffer may be a cut one: it is refused, never used.
TEST_F(SpecExpansion, ProgramPathThatFillsItsBufferStopsTheRun) {
  restoreRealTemp();
  const std::wstring tooLong = L"C:\\" + std::wstring(kImagePathCompareCapacity, L'a');
  EXPECT_EXIT(setProgramPath(tooLong.c_str()), ::testing::ExitedWithCode(2),
              "Error, the launcher's own path does not fit its buffer\\.");
}

TEST_F(SpecExpansion, ZeroCapacityIsRefusedWithoutWriting) {
  wchar_t buffer[2] = {kGuard, kGuard};
  // With no places at all there is no room even for the NUL, so the call must return false and
  // leave the first element alone.
  EXPECT_FALSE(expandSpec(buffer, L"", 0));
  EXPECT_EQ(buffer[0], kGuard);
}

// ---------------------------------------------------------------- run values made and stored

const wchar_t* const kWordAlphabet =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Eleven base64url characters whose last one carries only four bits (two low zero bits).
void expectRandomWord(const std::wstring& word) {
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
  ASSERT_EQ(word.size(), 11u) << testsupport::narrow(word);
  for (wchar_t c : word) EXPECT_NE(wcschr(kWordAlphabet, c), nullptr) << static_cast<int>(c);
  const wchar_t* last = wcschr(kWordAlphabet, word.back());
  ASSERT_NE(last, nullptr);
  // Eight bytes are 64 bits: ten characters carry 60 of them and the last one the other 4,
  // followed by two zero bits. Its index in the alphabet is therefore a multiple of 4, such as 8
  // for "I".
  EXPECT_EQ((last - kWordAlphabet) % 4, 0) << "the last character carries more than 4 bits";
}

uint64_t systemTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 places is
  // undefined.
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

class RunValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the variables gone, the first expansion in each test has to make its values instead of
    // finding those of the surrounding environment.
    for (const wchar_t* name : envtest::kRunValueVariables) env.remove(name);
  }
  VariableScope env;
};

TEST_F(RunValues, FirstExpansionMakesAndStoresThemSecondReadsThemBack) {
  // The clock is read on both sides of the expansion, so the stored time can be checked against a
  // range instead of a guessed value.
  const uint64_t before = systemTimeNow();
  const Expansion first = expand(L"{TIME}|{TIME_US}|{RANDOM}|{PID}");
  const uint64_t after = systemTimeNow();
  ASSERT_TRUE(first.ok);

  const auto time = envtest::win32Value(L"TOLMAR_ONEFILE_START");
  const auto timeUs = envtest::win32Value(L"TOLMAR_ONEFILE_TIME_US");
  const auto random = envtest::win32Value(L"TOLMAR_ONEFILE_RANDOM");
  // The three values are dereferenced from here on, so the test has to end now if one was not
  // stored.
  ASSERT_TRUE(time && timeUs && random);
  EXPECT_EQ(first.text, *time + L"|" + *timeUs + L"|" + *random + L"|" + currentPid());

  // {TIME}: the FILETIME count, plain decimal, read during the expansion.
  ASSERT_FALSE(time->empty());
  EXPECT_NE(time->front(), L'0');
  EXPECT_EQ(time->find_first_not_of(L"0123456789"), std::wstring::npos);
  // The check for an empty text above must stay an ASSERT, because stoull throws when it finds no
  // digits.
  const uint64_t stamp = std::stoull(*time);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // {TIME_US}: six digits, zero-filled.
  ASSERT_EQ(timeUs->size(), 6u);
  EXPECT_EQ(timeUs->find_first_not_of(L"0123456789"), std::wstring::npos);
  expectRandomWord(*random);
  // {PID} fell back to the own id, which is no run value.
  EXPECT_FALSE(envtest::win32Value(L"TOLMAR_ONEFILE_PARENT").has_value());

  // The launcher's own run-time got them too.
  EXPECT_EQ(envtest::runtimeValue(L"msvcrt.dll", L"TOLMAR_ONEFILE_START"), time);
  EXPECT_EQ(envtest::runtimeValue(L"msvcrt.dll", L"TOLMAR_ONEFILE_TIME_US"), timeUs);
  EXPECT_EQ(envtest::runtimeValue(L"msvcrt.dll", L"TOLMAR_ONEFILE_RANDOM"), random);

  Sleep(2);  // a fresh clock reading would now differ
  const Expansion second = expand(L"{TIME}|{TIME_US}|{RANDOM}|{PID}");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.text, first.text);
}

TEST_F(RunValues, EachMissingValueIsMadeAloneOthersAreRead) {
  env.set(L"TOLMAR_ONEFILE_RANDOM", L"abc");  // read back, neither tested nor replaced
  const Expansion result = expand(L"{RANDOM}_{TIME_US}");
  ASSERT_TRUE(result.ok);
  const auto timeUs = envtest::win32Value(L"TOLMAR_ONEFILE_TIME_US");
  ASSERT_TRUE(timeUs.has_value());
  EXPECT_EQ(result.text, L"abc_" + *timeUs);
  EXPECT_EQ(envtest::win32Value(L"TOLMAR_ONEFILE_RANDOM"), std::wstring(L"abc"));
  // {TIME} was not in the spec, so its variable stays absent.
  EXPECT_FALSE(envtest::win32Value(L"TOLMAR_ONEFILE_START").has_value());
}

TEST_F(RunValues, StoredValuesReachEveryLoadedRuntimeAndRemovalClearsThem) {
  // The library is loaded before the expansion, because a run-time copies the environment when it
  // starts: loaded later, it would have the values without anyone storing them there.
  if (LoadLibraryW(L"ucrtbase.dll") == nullptr)
    GTEST_SKIP() << "ucrtbase.dll cannot be loaded here";
  const Expansion result = expand(L"{TIME}{TIME_US}{RANDOM}");
  ASSERT_TRUE(result.ok);
  for (const wchar_t* name :
       {L"TOLMAR_ONEFILE_START", L"TOLMAR_ONEFILE_TIME_US", L"TOLMAR_ONEFILE_RANDOM"}) {
    SCOPED_TRACE(testsupport::narrow(name));
    const auto stored = envtest::win32Value(name);
    ASSERT_TRUE(stored.has_value());
    // Each C run-time keeps its own copy of the environment, which SetEnvironmentVariableW does
    // not change. A value found by win32Value therefore proves nothing about these two.
    EXPECT_EQ(envtest::runtimeValue(L"msvcrt.dll", name), stored);
    EXPECT_EQ(envtest::runtimeValue(L"ucrtbase.dll", name), stored);
  }
  for (const char* name : {"TOLMAR_ONEFILE_START", "TOLMAR_ONEFILE_TIME_US", "TOLMAR_ONEFILE_RANDOM"}) {
    // A null value asks for removal, which has to reach the same three places as storing did; a
    // copy left in one run-time would still be seen by code that uses it.
    setEnvironmentEverywhere(name, nullptr);
    const std::wstring wide = testsupport::widen(name);
    SCOPED_TRACE(name);
    EXPECT_FALSE(envtest::win32Value(wide).has_value());
    EXPECT_FALSE(envtest::runtimeValue(L"msvcrt.dll", wide).has_value());
    EXPECT_FALSE(envtest::runtimeValue(L"ucrtbase.dll", wide).has_value());
  }
}

// The probe has to lie beside the test program; it is found from the module's own path, so the
// current directory does not matter.
std::filesystem::path probePath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / L"environment_probe.exe";
}

// The child prints its own expansion of the spec it is given (see probe.cpp).
std::wstring childExpansion(const std::wstring& spec,
                            const testsupport::ProcessOptions& options = {}) {
  const std::wstring probe = probePath().wstring();
  // The path is given twice, as the program to start and as the child's argument 0, which puts the
  // spec at argument 1.
  const testsupport::ProcessResult r = testsupport::runProcess(probe, {probe, spec}, options);
  // ASSERT cannot be used in a function that returns a value, so a failed start is recorded and
  // the caller still gets whatever output there is.
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  return testsupport::widen(r.out);
}

TEST_F(RunValues, ChildStartedAfterwardsArrivesAtTheSameDirectory) {
  // As in the parent role: the marker holds the parent's id before the first expansion.
  env.set(L"TOLMAR_ONEFILE_PARENT", currentPid());
  // The parent must expand before the child starts: this call stores the run values in the
  // environment that the child inherits.
  const Expansion parent = expand(kTargetDirectorySpec);
  ASSERT_TRUE(parent.ok);
  EXPECT_EQ(childExpansion(kTargetDirectorySpec), parent.text);
  // Control: a child that misses a run value makes its own and so differs.
  testsupport::ProcessOptions withoutRandom;
  withoutRandom.env = {{L"TOLMAR_ONEFILE_RANDOM", L""}};
  const std::wstring other = childExpansion(kTargetDirectorySpec, withoutRandom);
  EXPECT_NE(other, parent.text);
  // The last 11 characters are the random word, and all that precedes it must agree. This holds
  // only as long as the target directory spec ends with that word.
  EXPECT_EQ(other.substr(0, other.size() - 11), parent.text.substr(0, parent.text.size() - 11));
}

// A process started by a bare name, a relative path or a path with a forward slash still
// expands the program tokens to its full module path: argument 0 plays no part.
TEST_F(RunValues, ChildProgramTokensComeFromItsModulePathNotArgumentZero) {
  const std::filesystem::path probe = probePath();
  const std::wstring folder = probe.parent_path().wstring();
  const std::wstring above = probe.parent_path().parent_path().wstring();
  const std::wstring leaf = probe.parent_path().filename().wstring();
  std::wstring slashed = folder;
  for (wchar_t& c : slashed)
    if (c == L'\\') c = L'/';
  const struct {
    const char* label;
    std::wstring argumentZero, currentDirectory;
  } starts[] = {{"bare name", L"environment_probe.exe", folder},
                {"relative path", leaf + L"\\environment_probe.exe", above},
                {"dot dot", L"..\\" + leaf + L"\\environment_probe.exe", folder},
                {"forward slashes", slashed + L"/environment_probe.exe", above}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.label);
    testsupport::ProcessOptions options;
    options.currentDirectory = start.currentDirectory;
    options.commandLineOverride = start.argumentZero + L" {PROGRAM_DIR}|{PROGRAM_BASE}";
    const testsupport::ProcessResult r = testsupport::runProcess(probe.wstring(), {}, options);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(testsupport::widen(r.out), folder + L"|" + folder + L"\\environment_probe");
  }
}

// ---------------------------------------------------------------- the random word

TEST(RandomWord, KnownSeeds) {
  // Seed 0 is replaced by 1; the word of seed 1 encodes the bytes 21 01 C5 4F D1 D0 1A B2.
  for (uint32_t seed : {1u, 0u}) {
    wchar_t word[12];
    // The last place is filled with '#' beforehand, so the comparison succeeds only if the
    // function writes the terminating NUL itself.
    word[11] = kGuard;
    makeRandomWordFromSeed(seed, word);
    EXPECT_STREQ(word, L"IQHFT9HQGrI") << "seed " << seed;
  }
}

TEST(RandomWord, EncodesEightBytesMostSignificantBitsFirst) {
  // Decoding the word of seed 1 gives the eight bytes of the first eight xorshift passes.
  wchar_t word[12];
  makeRandomWordFromSeed(1, word);
  // A character's position in the alphabet is its six-bit value: "I" is 8 and "Q" is 16.
  auto sextet = [&word](int i) {
    return static_cast<uint64_t>(wcschr(kWordAlphabet, word[i]) - kWordAlphabet);
  };
  uint64_t bits = 0;
  // The first ten characters give 60 bits, earliest character highest. "IQ" is 001000 010000,
  // whose first eight bits are 00100001, the byte 21.
  for (int i = 0; i < 10; ++i) bits = (bits << 6) | sextet(i);
  EXPECT_EQ(sextet(10) & 3, 0u);
  // The last character adds its upper four bits: "I" is 8, and 8 >> 2 is 2, the low half of the
  // final byte B2.
  EXPECT_EQ((bits << 4) | (sextet(10) >> 2), 0x2101C54FD1D01AB2ull);
}

TEST(RandomWord, EverySeedGivesAWellFormedWord) {
  std::vector<std::wstring> words;
  // The seeds include the top bit alone and all bits set, where a slip between signed and unsigned
  // shifts would show.
  for (uint32_t seed : {2u, 3u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
    wchar_t word[12];
    makeRandomWordFromSeed(seed, word);
    expectRandomWord(word);
    words.emplace_back(word);
  }
  // Different seeds give different words.
  for (size_t i = 0; i < words.size(); ++i)
    for (size_t j = i + 1; j < words.size(); ++j) EXPECT_NE(words[i], words[j]);
  // No seed is passed here, so the word cannot be predicted and only its form is checked.
  wchar_t live[12];
  makeRandomWord(live);
  expectRandomWord(live);
}

}  // namespace
