// Whole runs of the deliverables and of small test launchers: unpacking, the child, the
// application's start and exit code, the arguments and environment it receives, and the
// removal of the target directory afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/windows/run/run_support.h"

using namespace testsupport;
using namespace runtest;

namespace {

using Env = std::vector<std::pair<std::wstring, std::wstring>>;

constexpr DWORD kAccessViolation = 0xC0000005;

std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return towlower(c); });
  return text;
}

bool startsWithPath(const std::wstring& path, const fs::path& prefix) {
  return lower(path).rfind(lower(prefix.wstring() + L"\\"), 0) == 0;
}

// Output as written in text mode, with its CR LF line ends made plain.
std::string plain(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

size_t filesBelow(const fs::path& root) {
  size_t count = 0;
  for (auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) ++count;
  return count;
}

// One run with its own temporary folder and report file.
class RunTest : public ::testing::Test {
 protected:
  ScratchDir temp_{L"temp"};
  ScratchDir work_{L"work"};

  fs::path reportPath() const { return work_.path() / L"report.json"; }

  ProcessOptions options(const Env& extra = {}) const {
    ProcessOptions o;
    o.tempDir = temp_.wpath();
    o.currentDirectory = work_.wpath();
    o.env = {{L"TARVEX_APP_REPORT", reportPath().wstring()}};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    return o;
  }

  ProcessResult run(const fs::path& exe, std::vector<std::wstring> args, const ProcessOptions& o) const {
    args.insert(args.begin(), exe.wstring());
    ProcessResult r = runProcess(exe.wstring(), args, o);
    EXPECT_TRUE(r.started) << "start error " << r.startError;
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // The checks every good run passes: the payload verified in a directory below this test's
  // TEMP, and that directory gone afterwards.
  void expectVerifiedAndRemoved(const Json& report, const std::wstring& variant, const ProcessResult& r) const {
    EXPECT_TRUE(report[L"verify_ok"].boolean) << r.out << r.err;
    EXPECT_EQ(report[L"verified_files"].number, static_cast<double>(manifestFileCount(variant)));
    EXPECT_TRUE(report[L"verify_errors"].array.empty());
    EXPECT_TRUE(startsWithPath(report[L"dll_path"].string, temp_.path())) << narrow(report[L"dll_path"].string);
    EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{}) << "the target directory stays";
  }
};

// ---------------------------------------------------------------- deliverables, end to end

struct ExitCase {
  const char* name;
  Env env;
  DWORD exitCode;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class DeliverableRun : public RunTest,
                       public ::testing::WithParamInterface<std::tuple<std::wstring, ExitCase>> {};

TEST_P(DeliverableRun, VerifiesEveryFilePassesTheExitCodeOnAndLeavesNothing) {
  const auto& [variant, c] = GetParam();
  const fs::path exe = deliverable(L"tarvex-" + variant + L".exe");
  const ProcessResult r = run(exe, {L"first", L"second"}, options(c.env));
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  const Json report = readReport(reportPath());
  expectVerifiedAndRemoved(report, variant, r);

  // The application's side of the run: full module path first, its DLL at the top of the
  // target directory, and the variables the parent left for it.
  EXPECT_EQ(report[L"argv"].strings(), (std::vector<std::wstring>{exe.wstring(), L"first", L"second"}));
  const fs::path dllPath = report[L"dll_path"].string;
  EXPECT_EQ(dllPath.filename(), L"tarvex_app.dll");
  EXPECT_EQ(dllPath.parent_path().parent_path(), temp_.path());
  const Json& env = report[L"env"];
  ASSERT_FALSE(env[L"TOLMAR_ONEFILE_PARENT"].isNull());
  EXPECT_NE(std::stoul(env[L"TOLMAR_ONEFILE_PARENT"].string), static_cast<unsigned long>(report[L"pid"].number))
      << "the marker names the parent, not the child";
  EXPECT_FALSE(env[L"TOLMAR_ONEFILE_TIME_US"].isNull());
  EXPECT_FALSE(env[L"TOLMAR_ONEFILE_RANDOM"].isNull());
  EXPECT_EQ(env[L"TOLMAR_ONEFILE_DIRECTORY"].string, shortPath(exe.parent_path()));
  EXPECT_EQ(env[L"TOLMAR_ORIGINAL_ARGV0"].string, exe.wstring());
}

INSTANTIATE_TEST_SUITE_P(
    Deliverables, DeliverableRun,
    ::testing::Combine(::testing::Values(std::wstring(L"a"), std::wstring(L"b")),
                       ::testing::Values(ExitCase{"Ordinary", {}, 0},
                                         ExitCase{"ExitZero", {{L"TARVEX_APP_EXIT", L"0"}}, 0},
                                         ExitCase{"ExitOne", {{L"TARVEX_APP_EXIT", L"1"}}, 1},
                                         ExitCase{"Exit42", {{L"TARVEX_APP_EXIT", L"42"}}, 42},
                                         ExitCase{"Crash", {{L"TARVEX_APP_CRASH", L"1"}}, kAccessViolation})),
    [](const auto& info) {
      return "tarvex_" + narrow(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

struct GreetingCase {
  std::wstring variant;
  std::string greeting;
};

void PrintTo(const GreetingCase& c, std::ostream* os) { *os << "tarvex-" << narrow(c.variant); }

class DeliverableGreeting : public RunTest, public ::testing::WithParamInterface<GreetingCase> {};

// Standard output redirected to a file: the application's own output lands in it.
TEST_P(DeliverableGreeting, GreetsFromItsDataFilesIntoRedirectedOutput) {
  const GreetingCase& c = GetParam();
  ProcessOptions o = options();
  o.env.clear();  // no report: the ordinary job alone
  const ProcessResult r = run(deliverable(L"tarvex-" + c.variant + L".exe"), {L"one", L"two words"}, o);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  const std::string out = plain(r.out);
  EXPECT_NE(out.find(c.greeting + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("You gave me 2 arguments:\n  [1] \"one\"\n  [2] \"two words\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Payload: all " + std::to_string(manifestFileCount(c.variant)) + " files verified."),
            std::string::npos)
      << out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(
    Deliverables, DeliverableGreeting,
    ::testing::Values(GreetingCase{L"a", "Hello from tarvex-a, the small payload."},
                      GreetingCase{L"b", "Greetings from tarvex-b, the large payload with its atlas of generated data."}),
    [](const auto& info) { return "tarvex_" + narrow(info.param.variant); });

// ---------------------------------------------------------------- arguments

struct ArgumentCase {
  const char* name;
  std::vector<std::wstring> args;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class Arguments : public RunTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, ReachTheApplicationUnchanged) {
  const ArgumentCase& c = GetParam();
  const fs::path exe = deliverable(L"tarvex-a.exe");
  const ProcessResult r = run(exe, c.args, options());
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::vector<std::wstring> expected = c.args;
  expected.insert(expected.begin(), exe.wstring());
  EXPECT_EQ(readReport(reportPath())[L"argv"].strings(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Run, Arguments,
    ::testing::Values(
        ArgumentCase{"Blanks", {L"two words", L"tab\there", L"line\nfeed", L"vertical\vtab", L" lead", L"trail "}},
        ArgumentCase{"Quotes", {L"say \"hi\"", L"\"", L"\"\"", L"a\"b", L"\"quoted whole\""}},
        ArgumentCase{"BackslashesBeforeQuotes", {LR"(a\"b)", LR"(a\\"b)", LR"(\\\")", LR"(x\\\\"y z)"}},
        ArgumentCase{"BackslashesAtTheEnd",
                     {LR"(C:\Folder\)", LR"(C:\My Folder\)", LR"(two\\)", LR"(two and blank\\)", L"\\"}},
        ArgumentCase{"EmptyArguments", {L"x", L"", L"y", L""}},
        ArgumentCase{"OnlyAnEmptyArgument", {L""}},
        ArgumentCase{"NonAscii",
                     {L"Gr\u00FC\u00DFe", L"\u65E5\u672C\u8A9E \u30C6\u30AD\u30B9\u30C8", L"\U0001F600",
                      L"\u00E9t\u00E9\t\u00C5"}},
        ArgumentCase{"UncPathsAndSlashes", {LR"(\\server\share\dir)", L"/flag", L"-x=1", L"a/b\\c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A name typed at a prompt: the application gets the full module path first, and the name as
// typed in TOLMAR_ORIGINAL_ARGV0.
TEST_F(RunTest, BareNameFromAPromptReachesOnlyTheOriginalArgv0Variable) {
  const fs::path exe = deliverable(L"tarvex-a.exe");
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  ProcessOptions o = options();
  o.currentDirectory = exe.parent_path().wstring();
  o.commandLineOverride = L"cmd.exe /c tarvex-a one";
  const ProcessResult r = runProcess(cmd, {}, o);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  // A prompt need not wait for a GUI program: the run is over once its directory is gone.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while ((!fs::exists(reportPath()) || !runDirectories(temp_.path()).empty()) && GetTickCount64() < deadline)
    Sleep(100);
  const Json report = readReport(reportPath());
  EXPECT_EQ(report[L"argv"].strings(), (std::vector<std::wstring>{exe.wstring(), L"one"}));
  const std::wstring typed = report[L"env"][L"TOLMAR_ORIGINAL_ARGV0"].string;
  if (typed != L"tarvex-a" && lower(typed) == lower(exe.wstring()))
    GTEST_SKIP() << "Wine's cmd.exe passes the full path of the program it found, not the name as typed";
  EXPECT_EQ(typed, L"tarvex-a");
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

TEST_F(RunTest, LauncherInAFolderWithASpace) {
  const fs::path folder = work_.path() / L"launcher folder with space";
  const fs::path exe = copyInto(deliverable(L"tarvex-a.exe"), folder);
  const ProcessResult r = run(exe, {L"arg"}, options());
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  const Json report = readReport(reportPath());
  EXPECT_EQ(report[L"argv"].strings(), (std::vector<std::wstring>{exe.wstring(), L"arg"}));
  const std::wstring directory = report[L"env"][L"TOLMAR_ONEFILE_DIRECTORY"].string;
  EXPECT_EQ(directory, shortPath(folder));
  EXPECT_NE(directory.back(), L'\\');
  expectVerifiedAndRemoved(report, L"a", r);
}

// The application receives the parent's argument vector: a bare wildcard as the parent's C
// run-time expanded it, one that found nothing as typed.
TEST_F(RunTest, WildcardArgumentsExpandInTheApplication) {
  for (const wchar_t* name : {L"alpha.txt", L"beta.txt", L"gamma.dat"}) writeFileBytes(work_.path() / name, "x");
  const ProcessResult r = run(deliverable(L"tarvex-a.exe"), {L"*.txt", L"plain", L"none*.zzz"}, options());
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::vector<std::wstring> argv = readReport(reportPath())[L"argv"].strings();
  ASSERT_FALSE(argv.empty());
  argv.erase(argv.begin());
  std::multiset<std::wstring> got(argv.begin(), argv.end());
  EXPECT_EQ(got, (std::multiset<std::wstring>{L"alpha.txt", L"beta.txt", L"plain", L"none*.zzz"}));
}

// A wildcard that the user quoted reaches the application as typed, though files match it:
// the child's run-time, which expands wildcards too, finds it between quotes.
TEST_F(RunTest, QuotedWildcardReachesTheApplicationUnexpanded) {
  if (underWine())
    GTEST_SKIP() << "Wine's msvcrt expands * and ? between quotes too, unlike Windows': the launcher's own "
                    "argument vector, which the application receives, already holds the names";
  for (const wchar_t* name : {L"alpha.txt", L"beta.txt"}) writeFileBytes(work_.path() / name, "x");
  const fs::path exe = deliverable(L"tarvex-a.exe");
  ProcessOptions o = options();
  o.commandLineOverride = quoteArgument(exe.wstring()) + LR"( "*.txt" "alph?.txt" *.txt)";
  const ProcessResult r = run(exe, {}, o);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::vector<std::wstring> argv = readReport(reportPath())[L"argv"].strings();
  ASSERT_FALSE(argv.empty());
  argv.erase(argv.begin());
  ASSERT_EQ(argv.size(), 4u) << r.out;
  EXPECT_EQ(argv[0], L"*.txt");
  EXPECT_EQ(argv[1], L"alph?.txt");
  EXPECT_EQ(std::multiset<std::wstring>(argv.begin() + 2, argv.end()),
            (std::multiset<std::wstring>{L"alpha.txt", L"beta.txt"}));
}

// A command line that fits the parent but not the child (the child's first element is the
// full module path in place of a short name) stops the run with a clear message.
TEST_F(RunTest, ChildCommandLineTooLongStopsTheRunWithoutTruncating) {
  const fs::path exe = deliverable(L"tarvex-a.exe");
  ASSERT_GT(exe.wstring().size(), 2u);
  ProcessOptions o = options();
  o.commandLineOverride = L"t " + std::wstring(32764, L'x');  // 32766 characters: the most Windows takes
  const ProcessResult r = runProcess(exe.wstring(), {}, o);
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(plain(r.err), "Error, the child's command line does not fit 32767 characters.\n");
  EXPECT_FALSE(fs::exists(reportPath())) << "no child may start";
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

// ---------------------------------------------------------------- clean-up

TEST_F(RunTest, FileHeldOpenAfterTheApplicationEndsLeavesTheDirectoryAndKeepsTheExitCode) {
  const ProcessResult r = run(deliverable(L"tarvex-a.exe"), {},
                              options({{L"TARVEX_APP_HOLD_MS", L"8000"}, {L"TARVEX_APP_EXIT", L"5"}}));
  EXPECT_EQ(r.exitCode, 5u) << r.out << r.err;
  EXPECT_EQ(r.err, "") << "giving up is silent";
  const std::vector<std::wstring> left = runDirectories(temp_.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(temp_.path() / left[0] / L"data" / L"text" / L"greeting.txt"))
      << "the held file stays";
  EXPECT_TRUE(removeWhenReleased(temp_.path() / left[0]));
}

// Released well within the parent's twenty attempts: a later attempt removes everything.
TEST_F(RunTest, FileReleasedSoonAfterTheApplicationEndsIsRemovedByALaterAttempt) {
  const ProcessResult r = run(deliverable(L"tarvex-a.exe"), {},
                              options({{L"TARVEX_APP_HOLD_MS", L"300"}, {L"TARVEX_APP_EXIT", L"6"}}));
  EXPECT_EQ(r.exitCode, 6u) << r.out << r.err;
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

// ---------------------------------------------------------------- failures of the launch

// The launcher's own file is renamed before it runs a single instruction (it is started
// suspended). The launcher holds its file open from its start until the child exists, so
// that the child starts from the very file the parent runs from: a file gone from its name
// stops the run at once, before anything is unpacked.
TEST_F(RunTest, LauncherWhoseFileWasRenamedStopsBeforeUnpacking) {
  const fs::path folder = work_.path() / L"launcher";
  const fs::path exe = copyInto(deliverable(L"tarvex-a.exe"), folder);
  Launch launch(exe.wstring(), {exe.wstring()}, options(), /*suspended=*/true);
  ASSERT_TRUE(launch.started()) << launch.startError();
  const fs::path moved = work_.path() / L"moved.exe";
  if (!MoveFileW(exe.c_str(), moved.c_str())) {
    launch.finish(0);
    GTEST_SKIP() << "this system does not let a suspended program's file be renamed (error "
                 << GetLastError() << ")";
  }
  launch.resume();
  ASSERT_TRUE(launch.finish());
  EXPECT_EQ(launch.exitCode(), 2u) << launch.out();
  const std::string err = plain(launch.err());
  EXPECT_EQ(err.rfind("Error, couldn't open the launcher's own executable ([Error ", 0), 0u) << err;
  EXPECT_EQ(err.find("<unknown>"), std::string::npos) << "the system's text is given: " << err;
  EXPECT_FALSE(fs::exists(reportPath()));
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

TEST_F(RunTest, ApplicationDllThatIsNoImageIsASystemError) {
  const ProcessResult r = run(fixtureLauncher(L"run_not_a_dll.exe"), {}, options());
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(r.err.rfind("Error, load DLL. ([Error ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("<unknown>"), std::string::npos) << r.err;
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

// The child needs the index's first entry; a block without entries stops it with a clear
// message, and the parent passes the failure on.
TEST_F(RunTest, BlockWithoutEntriesStopsTheChild) {
  const ProcessResult r = run(fixtureLauncher(L"run_empty_index.exe"), {}, options());
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(plain(r.out), "Error, attached data holds no application DLL.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listDirectory(temp_.path()), std::vector<std::wstring>{});
}

class EntryPointMissing : public RunTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(EntryPointMissing, IsReportedOnStandardOutput) {
  const ProcessResult r = run(fixtureLauncher(GetParam()), {}, options());
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_EQ(plain(r.out), "Error, DLL entry point not found.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Run, EntryPointMissing,
                         ::testing::Values(L"run_named_only.exe", L"run_no_exports.exe"),
                         [](const auto& info) {
                           return std::wstring(info.param) == L"run_named_only.exe" ? "ExportedByNameOnly"
                                                                                     : "NoExportsAtAll";
                         });

// ---------------------------------------------------------------- DLL search

enum class Plant { LauncherFolder, CurrentFolder, Path };

void PrintTo(Plant p, std::ostream* os) {
  *os << (p == Plant::LauncherFolder ? "launcher folder" : p == Plant::CurrentFolder ? "current folder" : "PATH");
}

class DependencySearch : public RunTest, public ::testing::WithParamInterface<Plant> {
 protected:
  fs::path launcherFolder_ = work_.path() / L"launcher";
  fs::path currentFolder_ = work_.path() / L"current";
  fs::path pathFolder_ = work_.path() / L"on-path";

  fs::path plantFolder(Plant where) const {
    return where == Plant::LauncherFolder ? launcherFolder_ : where == Plant::CurrentFolder ? currentFolder_ : pathFolder_;
  }

  // A copy of the fixture launcher in a folder of its own, each planted file (source, name)
  // in the place the case names.
  ProcessResult runWithPlanted(const wchar_t* launcher, Plant where,
                               const std::vector<std::pair<fs::path, std::wstring>>& plants) {
    const fs::path exe = copyInto(fixtureLauncher(launcher), launcherFolder_);
    fs::create_directories(currentFolder_);
    fs::create_directories(plantFolder(where));
    for (const auto& [source, name] : plants) fs::copy_file(source, plantFolder(where) / name);
    ProcessOptions o = options();
    o.currentDirectory = currentFolder_.wstring();
    if (where == Plant::Path) {
      wchar_t path[32767];
      const DWORD n = GetEnvironmentVariableW(L"PATH", path, 32767);
      o.env.emplace_back(L"PATH", pathFolder_.wstring() + L";" + std::wstring(path, n));
    }
    return run(exe, {}, o);
  }

  ProcessResult runWithPlantedDependency(const wchar_t* launcher, Plant where) {
    return runWithPlanted(launcher, where, {{widen(TARVEX_RUN_PROBE_DEP), L"probe_dep.dll"}});
  }
};

TEST_P(DependencySearch, DependencyOutsideThePayloadIsNotLoaded) {
  const ProcessResult r = runWithPlantedDependency(L"run_probe_without_dep.exe", GetParam());
  EXPECT_EQ(r.exitCode, 2u) << r.out;
  EXPECT_EQ(r.err.rfind("Error, load DLL. ([Error ", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("dependency loaded"), std::string::npos) << r.out;
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

TEST_P(DependencySearch, DependencyInThePayloadIsTheOneLoaded) {
  const ProcessResult r = runWithPlantedDependency(L"run_probe_with_dep.exe", GetParam());
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  const std::string prefix = "dependency loaded from ";
  const std::string out = plain(r.out);
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  const std::wstring loaded = widen(out.substr(prefix.size(), out.find('\n') - prefix.size()));
  EXPECT_TRUE(startsWithPath(loaded, temp_.path())) << narrow(loaded);
  EXPECT_EQ(fs::path(loaded).filename(), L"probe_dep.dll");
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

TEST_P(DependencySearch, SystemLibraryComesFromTheSystemFolderOnly) {
  // SHELL32 and ADVAPI32 are never imported: the child loads neither, and the parent loads
  // SHELL32 only where a spec names the user's folders (not here), ADVAPI32 only where the system keeps its token calls nowhere else (a library
  // that the parent loads may still bring it along). A copy under either name elsewhere is never
  // a candidate.
  const fs::path planted = widen(TARVEX_RUN_PLANTED_SYSTEM_LIBRARY);
  const ProcessResult r = runWithPlanted(L"run_probe_with_dep.exe", GetParam(),
                                         {{planted, L"shell32.dll"}, {planted, L"advapi32.dll"}});
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_EQ(plain(r.out).rfind("dependency loaded from ", 0), 0u) << r.out;
  EXPECT_NE(plain(r.out).find("\nin the child: none\n"), std::string::npos) << r.out;
  const size_t parent = plain(r.out).find("\nin the parent:");
  ASSERT_NE(parent, std::string::npos) << r.out;
  const std::string parentLine = plain(r.out).substr(parent + 1, plain(r.out).find('\n', parent + 1) - parent - 1);
  EXPECT_EQ(parentLine.find("unreadable"), std::string::npos) << parentLine;
  EXPECT_EQ(parentLine.find("shell32.dll"), std::string::npos) << parentLine;
  for (const wchar_t* name : {L"shell32.dll.loaded", L"advapi32.dll.loaded"})
    EXPECT_FALSE(fs::exists(plantFolder(GetParam()) / name)) << narrow(name) << ": the planted copy was loaded";
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Run, DependencySearch,
                         ::testing::Values(Plant::LauncherFolder, Plant::CurrentFolder, Plant::Path),
                         [](const auto& info) {
                           switch (info.param) {
                             case Plant::LauncherFolder: return "PlantedInLauncherFolder";
                             case Plant::CurrentFolder: return "PlantedInCurrentFolder";
                             case Plant::Path: return "PlantedOnPath";
                           }
                           return "";
                         });

// The application's own later loads by name, with a plain LoadLibraryW: the payload's DLL in the
// target directory and a system DLL are found; copies planted beside the launcher, in the
// current folder and on PATH, each under a name of its own, are not.
TEST_F(RunTest, PlainLoadByTheApplicationSearchesTheTargetDirectoryAndSystem32Only) {
  const fs::path launcherFolder = work_.path() / L"launcher";
  const fs::path currentFolder = work_.path() / L"current";
  const fs::path pathFolder = work_.path() / L"on-path";
  const fs::path exe = copyInto(fixtureLauncher(L"run_probe_plain_load.exe"), launcherFolder);
  const fs::path dependency = widen(TARVEX_RUN_PROBE_DEP);
  for (const auto& [folder, name] : {std::pair{launcherFolder, L"beside.dll"}, std::pair{currentFolder, L"current.dll"},
                                     std::pair{pathFolder, L"onpath.dll"}}) {
    fs::create_directories(folder);
    fs::copy_file(dependency, folder / name);
  }
  ProcessOptions o = options();
  o.currentDirectory = currentFolder.wstring();
  wchar_t path[32767];
  const DWORD n = GetEnvironmentVariableW(L"PATH", path, 32767);
  o.env.emplace_back(L"PATH", pathFolder.wstring() + L";" + std::wstring(path, n));
  const ProcessResult r =
      run(exe, {L"probe_loose.dll", L"version.dll", L"beside.dll", L"current.dll", L"onpath.dll"}, o);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;

  std::map<std::string, std::string> loaded;  // name -> where from, or "not found"
  std::istringstream lines(plain(r.out));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) loaded[line.substr(0, colon)] = line.substr(colon + 2);
  }
  const std::wstring own = widen(loaded["probe_loose.dll"]);
  EXPECT_TRUE(startsWithPath(own, temp_.path())) << r.out;
  EXPECT_EQ(fs::path(own).filename(), L"probe_loose.dll");
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring systemDll = widen(loaded["version.dll"]);
  EXPECT_EQ(_wcsicmp(systemDll.c_str(), (fs::path(system) / L"version.dll").wstring().c_str()), 0) << r.out;
  for (const char* planted : {"beside.dll", "current.dll", "onpath.dll"}) EXPECT_EQ(loaded[planted], "not found") << planted;
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

// ---------------------------------------------------------------- concurrency and TEMP

TEST(RunConcurrency, TenLaunchesAtOnceEachUnpackVerifyAndCleanUpTheirOwn) {
  constexpr int kLaunches = 10;
  const fs::path exe = deliverable(L"tarvex-b.exe");
  ScratchDir temp(L"temp");  // one TEMP shared by all: each run must pick its own directory
  ScratchDir work(L"work");
  std::vector<std::unique_ptr<Launch>> launches;
  for (int i = 0; i < kLaunches; ++i) {
    ProcessOptions o;
    o.tempDir = temp.wpath();
    o.env = {{L"TARVEX_APP_REPORT", (work.path() / (L"report-" + std::to_wstring(i) + L".json")).wstring()}};
    launches.push_back(std::make_unique<Launch>(exe.wstring(), std::vector<std::wstring>{exe.wstring(), std::to_wstring(i)}, o));
    ASSERT_TRUE(launches.back()->started()) << launches.back()->startError();
  }
  std::set<std::wstring> directories;
  for (int i = 0; i < kLaunches; ++i) {
    ASSERT_TRUE(launches[i]->finish(300000));
    EXPECT_EQ(launches[i]->exitCode(), 0u) << launches[i]->err();
    const Json report = readReport(work.path() / (L"report-" + std::to_wstring(i) + L".json"));
    EXPECT_TRUE(report[L"verify_ok"].boolean) << "launch " << i;
    EXPECT_EQ(report[L"verified_files"].number, static_cast<double>(manifestFileCount(L"b")));
    EXPECT_EQ(report[L"argv"].strings().back(), std::to_wstring(i));
    directories.insert(fs::path(report[L"dll_path"].string).parent_path().wstring());
  }
  EXPECT_EQ(directories.size(), static_cast<size_t>(kLaunches)) << "each run has a directory of its own";
  EXPECT_EQ(listDirectory(temp.path()), std::vector<std::wstring>{});
}

struct TempCase {
  const char* name;
  std::wstring leaf;     // the last component of TEMP
  size_t wholeLength;    // TEMP padded with directories to this length (0: no padding)
};

void PrintTo(const TempCase& c, std::ostream* os) { *os << c.name; }

class TempFolder : public RunTest, public ::testing::WithParamInterface<TempCase> {};

// `base`, then directories of up to 60 characters, then `leaf`, exactly `length` long.
fs::path paddedPath(const fs::path& base, const std::wstring& leaf, size_t length) {
  fs::path path = base;
  if (length == 0) return path / leaf;
  while (path.wstring().size() + 1 + leaf.size() < length) {
    const size_t room = length - path.wstring().size() - 1 - leaf.size();  // what is still missing
    const size_t part = room > 61 ? 60 : room - 1;                        // keep 1 for a separator
    path /= part == 0 ? std::wstring(L"p") : std::wstring(part, L'p');
  }
  return path / leaf;
}

// What GetTempPathW gives this process while TMP names `directory`.
std::wstring temporaryPathFor(const fs::path& directory) {
  wchar_t saved[32767];
  const DWORD savedLength = GetEnvironmentVariableW(L"TMP", saved, 32767);
  SetEnvironmentVariableW(L"TMP", directory.c_str());
  wchar_t buffer[32767] = {};
  const DWORD length = GetTempPathW(32767, buffer);
  SetEnvironmentVariableW(L"TMP", savedLength > 0 ? saved : nullptr);
  return length > 0 && length < 32767 ? std::wstring(buffer, length) : std::wstring();
}

TEST_P(TempFolder, RunsBelowIt) {
  const TempCase& c = GetParam();
  const fs::path tempDir = paddedPath(temp_.path(), c.leaf, c.wholeLength);
  if (c.wholeLength > 0) ASSERT_EQ(tempDir.wstring().size(), c.wholeLength);
  ASSERT_TRUE(fs::create_directories(tempDir));
  if (temporaryPathFor(tempDir) != tempDir.wstring() + L"\\")
    GTEST_SKIP() << "GetTempPathW does not return a TMP of " << tempDir.wstring().size()
                 << " characters here (Wine caps it at MAX_PATH and fails), so {TEMP} cannot name it";
  ProcessOptions o = options();
  o.tempDir = tempDir.wstring();
  const ProcessResult r = run(deliverable(L"tarvex-b.exe"), {}, o);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  const Json report = readReport(reportPath());
  EXPECT_TRUE(report[L"verify_ok"].boolean);
  EXPECT_EQ(report[L"verified_files"].number, static_cast<double>(manifestFileCount(L"b")));
  EXPECT_TRUE(startsWithPath(report[L"dll_path"].string, tempDir)) << narrow(report[L"dll_path"].string);
  EXPECT_EQ(runDirectories(tempDir), std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(
    Run, TempFolder,
    ::testing::Values(TempCase{"NonAscii", L"t\u00EBmp \u03A9 \u65E5\u672C", 0},
                      // TEMP itself fits MAX_PATH; the unpacked files' paths go far beyond it.
                      TempCase{"UnpackedPathsBeyond260Characters", L"temp", 250},
                      TempCase{"Beyond260Characters", L"temp", 300}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- an application that starts its own launcher

// The lines "key=value" that the nest application printed, in order.
std::vector<std::pair<std::string, std::string>> printed(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream text(plain(out));
  for (std::string line; std::getline(text, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return lines;
}

std::vector<std::string> valuesOf(const std::string& out, const std::string& key) {
  std::vector<std::string> values;
  for (const auto& [k, v] : printed(out))
    if (k == key) values.push_back(v);
  return values;
}

// The folder of a printed DLL path: the run's target directory.
std::wstring folderOf(const std::string& dllPath) { return fs::path(widen(dllPath)).parent_path().wstring(); }

// An application that starts its own launcher, handing down the run values or not: the nested
// start is a run of its own, in a directory of its own, whose exit code comes back to the
// application; both directories are gone afterwards.
class NestedRun : public RunTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(NestedRun, UnpacksIntoItsOwnDirectoryPassesItsExitCodeAndLeavesNothing) {
  const ProcessResult r = run(fixtureLauncher(L"run_nest.exe"), {GetParam(), L"7"}, options());
  EXPECT_EQ(r.exitCode, 7u) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> dlls = valuesOf(r.out, "dll");
  ASSERT_EQ(dlls.size(), 2u) << r.out;
  EXPECT_EQ(valuesOf(r.out, "nested"), std::vector<std::string>{"7"}) << r.out;
  const std::wstring outer = folderOf(dlls[0]), inner = folderOf(dlls[1]);
  EXPECT_NE(lower(outer), lower(inner)) << "the nested run joined the outer run's directory";
  for (const std::wstring& folder : {outer, inner}) {
    EXPECT_EQ(lower(fs::path(folder).parent_path().wstring()), lower(temp_.path().wstring())) << narrow(folder);
    EXPECT_EQ(fs::path(folder).filename().wstring().rfind(L"onefile_", 0), 0u) << narrow(folder);
  }
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

INSTANTIATE_TEST_SUITE_P(Run, NestedRun, ::testing::Values(L"nest", L"nest-clean"),
                         [](const auto& info) {
                           return std::wstring(info.param) == L"nest" ? std::string("RunValuesInherited")
                                                                      : std::string("RunValuesRemoved");
                         });

// A marker planted in the environment of a second start, naming a live run's launcher that did
// not create it: a parent with a run of its own, which leaves the live run's directory alone.
TEST_F(RunTest, PlantedMarkerOfALiveRunGivesAParentOfItsOwn) {
  const fs::path exe = deliverable(L"tarvex-a.exe");
  Launch parent(exe.wstring(), {exe.wstring()}, options({{L"TARVEX_APP_SLEEP_MS", L"120000"}}));
  ASSERT_TRUE(parent.started()) << parent.startError();
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (!fs::exists(reportPath()) && GetTickCount64() < deadline) Sleep(100);
  const Json report = readReport(reportPath());
  const Json& env = report[L"env"];
  const std::wstring liveDirectory = fs::path(report[L"dll_path"].string).parent_path().wstring();

  // The live run's marker and run values, as its application would hand them down.
  ScratchDir otherTemp(L"temp");
  ProcessOptions o;
  o.tempDir = otherTemp.wpath();
  o.env = {{L"TOLMAR_ONEFILE_PARENT", env[L"TOLMAR_ONEFILE_PARENT"].string},
           {L"TOLMAR_ONEFILE_TIME_US", env[L"TOLMAR_ONEFILE_TIME_US"].string},
           {L"TOLMAR_ONEFILE_RANDOM", env[L"TOLMAR_ONEFILE_RANDOM"].string}};
  const fs::path secondReport = work_.path() / L"second.json";
  o.env.emplace_back(L"TARVEX_APP_REPORT", secondReport.wstring());
  const ProcessResult r = runProcess(exe.wstring(), {exe.wstring()}, o);
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  const Json second = readReport(secondReport);
  EXPECT_TRUE(second[L"verify_ok"].boolean);
  EXPECT_TRUE(startsWithPath(second[L"dll_path"].string, otherTemp.path())) << narrow(second[L"dll_path"].string);
  EXPECT_NE(second[L"env"][L"TOLMAR_ONEFILE_PARENT"].string, env[L"TOLMAR_ONEFILE_PARENT"].string);
  EXPECT_EQ(runDirectories(otherTemp.path()), std::vector<std::wstring>{});
  EXPECT_TRUE(fs::exists(liveDirectory)) << "the live run's directory was touched";

  // End the sleeping application; its parent then cleans up as after any child.
  HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(report[L"pid"].number));
  ASSERT_NE(child, nullptr);
  TerminateProcess(child, 9);
  CloseHandle(child);
  ASSERT_TRUE(parent.finish());
  EXPECT_EQ(parent.exitCode(), 9u);
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

// An entry that ends the process itself, as an interpreter's main loop does: the code passes.
TEST_F(RunTest, EntryThatCallsExitPassesItsExitCode) {
  const ProcessResult r = run(fixtureLauncher(L"run_nest.exe"), {L"exit", L"42"}, options());
  EXPECT_EQ(r.exitCode, 42u) << r.out << r.err;
  EXPECT_EQ(valuesOf(r.out, "dll").size(), 1u) << r.out;
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});
}

// A launcher made with --no-wildcards hands * and ? on as typed, bare or quoted, in the parent
// and the child alike; the same block linked without it expands them.
TEST_F(RunTest, NoWildcardsPassesPatternsAsTyped) {
  for (const wchar_t* name : {L"alpha.txt", L"beta.txt"}) writeFileBytes(work_.path() / name, "x");
  struct Case {
    const wchar_t* launcher;
    std::multiset<std::string> args;
  };
  for (const Case& c : {Case{L"run_nest_no_wildcards.exe", {"*.txt", "alph?.txt", "*.txt", "plain"}},
                        Case{L"run_nest.exe", {"alpha.txt", "beta.txt", "alpha.txt", "alpha.txt", "beta.txt", "plain"}}}) {
    SCOPED_TRACE(narrow(c.launcher));
    const fs::path exe = fixtureLauncher(c.launcher);
    ProcessOptions o = options();
    o.commandLineOverride = quoteArgument(exe.wstring()) + LR"( report 0 *.txt alph?.txt "*.txt" plain)";
    const ProcessResult r = run(exe, {}, o);
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    const std::vector<std::string> args = valuesOf(r.out, "arg");
    const std::multiset<std::string> got(args.begin(), args.end());
    if (c.launcher == std::wstring(L"run_nest.exe") && !underWine()) {
      // Windows' run-time leaves a quoted pattern alone.
      EXPECT_EQ(got, (std::multiset<std::string>{"alpha.txt", "beta.txt", "alpha.txt", "*.txt", "plain"}));
      continue;
    }
    EXPECT_EQ(got, c.args) << r.out;
  }
}

// A console launcher started without a console (a GUI program's or a service's start,
// DETACHED_PROCESS) gives its child no console window; started with one, the child shares it.
// Wine, without a display, opens no console window either way: what shows the difference is the
// console host that the child's console gets, "--headless" when the child asked for no window.
TEST_F(RunTest, ConsoleLauncherStartedWithoutAConsoleMakesNoConsoleWindow) {
  const fs::path exe = fixtureLauncher(L"run_nest.exe");
  ScratchDir io(L"io");
  PROCESS_INFORMATION process{};
  DWORD startError = 0;
  ASSERT_TRUE(startCaptured(exe.wstring(), {exe.wstring(), L"report"}, options(), io.path(), DETACHED_PROCESS,
                            &process, &startError))
      << startError;
  CloseHandle(process.hThread);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  const std::string out = readFileBytes(io.path() / L"stdout");
  EXPECT_EQ(exitCode, 0u) << out;
  // A console of its own for the application, which nobody sees: its host has no window.
  EXPECT_EQ(valuesOf(out, "console"), std::vector<std::string>{"1 window=0"}) << out;
  EXPECT_EQ(valuesOf(out, "conhost"), std::vector<std::string>{"headless"}) << out;
  EXPECT_EQ(runDirectories(temp_.path()), std::vector<std::wstring>{});

  // Started from this test, the launcher has this test's console, if it has one, and its child
  // shares it: no console host of the child's own.
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  const bool withConsole = console != INVALID_HANDLE_VALUE;
  if (withConsole) CloseHandle(console);
  const ProcessResult r = run(exe, {L"report"}, options());
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_EQ(valuesOf(r.out, "conhost"), std::vector<std::string>{withConsole ? "none" : "headless"})
      << r.out << (withConsole ? "" : " (this test has no console)");
  if (withConsole) EXPECT_EQ(valuesOf(r.out, "console").at(0).substr(0, 1), "1") << r.out;
}

}  // namespace
