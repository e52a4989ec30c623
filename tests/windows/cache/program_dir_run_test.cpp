// Whole runs of launchers whose spec starts at {PROGRAM_DIR}, started the ways a console or a
// script starts a program: by a bare name in its own folder, by a name found on PATH, by a
// relative path, by a path with a forward slash (as scripts join paths) and through "\\?\".
// Parent and child take the folder from the one module path, so that every start runs from the
// launcher's own folder, with and without the cache, and nothing is made anywhere else.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/windows/cache/cache_fixtures.h"
#include "tests/windows/run/run_support.h"

using namespace testsupport;
using namespace runtest;
using namespace cachetest;

namespace {

enum class Start { BareName, OnPath, Relative, ForwardSlash, LongForm };

struct StartCase {
  const char* label;
  Start start;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

// This process's PATH with `folder` in front, for one start; the old value again afterwards.
class PathInFront {
 public:
  explicit PathInFront(const std::wstring& folder) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
    had_ = length != 0;
    old_.assign(buffer.data(), length);
    SetEnvironmentVariableW(L"PATH", (folder + (had_ ? L";" + old_ : L"")).c_str());
  }
  ~PathInFront() { SetEnvironmentVariableW(L"PATH", had_ ? old_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::wstring old_;
};

struct Outcome {
  ProcessResult process;
  std::wstring dllPath, cache;
};

// The launcher lies in ROOT\apps\sub; the starts that do not begin in its folder begin in
// ROOT\work, where the reports go too.
class ProgramDirRun : public ::testing::TestWithParam<StartCase> {
 protected:
  ScratchDir temp_{L"temp"};
  ScratchDir root_{L"progdir"};
  unsigned reports_ = 0;

  fs::path apps() const { return root_.path() / L"apps"; }
  fs::path folder() const { return apps() / L"sub"; }
  fs::path work() const { return root_.path() / L"work"; }

  fs::path place(const std::wstring& launcher) {
    fs::create_directories(work());
    return copyInto(cacheLauncher(launcher), folder());
  }

  Outcome run(const fs::path& launcher) {
    const std::wstring name = launcher.filename().wstring();
    const fs::path report = work() / (L"report" + std::to_wstring(++reports_) + L".json");
    ProcessOptions o;
    // Unelevated, as a normal start on Windows: the cache serves no elevated run.
    o.unelevated = true;
    o.tempDir = temp_.wpath();
    o.env = {{L"TARVEX_APP_REPORT", report.wstring()}};
    o.currentDirectory = work().wstring();
    std::wstring exe = launcher.wstring();
    Outcome outcome;
    switch (GetParam().start) {
      case Start::BareName:
        o.currentDirectory = folder().wstring();
        o.commandLineOverride = name;
        outcome.process = runProcess(exe, {}, o);
        break;
      case Start::OnPath: {
        // Found by the system along PATH from a folder that does not hold it, as a console does.
        PathInFront path(folder().wstring());
        o.commandLineOverride = name;
        outcome.process = runProcess(L"", {}, o);
        break;
      }
      case Start::Relative:
        o.commandLineOverride = L"..\\apps\\sub\\" + name;
        outcome.process = runProcess(exe, {}, o);
        break;
      case Start::ForwardSlash:
        exe = folder().wstring() + L"/" + name;
        outcome.process = runProcess(exe, {exe}, o);
        break;
      case Start::LongForm:
        exe = L"\\\\?\\" + launcher.wstring();
        outcome.process = runProcess(exe, {exe}, o);
        break;
    }
    if (fs::exists(report)) {
      const Json json = readReport(report);
      outcome.dllPath = json[L"dll_path"].string;
      const Json& cache = json[L"env"][L"TARVEX_CACHE"];
      outcome.cache = cache.isNull() ? L"" : cache.string;
    }
    return outcome;
  }

  // A start that the system itself cannot make is no finding of the launcher's.
  bool skipWhereTheSystemCannotStart(const Outcome& outcome) {
    return GetParam().start == Start::LongForm && !outcome.process.started;
  }

  void expectRan(const Outcome& outcome) {
    const ProcessResult& p = outcome.process;
    ASSERT_TRUE(p.started) << systemErrorText(p.startError);
    ASSERT_FALSE(p.timedOut);
    EXPECT_EQ(p.exitCode, 0u) << p.out << p.err;
    ASSERT_FALSE(outcome.dllPath.empty()) << "no report\n" << p.out << p.err;
  }

  // Nothing above or beside the launcher's folder: only the folder itself and the reports.
  void expectNothingElsewhere(const std::set<std::wstring>& inFolder) {
    EXPECT_EQ(entries(root_.path()), (std::set<std::wstring>{L"apps", L"work"}));
    EXPECT_EQ(entries(apps()), std::set<std::wstring>{L"sub"});
    EXPECT_EQ(entries(folder()), inFolder);
    for (const std::wstring& e : entries(work())) EXPECT_EQ(e.rfind(L"report", 0), 0u) << narrow(e);
    EXPECT_TRUE(entries(temp_.path()).empty()) << "nothing in TEMP";
  }
};

// Each run in ITS_FOLDER\runs\app_<pid>_<random>, removed at the end.
TEST_P(ProgramDirRun, TargetDirectoryBelowTheLaunchersFolder) {
  const fs::path launcher = place(L"tvx_program_dir.exe");
  const Outcome outcome = run(launcher);
  if (skipWhereTheSystemCannotStart(outcome))
    GTEST_SKIP() << "Wine starts no program through a \"\\\\?\\\" path: " << systemErrorText(outcome.process.startError);
  expectRan(outcome);
  const fs::path dll(outcome.dllPath);
  EXPECT_EQ(dll.parent_path().parent_path(), folder() / L"runs") << narrow(outcome.dllPath);
  EXPECT_EQ(dll.parent_path().filename().wstring().rfind(L"app_", 0), 0u) << narrow(outcome.dllPath);
  EXPECT_TRUE(entries(folder() / L"runs").empty()) << "the run's folder is removed at the end";
  expectNothingElsewhere({launcher.filename().wstring(), L"runs"});
}

// The first start fills ITS_FOLDER\cache\Tvx Test\App\KEY, the second runs from it.
TEST_P(ProgramDirRun, CacheBelowTheLaunchersFolder) {
  const fs::path launcher = place(L"tvx_program_cache.exe");
  const fs::path name = folder() / L"cache" / L"Tvx Test" / L"App";
  const Outcome fill = run(launcher);
  if (skipWhereTheSystemCannotStart(fill))
    GTEST_SKIP() << "Wine starts no program through a \"\\\\?\\\" path: " << systemErrorText(fill.process.startError);
  expectRan(fill);
  EXPECT_EQ(fill.cache, L"filled");
  const fs::path key = fs::path(fill.dllPath).parent_path();
  EXPECT_EQ(key.parent_path(), name) << narrow(fill.dllPath);
  EXPECT_TRUE(isKeyName(key.filename().wstring())) << narrow(fill.dllPath);

  const Outcome hit = run(launcher);
  expectRan(hit);
  EXPECT_EQ(hit.cache, L"hit");
  EXPECT_EQ(hit.dllPath, fill.dllPath);
  EXPECT_EQ(entries(name), std::set<std::wstring>{key.filename().wstring()});
  expectNothingElsewhere({launcher.filename().wstring(), L"cache"});
}

INSTANTIATE_TEST_SUITE_P(Starts, ProgramDirRun,
                         ::testing::Values(StartCase{"BareNameInItsFolder", Start::BareName},
                                           StartCase{"NameFoundOnPath", Start::OnPath},
                                           StartCase{"RelativePath", Start::Relative},
                                           StartCase{"ForwardSlash", Start::ForwardSlash},
                                           StartCase{"LongForm", Start::LongForm}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.label); });

}  // namespace
