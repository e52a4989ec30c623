// Whole runs under Wine of launchers made with --target-dir and --cache: where the application
// is unpacked, what stays, what later runs take away. What Wine cannot show (owners, DACLs,
// reparse points, an elevated run on a volume that keeps security) is in cache_seams_test.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::vector<std::wstring> keysIn(const fs::path& name) {
  std::vector<std::wstring> keys;
  for (const std::wstring& e : entries(name))
    if (isKeyName(e)) keys.push_back(e);
  return keys;
}

// Last-write times of every file below `dir`, by relative path.
std::vector<std::pair<std::wstring, long long>> fileTimes(const fs::path& dir) {
  std::vector<std::pair<std::wstring, long long>> times;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      times.emplace_back(fs::relative(e.path(), dir).wstring(), e.last_write_time().time_since_epoch().count());
  std::sort(times.begin(), times.end());
  return times;
}

struct RunResult {
  DWORD exitCode = 0;
  std::wstring cache;    // TARVEX_CACHE as the application saw it
  std::wstring dllPath;  // where it was loaded from
  bool verified = false;
  std::string out;
};

class CacheRun : public ::testing::Test {
 public:
  ScratchDir temp_{L"temp"};
  ScratchDir work_{L"work"};
  unsigned reports_ = 0;
  bool unelevated_ = true;

  fs::path base() const { return temp_.path() / L"tvx cache"; }
  fs::path name() const { return base() / L"Tvx Test" / L"App"; }

  ProcessOptions options(const fs::path& report, const std::vector<std::pair<std::wstring, std::wstring>>& extra = {}) {
    ProcessOptions o;
    o.tempDir = temp_.wpath();
    o.currentDirectory = work_.wpath();
    o.unelevated = unelevated_;  // a normal start: the cache serves no elevated run
    o.env = extra;
    o.env.emplace_back(L"TARVEX_APP_REPORT", report.wstring());
    return o;
  }

  fs::path nextReport() { return work_.path() / (L"report" + std::to_wstring(++reports_) + L".json"); }

  static RunResult readRun(const fs::path& report, DWORD exitCode, const std::string& out) {
    RunResult run;
    run.exitCode = exitCode;
    run.out = out;
    const Json json = readReport(report);
    run.dllPath = json[L"dll_path"].string;
    const Json& cache = json[L"env"][L"TARVEX_CACHE"];
    run.cache = cache.isNull() ? L"" : cache.string;
    run.verified = json[L"verify_ok"].boolean;
    return run;
  }

  RunResult run(const std::wstring& launcher, const std::vector<std::pair<std::wstring, std::wstring>>& extra = {}) {
    const fs::path exe = launcher.find(L"tarvex-") == 0 ? deliverable(launcher) : cacheLauncher(launcher);
    const fs::path report = nextReport();
    const ProcessResult r = runProcess(exe.wstring(), {exe.wstring()}, options(report, extra));
    EXPECT_TRUE(r.started) << r.startError;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    if (!fs::exists(report)) {
      ADD_FAILURE() << "no report: " << r.out << r.err;
      return RunResult{};
    }
    return readRun(report, r.exitCode, r.out + r.err);
  }
};

// ---------------------------------------------------------------- --target-dir

// Each run in a folder of the spec's own under TEMP, made where missing, removed at the end;
// the reclaim there takes the directories of dead runs that the spec's last part names, and
// nothing else.
TEST_F(CacheRun, TargetDirectoryOfItsOwnWorksLikeTheBuiltInOne) {
  const fs::path runs = temp_.path() / L"tvx runs";
  const RunResult first = run(L"tvx_target.exe");
  EXPECT_TRUE(first.verified);
  EXPECT_EQ(fs::path(first.dllPath).parent_path().parent_path(), runs) << narrow(first.dllPath);
  EXPECT_EQ(fs::path(first.dllPath).parent_path().filename().wstring().rfind(L"app_", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::path(first.dllPath).parent_path())) << "removed at the end of the run";
  EXPECT_TRUE(entries(runs).empty());
  EXPECT_TRUE(runDirectories(temp_.path()).empty()) << "nothing in TEMP's own pattern";

  // Dead runs' directories of this spec's form go; look-alikes and the built-in form stay.
  const DWORD dead = 4000000000u;
  ASSERT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dead), nullptr);
  const std::wstring d = std::to_wstring(dead);
  const std::set<std::wstring> gone = {L"app_" + d + L"-abcdefghijk", L"app_" + std::to_wstring(dead + 4) + L"-A_c-efghijk"};
  const std::set<std::wstring> kept = {L"app_" + d + L"-abcdefghij", L"app_0" + d + L"-abcdefghijk",
                                       L"app_" + d + L"_abcdefghijk", L"onefile_" + d + L"_000001_abcdefghijk"};
  for (const std::wstring& n : gone) {
    fs::create_directories(runs / n / L"sub");
    writeFileBytes(runs / n / L"sub" / L"f.bin", "left by a dead run");
  }
  for (const std::wstring& n : kept) fs::create_directories(runs / n);
  run(L"tvx_target.exe");
  EXPECT_EQ(entries(runs), kept);
}

// ---------------------------------------------------------------- --cache

// The first start fills KEY and runs from it; the second runs from the same directory, the
// same bytes, and writes nothing there; nothing is left beside KEY.
TEST_F(CacheRun, FillThenHitFromTheSameDirectory) {
  const RunResult fill = run(L"tvx_cache_a.exe");
  EXPECT_EQ(fill.cache, L"filled");
  EXPECT_TRUE(fill.verified);
  const fs::path key = fs::path(fill.dllPath).parent_path();
  EXPECT_EQ(key.parent_path(), name()) << narrow(fill.dllPath);
  EXPECT_TRUE(isKeyName(key.filename().wstring()));
  EXPECT_TRUE(fs::exists(key / L"tarvex.cache"));
  EXPECT_EQ(entries(name()), std::set<std::wstring>{key.filename().wstring()});
  EXPECT_TRUE(runDirectories(temp_.path()).empty());
  const auto before = fileTimes(key);
  Sleep(50);

  const RunResult hit = run(L"tvx_cache_a.exe");
  EXPECT_EQ(hit.cache, L"hit");
  EXPECT_TRUE(hit.verified);
  EXPECT_EQ(hit.dllPath, fill.dllPath);
  EXPECT_EQ(fileTimes(key), before) << "a hit writes nothing";
  EXPECT_EQ(entries(name()), std::set<std::wstring>{key.filename().wstring()});
}

// An elevated run never uses the cache: under Wine, which starts every process with an
// elevated administrator's token and keeps no security on its volumes, a start as Wine makes
// it runs from a fresh directory under TEMP, removed at the end, and leaves KEY as it was.
// What the check reads is names and sizes, never contents: a file of KEY rewritten at its
// size is what the next unelevated start loads.
TEST_F(CacheRun, AnElevatedRunNeverUsesTheCache) {
  const RunResult fill = run(L"tvx_cache_a.exe");
  ASSERT_EQ(fill.cache, L"filled");
  const fs::path key = fs::path(fill.dllPath).parent_path();
  unelevated_ = false;
  const RunResult elevated = run(L"tvx_cache_a.exe");
  EXPECT_EQ(elevated.cache, L"off: an elevated run");
  EXPECT_TRUE(elevated.verified);
  EXPECT_EQ(fs::path(elevated.dllPath).parent_path().parent_path(), temp_.path()) << narrow(elevated.dllPath);
  EXPECT_TRUE(runDirectories(temp_.path()).empty()) << "the fresh directory is removed at the end";
  EXPECT_EQ(entries(name()), std::set<std::wstring>{key.filename().wstring()});
  unelevated_ = true;
  EXPECT_EQ(run(L"tvx_cache_a.exe").cache, L"hit");

  // A data file rewritten at its size: still a hit, and the application finds it changed.
  fs::path data;
  for (const auto& e : fs::recursive_directory_iterator(key))
    if (e.is_regular_file() && e.path().extension() != L".dll" && e.path().filename() != L"tarvex.cache" &&
        e.file_size() > 0) {
      data = e.path();
      break;
    }
  ASSERT_FALSE(data.empty());
  std::string bytes = readFileBytes(data);
  for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
  writeFileBytes(data, bytes);
  const fs::path exe = cacheLauncher(L"tvx_cache_a.exe"), report = nextReport();
  const ProcessResult r = runProcess(exe.wstring(), {exe.wstring()}, options(report));
  ASSERT_TRUE(r.started && fs::exists(report)) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 3u) << "the application's own check of its data fails";
  const RunResult rewritten = readRun(report, r.exitCode, r.out);
  EXPECT_EQ(rewritten.cache, L"hit");
  EXPECT_FALSE(rewritten.verified) << narrow(data.wstring());
}

// Without --target-dir, BASE is LOCALAPPDATA's tarvex folder: nothing goes to TEMP.
TEST_F(CacheRun, DefaultBaseIsTheLocalApplicationDataFolder) {
  const fs::path local = work_.path() / L"Local AppData";
  fs::create_directories(local);
  const RunResult fill = run(L"tvx_cache_default.exe", {{L"LOCALAPPDATA", local.wstring()}});
  EXPECT_EQ(fill.cache, L"filled");
  EXPECT_EQ(fs::path(fill.dllPath).parent_path().parent_path(), local / L"tarvex" / L"Tvx Test" / L"Default")
      << narrow(fill.dllPath);
  EXPECT_TRUE(entries(temp_.path()).empty()) << "nothing in TEMP";
  const RunResult hit = run(L"tvx_cache_default.exe", {{L"LOCALAPPDATA", local.wstring()}});
  EXPECT_EQ(hit.cache, L"hit");
  EXPECT_EQ(hit.dllPath, fill.dllPath);
}

// Eight first starts at once: every run ends with its application's code, one KEY, no staging
// directory left.
TEST_F(CacheRun, EightFirstStartsAtOnce) {
  const fs::path exe = cacheLauncher(L"tvx_cache_a.exe");
  std::vector<std::unique_ptr<Launch>> launches;
  std::vector<fs::path> reports;
  for (int i = 0; i < 8; ++i) {
    reports.push_back(nextReport());
    ProcessOptions o = options(reports.back(), {{L"TARVEX_APP_EXIT", std::to_wstring(40 + i)}});
    launches.push_back(std::make_unique<Launch>(exe.wstring(), std::vector<std::wstring>{exe.wstring()}, o, true));
    ASSERT_TRUE(launches.back()->started());
  }
  for (auto& l : launches) l->resume();
  std::set<std::wstring> outcomes;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(launches[i]->finish(300000));
    EXPECT_EQ(launches[i]->exitCode(), 40u + i) << launches[i]->out() << launches[i]->err();
    const RunResult r = readRun(reports[i], launches[i]->exitCode(), "");
    EXPECT_TRUE(r.verified);
    outcomes.insert(r.cache);
  }
  EXPECT_EQ(keysIn(name()).size(), 1u);
  EXPECT_EQ(entries(name()).size(), 1u) << "no staging directory left";
  EXPECT_TRUE(outcomes.count(L"filled")) << "one run filled";
  for (const std::wstring& o : outcomes) EXPECT_TRUE(o == L"filled" || o == L"hit") << narrow(o);
}

// A file of KEY deleted, truncated, or replaced by a directory: the next start fills again and
// runs.
TEST_F(CacheRun, DamagedKeyIsFilledAgain) {
  const RunResult fill = run(L"tvx_cache_a.exe");
  const fs::path key = fs::path(fill.dllPath).parent_path();
  const fs::path module = key / L"modules" / L"greeter.dll";
  ASSERT_TRUE(fs::exists(module));
  struct Damage {
    const char* what;
    void (*apply)(const fs::path& file);
  };
  const Damage damages[] = {
      {"deleted", [](const fs::path& f) { fs::remove(f); }},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); }},
      {"a directory", [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
      {"marker gone", [](const fs::path& f) { fs::remove(f.parent_path().parent_path() / L"tarvex.cache"); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    d.apply(module);
    const RunResult again = run(L"tvx_cache_a.exe");
    EXPECT_EQ(again.cache, L"filled");
    EXPECT_TRUE(again.verified);
    EXPECT_EQ(again.dllPath, fill.dllPath);
    EXPECT_EQ(entries(name()), std::set<std::wstring>{key.filename().wstring()}) << "the damaged copy is gone";
  }
  // An extra file, which a hit would load from beside the application.
  writeFileBytes(key / L"version.dll", "planted");
  EXPECT_EQ(run(L"tvx_cache_a.exe").cache, L"filled");
  EXPECT_FALSE(fs::exists(key / L"version.dll"));
}

// A fill whose parent is killed while it unpacks leaves no KEY; the next start fills, and a
// later one takes the dead run's staging directory away.
TEST_F(CacheRun, KilledFillLeavesNoKey) {
  const fs::path exe = cacheLauncher(L"tvx_cache_a.exe");
  Launch killed(exe.wstring(), {exe.wstring()}, options(nextReport()), true);
  ASSERT_TRUE(killed.started());
  killed.resume();
  // The staging directory appears before its first file; the parent is ended at that moment.
  bool seen = false;
  for (int i = 0; i < 200000 && !seen; ++i) {
    for (const std::wstring& e : entries(name()))
      if (e.rfind(L"fill_", 0) == 0) seen = true;
    if (!seen) Sleep(0);
  }
  ASSERT_TRUE(seen) << "no staging directory appeared";
  killed.finish(0);
  if (!keysIn(name()).empty())
    GTEST_SKIP() << "the fill ended before the kill reached it (Wine scheduled the test late)";
  std::vector<std::wstring> staging;
  for (const std::wstring& e : entries(name()))
    if (e.rfind(L"fill_", 0) == 0) staging.push_back(e);
  ASSERT_EQ(staging.size(), 1u);

  EXPECT_EQ(run(L"tvx_cache_a.exe").cache, L"filled");
  EXPECT_EQ(keysIn(name()).size(), 1u);
  // The staging directory goes in the run that fills or in the one after it.
  run(L"tvx_cache_a.exe");
  EXPECT_FALSE(fs::exists(name() / staging[0]));
  EXPECT_EQ(entries(name()).size(), 1u);
}

// What is left under NAME once the clean-up has taken the keys that go: each is renamed to a
// discard_ folder, then removed within the clean-up's time bound. A removal that the bound cut
// short (a loaded machine) leaves that folder, and the starts after it take it away, as they
// take any dead run's leftovers.
std::set<std::wstring> afterTheCleanUp(CacheRun& test, const fs::path& name, const std::wstring& launcher,
                                       const std::set<std::wstring>& kept) {
  std::set<std::wstring> left = entries(name);
  for (int again = 0; again < 3 && left.size() > kept.size(); ++again) {
    for (const std::wstring& e : left)
      if (!kept.count(e)) EXPECT_EQ(e.rfind(L"discard_", 0), 0u) << narrow(e);
    test.run(launcher);
    left = entries(name);
  }
  return left;
}

// New builds under one NAME: each gets its KEY; a start keeps its own and the most recently
// used other key, removes the others, but never one that a running instance holds.
TEST_F(CacheRun, OldKeysGoUnlessInUse) {
  const std::wstring a = fs::path(run(L"tvx_cache_a.exe").dllPath).parent_path().filename().wstring();
  Sleep(100);
  const std::wstring b = fs::path(run(L"tvx_cache_b.exe").dllPath).parent_path().filename().wstring();
  EXPECT_NE(a, b);
  EXPECT_EQ(entries(name()), (std::set<std::wstring>{a, b}));

  // a runs (a hit, held), then b is used once more, then c fills: a is the least recently used,
  // but in use.
  const fs::path exe = cacheLauncher(L"tvx_cache_a.exe");
  const fs::path liveReport = nextReport();
  Launch live(exe.wstring(), {exe.wstring()}, options(liveReport, {{L"TARVEX_APP_SLEEP_MS", L"300000"}}));
  ASSERT_TRUE(live.started());
  for (int i = 0; i < 600 && !fs::exists(liveReport); ++i) Sleep(100);
  ASSERT_TRUE(fs::exists(liveReport));
  Sleep(100);
  EXPECT_EQ(run(L"tvx_cache_b.exe").cache, L"hit");
  Sleep(100);
  const std::wstring c = fs::path(run(L"tvx_cache_c.exe").dllPath).parent_path().filename().wstring();
  EXPECT_EQ(entries(name()), (std::set<std::wstring>{a, b, c})) << "the key in use stays";
  // The live launcher is ended; its child, in a job that goes with it, dies a moment later and
  // only then lets go of a's folder and its DLL: the test waits for the child itself.
  HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(readReport(liveReport)[L"pid"].number));
  ASSERT_NE(child, nullptr) << GetLastError();
  live.finish(0);
  EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
  CloseHandle(child);
  EXPECT_EQ(run(L"tvx_cache_c.exe").cache, L"hit");
  EXPECT_EQ(afterTheCleanUp(*this, name(), L"tvx_cache_c.exe", {b, c}), (std::set<std::wstring>{b, c}))
      << "the least recently used unheld key goes";
}

// The key that stays beside the running one is the one used last, not the one filled last: a
// user who went back to an older build (a) keeps it when a newer one (c) comes.
TEST_F(CacheRun, TheKeptOtherKeyIsTheMostRecentlyUsed) {
  const std::wstring a = fs::path(run(L"tvx_cache_a.exe").dllPath).parent_path().filename().wstring();
  Sleep(100);
  const std::wstring b = fs::path(run(L"tvx_cache_b.exe").dllPath).parent_path().filename().wstring();
  Sleep(100);
  EXPECT_EQ(run(L"tvx_cache_a.exe").cache, L"hit");
  Sleep(100);
  const RunResult fill = run(L"tvx_cache_c.exe");
  EXPECT_EQ(fill.cache, L"filled");
  const std::wstring c = fs::path(fill.dllPath).parent_path().filename().wstring();
  EXPECT_EQ(afterTheCleanUp(*this, name(), L"tvx_cache_c.exe", {a, c}), (std::set<std::wstring>{a, c}))
      << "b, filled after a but used before it, goes";
}

// ---------------------------------------------------------------- a hit in one process

std::wstring envOf(const Json& report, const wchar_t* name) {
  const Json& value = report[L"env"][name];
  return value.isNull() ? L"<absent>" : value.string;
}

// The lines "key=value" that the nest application printed, in order, for one key.
std::vector<std::string> printed(const std::string& out, const std::string& key) {
  std::vector<std::string> values;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    at = end + 1;
  }
  return values;
}

// A fill runs the application in a child; a hit in the launcher's own process, with the
// application's exit code and the variables a child would have, but no parent marker and no
// run values.
TEST_F(CacheRun, AHitRunsTheApplicationInTheLauncherItself) {
  const fs::path exe = cacheLauncher(L"tvx_cache_a.exe");
  struct Start {
    DWORD launcher = 0;
    DWORD exitCode = 0;
    Json report;
  };
  auto start = [&](const wchar_t* code) {
    Start result;
    const fs::path report = nextReport();
    Launch launch(exe.wstring(), {exe.wstring()}, options(report, {{L"TARVEX_APP_EXIT", code}}));
    EXPECT_TRUE(launch.started()) << launch.startError();
    result.launcher = launch.processId();
    EXPECT_TRUE(launch.finish(120000));
    result.exitCode = launch.exitCode();
    result.report = readReport(report);
    return result;
  };
  const Start fill = start(L"37");
  EXPECT_EQ(fill.exitCode, 37u);
  EXPECT_EQ(envOf(fill.report, L"TARVEX_CACHE"), L"filled");
  EXPECT_NE(static_cast<DWORD>(fill.report[L"pid"].number), fill.launcher) << "a fill runs the application in a child";
  EXPECT_EQ(envOf(fill.report, L"TOLMAR_ONEFILE_PARENT"), std::to_wstring(fill.launcher));
  EXPECT_EQ(envOf(fill.report, L"TOLMAR_ONEFILE_CACHE_RUN"), L"key");

  const Start hit = start(L"38");
  EXPECT_EQ(hit.exitCode, 38u);
  EXPECT_EQ(static_cast<DWORD>(hit.report[L"pid"].number), hit.launcher) << "a hit starts no child";
  EXPECT_TRUE(hit.report[L"verify_ok"].boolean);
  EXPECT_EQ(hit.report[L"dll_path"].string, fill.report[L"dll_path"].string);
  EXPECT_EQ(envOf(hit.report, L"TARVEX_CACHE"), L"hit");
  for (const wchar_t* name : {L"TOLMAR_ONEFILE_PARENT", L"TOLMAR_ONEFILE_START", L"TOLMAR_ONEFILE_TIME_US",
                              L"TOLMAR_ONEFILE_RANDOM", L"TOLMAR_ONEFILE_CACHE_RUN"})
    EXPECT_EQ(envOf(hit.report, name), L"<absent>") << narrow(name);
  EXPECT_EQ(envOf(hit.report, L"TOLMAR_ONEFILE_DIRECTORY"), envOf(fill.report, L"TOLMAR_ONEFILE_DIRECTORY"));
  EXPECT_NE(envOf(hit.report, L"TOLMAR_ONEFILE_DIRECTORY"), L"<absent>");
  EXPECT_EQ(envOf(hit.report, L"TOLMAR_ORIGINAL_ARGV0"), exe.wstring());
}

// An application of a hit that starts its own launcher again, with its environment as it is or
// without the run values: the nested start is a parent of its own (here a hit too, in its own
// process), and its exit code comes back.
TEST_F(CacheRun, AHitThatStartsItsLauncherAgainStartsARunOfItsOwn) {
  const fs::path exe = fixtureLauncher(L"run_nest_cache.exe");
  {
    Launch fill(exe.wstring(), {exe.wstring(), L"report", L"0"}, options(nextReport()));
    ASSERT_TRUE(fill.finish(120000));
    ASSERT_EQ(fill.exitCode(), 0u) << fill.out() << fill.err();
    ASSERT_EQ(printed(fill.out(), "cache"), std::vector<std::string>{"filled"}) << fill.out();
  }
  for (const wchar_t* mode : {L"nest", L"nest-clean"}) {
    SCOPED_TRACE(narrow(mode));
    Launch outer(exe.wstring(), {exe.wstring(), mode, L"7"}, options(nextReport()));
    ASSERT_TRUE(outer.started());
    const DWORD launcher = outer.processId();
    ASSERT_TRUE(outer.finish(120000));
    EXPECT_EQ(outer.exitCode(), 7u) << outer.out() << outer.err();
    EXPECT_EQ(printed(outer.out(), "nested"), std::vector<std::string>{"7"}) << outer.out();
    EXPECT_EQ(printed(outer.out(), "cache"), (std::vector<std::string>{"hit", "hit"})) << outer.out();
    const std::vector<std::string> pids = printed(outer.out(), "pid");
    ASSERT_EQ(pids.size(), 2u) << outer.out();
    EXPECT_EQ(pids[0], std::to_string(launcher)) << "the outer hit runs in its launcher";
    EXPECT_NE(pids[1], pids[0]) << "the nested start is a process of its own";
    const std::vector<std::string> dlls = printed(outer.out(), "dll");
    ASSERT_EQ(dlls.size(), 2u);
    EXPECT_EQ(dlls[0], dlls[1]) << "both load from KEY";
  }
}

// A key directory as an earlier build leaves it, last used at `year`.
void makeOldKey(const fs::path& key, WORD year) {
  fs::create_directories(key / L"sub");
  writeFileBytes(key / L"sub" / L"f.bin", "an old build's file");
  SYSTEMTIME when = {year, 1, 0, 1, 12, 0, 0, 0};
  FILETIME time;
  ASSERT_TRUE(SystemTimeToFileTime(&when, &time));
  HANDLE directory = CreateFileW(key.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(SetFileTime(directory, nullptr, nullptr, &time));
  CloseHandle(directory);
}

// An application that ends a hit with exit(): the run's exit code is its own, and the clean-up
// of old keys has happened all the same (before the entry): the older of two other keys goes.
TEST_F(CacheRun, AHitWhoseApplicationCallsExitStillCleansUp) {
  const fs::path exe = fixtureLauncher(L"run_nest_cache.exe");
  const fs::path nest = base() / L"Tvx Test" / L"Nest";
  {
    Launch fill(exe.wstring(), {exe.wstring(), L"report", L"0"}, options(nextReport()));
    ASSERT_TRUE(fill.finish(120000));
    ASSERT_EQ(fill.exitCode(), 0u) << fill.out() << fill.err();
  }
  const std::vector<std::wstring> keys = keysIn(nest);
  ASSERT_EQ(keys.size(), 1u);
  const std::wstring older(32, L'1'), newer(32, L'2');
  makeOldKey(nest / older, 2020);
  makeOldKey(nest / newer, 2021);
  Launch hit(exe.wstring(), {exe.wstring(), L"exit", L"9"}, options(nextReport()));
  ASSERT_TRUE(hit.started());
  const DWORD launcher = hit.processId();
  ASSERT_TRUE(hit.finish(120000));
  EXPECT_EQ(hit.exitCode(), 9u) << hit.out() << hit.err();
  EXPECT_EQ(printed(hit.out(), "pid"), std::vector<std::string>{std::to_string(launcher)});
  EXPECT_EQ(printed(hit.out(), "cache"), std::vector<std::string>{"hit"});
  const std::set<std::wstring> left = entries(nest);
  EXPECT_TRUE(left.count(keys[0]));
  EXPECT_TRUE(left.count(newer)) << "the most recently used other key stays";
  EXPECT_FALSE(left.count(older)) << "the older one goes";
  // A removal that the clean-up's time bound cut short leaves its discard_ folder for later.
  for (const std::wstring& e : left)
    if (e != keys[0] && e != newer) EXPECT_EQ(e.rfind(L"discard_", 0), 0u) << narrow(e);
}

// A BASE that cannot serve: the run falls back to the fresh directory in TEMP and says why.
TEST_F(CacheRun, UnusableBaseFallsBackAndSaysWhy) {
  writeFileBytes(base(), "a file where the cache folder belongs");
  const RunResult r = run(L"tvx_cache_a.exe");
  EXPECT_EQ(r.cache.rfind(L"off: ", 0), 0u) << narrow(r.cache);
  EXPECT_NE(r.cache.find(L"link or a file"), std::wstring::npos) << narrow(r.cache);
  EXPECT_TRUE(r.verified);
  EXPECT_EQ(fs::path(r.dllPath).parent_path().parent_path(), temp_.path());
  EXPECT_EQ(fs::path(r.dllPath).parent_path().filename().wstring().rfind(L"onefile_", 0), 0u);
  EXPECT_TRUE(runDirectories(temp_.path()).empty()) << "the fresh directory goes as always";
}

}  // namespace
