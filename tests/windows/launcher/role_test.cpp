// The role test and the parent's marker. Each case runs a checker, a copy of this test
// program, that decides its role as the launcher does at its start and, as a parent, resets
// the run values and publishes its marker; it reports what it found on standard output. Only
// the process that created the checker can be its parent: a relay (an instance of a copy,
// started under one of several writings of its path) sets the marker to its own id and starts
// the checker, as a launcher starts its child. Other markers name processes that this test
// starts: idle instances of the same copy, of another copy, and of other programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/capacities.h"
#include "base/security_calls.h"
#include "environment/spec.h"
#include "launcher/role.h"
#include "tests/windows/launcher/build_tree_scratch.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

constexpr char kIdleMode[] = "--idle";
constexpr char kCheckMode[] = "--check-role";
constexpr char kRelayMode[] = "--relay";

// What the checker's role test is to see through the security seam, named by the variable
// TARVEX_TEST_SEAM. Wine runs every process of a prefix with the same token and opens any
// process it is asked to, so a process at another integrity level or elevation, and one that
// cannot be opened, exist only through the seam.
HANDLE otherToken = nullptr;  // the token that the role test opened for the marker's process

HANDLE WINAPI deniedOpenProcess(DWORD, BOOL, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

BOOL WINAPI notingOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!OpenProcessToken(process, access, token)) return FALSE;
  if (process != GetCurrentProcess()) otherToken = *token;
  return TRUE;
}

// The marker's process answers a level one step below this one's.
BOOL WINAPI lowerLevelGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID data, DWORD size,
                                          PDWORD length) {
  if (!GetTokenInformation(token, kind, data, size, length)) return FALSE;
  if (token == otherToken && kind == TokenIntegrityLevel) {
    PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(data)->Label.Sid;
    *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1) -= 0x1000;
  }
  return TRUE;
}

// The marker's process answers the opposite elevation.
BOOL WINAPI otherElevationGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID data, DWORD size,
                                              PDWORD length) {
  if (!GetTokenInformation(token, kind, data, size, length)) return FALSE;
  if (token == otherToken && kind == TokenElevation) {
    auto* elevation = static_cast<TOKEN_ELEVATION*>(data);
    elevation->TokenIsElevated = !elevation->TokenIsElevated;
  }
  return TRUE;
}

// The creator that the system is to report, through the seam: ULONG_PTR(-1) for none (the
// query fails).
ULONG_PTR reportedCreator = 0;

LONG WINAPI reportingQueryProcessBasics(HANDLE, ULONG, ProcessBasics* info, ULONG, ULONG*) {
  if (reportedCreator == static_cast<ULONG_PTR>(-1)) return static_cast<LONG>(0xC0000022);  // access denied
  *info = ProcessBasics{};
  info->processId = GetCurrentProcessId();
  info->creatorProcessId = reportedCreator;
  return 0;
}

std::wstring ownPath();

// A process that stays alive until the test ends it.
class Idle {
 public:
  Idle(const std::wstring& image, const std::wstring& commandLine) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(L'\0');
    started_ = CreateProcessW(image.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &info_) != 0;
    if (started_) CloseHandle(info_.hThread);
  }
  ~Idle() {
    if (!started_) return;
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 10000);
    CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }
  DWORD id() const { return info_.dwProcessId; }
  // Ends it but keeps its handle, so that its id is not given to another process meanwhile.
  void end() {
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 10000);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

// An instance of this executable started after the checker, for the seam "creator-started-later".
Idle* laterInstance = nullptr;

void installSeam() {
  char seam[64] = "";
  if (GetEnvironmentVariableA("TARVEX_TEST_SEAM", seam, sizeof(seam)) == 0) return;
  securityCalls().openProcessToken = notingOpenProcessToken;
  if (std::strcmp(seam, "denied-open") == 0) securityCalls().openProcess = deniedOpenProcess;
  if (std::strcmp(seam, "lower-level") == 0) securityCalls().getTokenInformation = lowerLevelGetTokenInformation;
  if (std::strcmp(seam, "other-elevation") == 0) securityCalls().getTokenInformation = otherElevationGetTokenInformation;
  if (std::strcmp(seam, "creator-unknown") == 0) {
    reportedCreator = static_cast<ULONG_PTR>(-1);
    securityCalls().queryProcessBasics = reportingQueryProcessBasics;
  }
  // The creator's id, since given by the system to a newer instance of this very executable:
  // the marker names it and the system reports it as the creator, but it began after this one.
  if (std::strcmp(seam, "creator-started-later") == 0) {
    const std::wstring self = ownPath();
    laterInstance = new Idle(self, L"\"" + self + L"\" " + widen(kIdleMode));
    reportedCreator = laterInstance->id();
    securityCalls().queryProcessBasics = reportingQueryProcessBasics;
    SetEnvironmentVariableW(L"TOLMAR_ONEFILE_PARENT", std::to_wstring(laterInstance->id()).c_str());
  }
}

// {PROGRAM} as this process expands it now, or "<failed>".
std::wstring programToken() {
  static wchar_t expanded[kPathCapacity];
  return expandSpec(expanded, L"{PROGRAM}", kPathCapacity) ? expanded : L"<failed>";
}

// The checker: the role, then (as a parent) the reset; what the environment holds afterwards,
// and the text of its program tokens.
int runChecker() {
  installSeam();
  const bool child = checkParentMarker();
  delete laterInstance;
  if (!child) resetRunValuesAndPublishMarker();
  auto show = [](const wchar_t* name) {
    wchar_t value[256];
    const DWORD n = GetEnvironmentVariableW(name, value, 256);
    const wchar_t* crt = _wgetenv(name);
    std::printf("%ls=%ls|%ls\n", name, n == 0 || n >= 256 ? L"<none>" : value, crt == nullptr ? L"<none>" : crt);
  };
  std::printf("role=%s\npid=%lu\n", child ? "child" : "parent", GetCurrentProcessId());
  show(L"TOLMAR_ONEFILE_PARENT");
  show(L"TOLMAR_ONEFILE_START");
  show(L"TOLMAR_ONEFILE_TIME_US");
  show(L"TOLMAR_ONEFILE_RANDOM");
  std::printf("program=%ls\n", programToken().c_str());
  return 0;
}

// The relay: sets the marker to `form` with its own id for each '%', then starts `checker`
// to decide its role, as a launcher starts its child, and ends with the checker's exit code.
int runRelay(const char* form, const wchar_t* checker) {
  std::string marker;
  for (const char* p = form; *p; ++p) marker += *p == '%' ? std::to_string(GetCurrentProcessId()) : std::string(1, *p);
  SetEnvironmentVariableW(L"TOLMAR_ONEFILE_PARENT", widen(marker).c_str());
  std::printf("relay=%lu\nrelay_program=%ls\n", GetCurrentProcessId(), programToken().c_str());
  std::fflush(stdout);
  std::wstring commandLine = L"\"" + std::wstring(checker) + L"\" " + widen(kCheckMode);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(checker, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &info)) return 99;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 98;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

std::wstring ownPath() {
  std::vector<wchar_t> buffer(32768);
  GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return buffer.data();
}

std::wstring shortForm(const std::wstring& path) {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  return n == 0 || n >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), n);
}

struct Report {
  std::string role;
  std::string pid;
  std::string relay;  // the relay's id, when a relay started the checker
  std::string parent, start, timeUs, random;  // each "win32|crt"
  std::string program, relayProgram;  // {PROGRAM} of the checker and of its relay
};

ProcessResult runChecker(const std::wstring& checker, const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  ProcessOptions options;
  options.env = env;
  options.timeoutMs = 60000;
  return runProcess(checker, {checker, widen(kCheckMode)}, options);
}

Report parseReport(const ProcessResult& r) {
  Report report;
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "role") report.role = value;
      else if (key == "pid") report.pid = value;
      else if (key == "relay") report.relay = value;
      else if (key == "TOLMAR_ONEFILE_PARENT") report.parent = value;
      else if (key == "TOLMAR_ONEFILE_START") report.start = value;
      else if (key == "TOLMAR_ONEFILE_TIME_US") report.timeUs = value;
      else if (key == "TOLMAR_ONEFILE_RANDOM") report.random = value;
      else if (key == "program") report.program = value;
      else if (key == "relay_program") report.relayProgram = value;
    }
    at = end + 1;
  }
  return report;
}

Report check(const std::wstring& checker, const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  return parseReport(runChecker(checker, env));
}

// The checker started by a relay at `relayImage` that sets the marker by `form`.
ProcessResult runRelayed(const std::wstring& relayImage, const std::wstring& checker, const char* form,
                         const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  ProcessOptions options;
  options.env = env;
  options.timeoutMs = 60000;
  return runProcess(relayImage, {relayImage, widen(kRelayMode), widen(form), checker}, options);
}

Report checkRelayed(const std::wstring& relayImage, const std::wstring& checker, const char* form,
                    const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  return parseReport(runRelayed(relayImage, checker, form, env));
}

// The marker that a relay with id `relay` wrote by `form`.
std::string markerBy(const char* form, const std::string& relay) {
  std::string marker;
  for (const char* p = form; *p; ++p) marker += *p == '%' ? relay : std::string(1, *p);
  return marker;
}

// The inherited run values that every case hands the checker: a parent removes them.
const std::vector<std::pair<std::wstring, std::wstring>> kRunValues = {
    {L"TOLMAR_ONEFILE_START", L"133"}, {L"TOLMAR_ONEFILE_TIME_US", L"000005"}, {L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9HQGrI"}};

class Role : public ::testing::Test {
 protected:
  // The checker lives in a directory whose name has a distinct short form.
  static void SetUpTestSuite() {
    scratch_ = new BuildTreeScratch();
    directory_ = scratch_->path() / L"Launcher Directory With A Long Name";
    fs::create_directories(directory_);
    checker_ = (directory_ / L"launcher.exe").wstring();
    fs::copy_file(ownPath(), checker_);
    otherDirectory_ = scratch_->path() / L"elsewhere";
    fs::create_directories(otherDirectory_);
    copy_ = (otherDirectory_ / L"launcher.exe").wstring();
    fs::copy_file(ownPath(), copy_);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  static Report checkWithMarker(const std::wstring& marker) {
    auto env = kRunValues;
    env.emplace_back(L"TOLMAR_ONEFILE_PARENT", marker);
    return check(checker_, env);
  }

  static void expectParent(const Report& r) {
    EXPECT_EQ(r.role, "parent");
    // The marker now names the checker itself, in both layers, and the run values are gone.
    EXPECT_EQ(r.parent, r.pid + "|" + r.pid);
    EXPECT_EQ(r.start, "<none>|<none>");
    EXPECT_EQ(r.timeUs, "<none>|<none>");
    EXPECT_EQ(r.random, "<none>|<none>");
    // A parent's program tokens: its own module path.
    EXPECT_EQ(r.program, narrow(checker_));
  }

  static void expectChild(const Report& r, const std::string& marker) {
    EXPECT_EQ(r.role, "child");
    // The environment is left as inherited.
    EXPECT_EQ(r.parent, marker + "|" + marker);
    EXPECT_EQ(r.timeUs, "000005|000005");
    EXPECT_EQ(r.random, "IQHFT9HQGrI|IQHFT9HQGrI");
  }

  static BuildTreeScratch* scratch_;
  static fs::path directory_, otherDirectory_;
  static std::wstring checker_, copy_;
};

BuildTreeScratch* Role::scratch_ = nullptr;
fs::path Role::directory_, Role::otherDirectory_;
std::wstring Role::checker_, Role::copy_;

TEST_F(Role, MarkerThatNamesNoProcessMakesAParent) {
  const std::vector<std::wstring> markers = {L"12x", L"x", L"99999999999999999999", L"-99999999999999999999",
                                             L"0", L" ", L"4294967296"};
  for (const std::wstring& marker : markers) {
    SCOPED_TRACE(narrow(marker));
    expectParent(checkWithMarker(marker));
  }
  // No marker at all.
  expectParent(check(checker_, kRunValues));
}

TEST_F(Role, MarkerWithMoreThanTheNumberMakesAParent) {
  // The number names the checker's creator, a live instance of this executable at the same
  // path: only the text after it makes the marker invalid.
  for (const char* form : {"%x", "% ", "%.0", "%\t", "0x%"}) {
    SCOPED_TRACE(form);
    expectParent(checkRelayed(checker_, checker_, form, kRunValues));
  }
  const Report r = checkRelayed(checker_, checker_, "%", kRunValues);
  expectChild(r, r.relay);
}

TEST_F(Role, MarkerThatNamesAnEndedProcessMakesAParent) {
  Idle idle(checker_, quoteArgument(checker_) + L" " + widen(kIdleMode));
  ASSERT_TRUE(idle.started());
  idle.end();
  expectParent(checkWithMarker(std::to_wstring(idle.id())));
}

TEST_F(Role, MarkerThatNamesAnotherExecutableMakesAParent) {
  // This test program itself, which created the checker: alive, but another file.
  expectParent(checkWithMarker(std::to_wstring(GetCurrentProcessId())));
  // A copy of the checker at another path, as the creator and as a bystander.
  expectParent(checkRelayed(copy_, checker_, "%", kRunValues));
  Idle copy(copy_, quoteArgument(copy_) + L" " + widen(kIdleMode));
  ASSERT_TRUE(copy.started());
  expectParent(checkWithMarker(std::to_wstring(copy.id())));
}

// A marker planted in the checker's environment that names a live instance of the same
// executable at the same path, which did not create it: what an instance that a running
// application starts inherits. A parent of a run of its own, in every writing of the marker.
TEST_F(Role, MarkerThatNamesALiveInstanceThatDidNotCreateItMakesAParent) {
  Idle idle(checker_, quoteArgument(checker_) + L" " + widen(kIdleMode));
  ASSERT_TRUE(idle.started());
  const std::wstring id = std::to_wstring(idle.id());
  for (const std::wstring& marker : {id, L"  " + id, L"+" + id}) {
    SCOPED_TRACE(narrow(marker));
    expectParent(checkWithMarker(marker));
  }
}

TEST_F(Role, MarkerThatNamesTheCreatorAtTheSamePathMakesAChild) {
  struct Writing {
    const char* name;
    std::wstring image;
  };
  std::vector<Writing> writings = {{"as_written", checker_}, {"long_path_prefix", L"\\\\?\\" + checker_}};
  const std::wstring shortDirectory = shortForm(directory_.wstring());
  if (!shortDirectory.empty() && shortDirectory != directory_.wstring()) {
    writings.push_back({"short_directory_names", shortDirectory + L"\\launcher.exe"});
    writings.push_back({"short_names_and_prefix", L"\\\\?\\" + shortDirectory + L"\\launcher.exe"});
  } else {
    ADD_FAILURE() << "the checker's directory has no distinct short name";
  }
  for (const Writing& w : writings) {
    for (const char* form : {"%", "  %", "+%"}) {
      SCOPED_TRACE(std::string(w.name) + " " + form);
      // Leading blanks and a sign are read as the number is.
      const Report r = checkRelayed(w.image, checker_, form, kRunValues);
      ASSERT_FALSE(r.relay.empty());
      expectChild(r, markerBy(form, r.relay));
      // The child expands its program tokens from its parent's text, which a writing other
      // than its own makes differ from its own module path: one folder for both roles.
      EXPECT_EQ(r.program, r.relayProgram);
      EXPECT_EQ(r.relayProgram.find("\\\\?\\"), std::string::npos) << "the long form is removed";
    }
  }
}

// The marker's process through the security seam (see installSeam for why). It names either
// the relay that created the checker, which stands for the launcher that started an instance
// as its child, or an idle instance of the checker, which stands for a run whose application
// started the checker with the marker inherited.
struct SeamRow {
  const char* name;
  const wchar_t* seam;  // empty: the real calls
  bool markerIsCreator;
  const char* role;     // the role, or "" when the run stops
  const char* stop;     // the message that stops it, on standard error
  bool stopsOnStandardOutput = false;  // a message without a system error code
};

void PrintTo(const SeamRow& row, std::ostream* os) { *os << row.name; }

class RoleThroughSeam : public Role, public ::testing::WithParamInterface<SeamRow> {};

TEST_P(RoleThroughSeam, DecidesOrStops) {
  const SeamRow& row = GetParam();
  Idle idle(checker_, quoteArgument(checker_) + L" " + widen(kIdleMode));
  ASSERT_TRUE(idle.started());
  auto env = kRunValues;
  if (row.seam[0] != L'\0') env.emplace_back(L"TARVEX_TEST_SEAM", row.seam);
  const std::wstring idleMarker = std::to_wstring(idle.id());
  if (!row.markerIsCreator) env.emplace_back(L"TOLMAR_ONEFILE_PARENT", idleMarker);
  const ProcessResult r = row.markerIsCreator ? runRelayed(checker_, checker_, "%", env) : runChecker(checker_, env);
  if (row.role[0] != '\0') {
    const Report report = parseReport(r);
    if (std::string(row.role) == "child") expectChild(report, report.relay);
    else expectParent(report);
    return;
  }
  // A child that cannot check the launcher which started it must not start yet another child.
  EXPECT_EQ(r.exitCode, 2u);
  if (row.stopsOnStandardOutput) EXPECT_NE(r.out.find(row.stop), std::string::npos) << r.out;
  else EXPECT_EQ(r.err.rfind(row.stop, 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("role="), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Marker, RoleThroughSeam,
    ::testing::Values(
        SeamRow{"creator_is_the_parent", L"", true, "child", ""},
        SeamRow{"instance_started_by_the_application_is_no_parent", L"", false, "parent", ""},
        SeamRow{"creator_at_a_lower_integrity_level_is_no_parent", L"lower-level", true, "parent", ""},
        SeamRow{"creator_of_other_elevation_is_no_parent", L"other-elevation", true, "parent", ""},
        SeamRow{"instance_that_cannot_be_opened_is_no_parent", L"denied-open", false, "parent", ""},
        SeamRow{"creator_id_given_to_a_later_instance_is_no_parent", L"creator-started-later", false, "parent", ""},
        SeamRow{"creator_that_cannot_be_opened_stops_the_run", L"denied-open", true, "",
                "Error, couldn't check the launcher that started this one (TOLMAR_ONEFILE_PARENT) ([Error 5] "},
        SeamRow{"creator_that_cannot_be_found_stops_the_run", L"creator-unknown", true, "",
                "Error, couldn't find the process that started this one.", true}),
    [](const ::testing::TestParamInfo<SeamRow>& info) { return std::string(info.param.name); });

TEST(RoleInProcess, EmptyMarkerCountsAsAbsent) {
  // An empty variable cannot be handed to a started process through the test harness.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TOLMAR_ONEFILE_PARENT", L""));
  EXPECT_FALSE(checkParentMarker());
  SetEnvironmentVariableW(L"TOLMAR_ONEFILE_PARENT", nullptr);
}

// This very process is alive and of this executable, but never its own creator; reported as
// the creator through the seam, it passes every other check.
TEST(RoleInProcess, MarkerNamingThisVeryProcessCountsOnlyAsItsCreator) {
  const std::wstring marker = std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(SetEnvironmentVariableW(L"TOLMAR_ONEFILE_PARENT", marker.c_str()));
  EXPECT_FALSE(checkParentMarker());
  reportedCreator = GetCurrentProcessId();
  securityCalls().queryProcessBasics = reportingQueryProcessBasics;
  EXPECT_TRUE(checkParentMarker());
  restoreSecurityCalls();
  SetEnvironmentVariableW(L"TOLMAR_ONEFILE_PARENT", nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kIdleMode) == 0) {
    Sleep(120000);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], kCheckMode) == 0) return runChecker();
  if (argc > 3 && std::strcmp(argv[1], kRelayMode) == 0) return runRelay(argv[2], widen(argv[3]).c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
