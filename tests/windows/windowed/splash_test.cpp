// The start-up image under Wine's null graphics driver (this test's own prefix chooses it:
// with no display at all Wine makes no window), which makes, shows and lists windows as a
// desktop does: the parent shows the image while it unpacks a large payload, and closes it at
// the application's call, at the child's first window and at the child's end, and before the
// message box of a fatal error. A launcher without an image has no window and no USER32 or
// GDI32 in its parent.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <string>

#include "tests/windows/support/process.h"

using namespace testsupport;

namespace {

constexpr int kImageWidth = 96;
constexpr int kImageHeight = 64;

struct Search {
  DWORD processId;
  HWND found;
};

BOOL CALLBACK visibleOf(HWND window, LPARAM parameter) {
  Search* search = reinterpret_cast<Search*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->processId && IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// A visible top-level window of process `id`, or null.
HWND visibleWindowOf(DWORD id) {
  Search search = {id, nullptr};
  EnumWindows(visibleOf, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The lower-case names of the modules loaded in process `id`.
std::vector<std::wstring> modulesOf(DWORD id) {
  std::vector<std::wstring> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, id);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  MODULEENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    std::wstring name = entry.szModule;
    for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
    names.push_back(name);
  }
  CloseHandle(snapshot);
  return names;
}

bool loaded(const std::vector<std::wstring>& modules, const wchar_t* name) {
  for (const std::wstring& m : modules)
    if (m == name) return true;
  return false;
}

// Polls `condition` every few milliseconds for up to `ms`.
template <typename Condition>
bool within(DWORD ms, Condition condition) {
  const ULONGLONG end = GetTickCount64() + ms;
  do {
    if (condition()) return true;
    Sleep(5);
  } while (GetTickCount64() < end);
  return condition();
}

bool fileThere(const std::filesystem::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// One run of a launcher with the test application in `mode`, started and left running (or
// suspended, with `flags`), with the variables `env` added to the environment it inherits.
class LauncherRun {
 public:
  // `temp`: a TEMP of the caller's (one that a cache lives in across runs); else its own. A
  // cache launcher starts unelevated, as a normal start does: the cache serves no elevated run.
  LauncherRun(const std::wstring& exe, const wchar_t* mode, DWORD flags = 0,
              const std::vector<std::pair<std::wstring, std::wstring>>& env = {}, const std::wstring& temp = L"",
              bool unelevated = false)
      : temp_(L"splash-temp"), meet_(L"splash-meet"), io_(L"splash-io") {
    ProcessOptions options;
    options.tempDir = temp.empty() ? temp_.wpath() : temp;
    options.env = env;
    options.unelevated = unelevated;
    DWORD error = 0;
    started_ = startCaptured(exe, {exe, mode, meet_.wpath()}, options, io_.path(), flags, &process_, &error);
    EXPECT_TRUE(started_) << error;
  }
  void resume() { ResumeThread(process_.hThread); }
  ~LauncherRun() {
    release();
    if (started_) {
      if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 99);
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
  }
  bool started() const { return started_; }
  DWORD id() const { return process_.dwProcessId; }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  bool marked(const wchar_t* name) const { return fileThere(meet_.path() / name); }
  std::string mark(const wchar_t* name) const { return readFileBytes(meet_.path() / name); }
  void release() { writeFileBytes(meet_.path() / L"release", "1"); }
  DWORD finish() {
    release();
    EXPECT_EQ(WaitForSingleObject(process_.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }
  const std::filesystem::path& temp() const { return temp_.path(); }
  std::string output() const { return readFileBytes(io_.path() / L"stdout") + readFileBytes(io_.path() / L"stderr"); }

 private:
  ScratchDir temp_, meet_, io_;
  PROCESS_INFORMATION process_ = {};
  bool started_ = false;
};

// The image appears while the parent is still unpacking, before it starts the child (which
// finds it on screen as it starts), as a topmost layered tool window of the image's size,
// centred on the monitor under the mouse pointer. The child's own look settles the order: a
// poll from here may come late on a loaded machine.
HWND expectImageWhileUnpacking(const LauncherRun& run) {
  HWND window = nullptr;
  EXPECT_TRUE(within(20000, [&] {
    window = visibleWindowOf(run.id());
    return window != nullptr || !run.running();
  }));
  if (window == nullptr) {
    ADD_FAILURE() << "no visible window of the parent\n" << run.output();
    return nullptr;
  }
  const LONG_PTR styles = GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_TRUE(styles & WS_EX_TOPMOST);
  EXPECT_TRUE(styles & WS_EX_LAYERED);
  EXPECT_TRUE(styles & WS_EX_TOOLWINDOW) << "no taskbar button";
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  EXPECT_STREQ(className, L"TarvexSplashWindow");
  RECT rect;
  EXPECT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(rect.right - rect.left, kImageWidth);
  EXPECT_EQ(rect.bottom - rect.top, kImageHeight);
  POINT cursor = {0, 0};
  GetCursorPos(&cursor);
  MONITORINFO monitor;
  monitor.cbSize = sizeof(monitor);
  if (GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor)) {
    EXPECT_EQ(rect.left, monitor.rcWork.left + (monitor.rcWork.right - monitor.rcWork.left - kImageWidth) / 2);
    EXPECT_EQ(rect.top, monitor.rcWork.top + (monitor.rcWork.bottom - monitor.rcWork.top - kImageHeight) / 2);
  }
  EXPECT_TRUE(within(20000, [&] { return run.marked(L"image-at-start"); })) << run.output();
  EXPECT_EQ(run.mark(L"image-at-start"), "1") << "the image shows before the child starts, while the parent unpacks";
  return window;
}

}  // namespace

// An event that another run named, whose name the launcher inherited.
class StaleEvent {
 public:
  StaleEvent() : name_(L"Local\\tarvex-test-stale-" + std::to_wstring(GetCurrentProcessId())) {
    event_ = CreateEventW(nullptr, TRUE, FALSE, name_.c_str());
  }
  ~StaleEvent() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  bool made() const { return event_ != nullptr; }
  bool set() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  std::pair<std::wstring, std::wstring> inherited() const { return {L"TOLMAR_ONEFILE_SPLASH_EVENT", name_}; }

 private:
  std::wstring name_;
  HANDLE event_ = nullptr;
};

// The call sets this run's own event, named after the run's random value, whatever name the
// launcher inherited.
TEST(Splash, ClosesWhenTheApplicationAsks) {
  StaleEvent stale;
  ASSERT_TRUE(stale.made());
  LauncherRun run(TARVEX_TEST_SPLASH_LAUNCHER, L"call", 0, {stale.inherited()});
  ASSERT_TRUE(run.started());
  ASSERT_NE(expectImageWhileUnpacking(run), nullptr);
  ASSERT_TRUE(within(20000, [&] { return run.marked(L"called"); })) << run.output();
  EXPECT_EQ(run.mark(L"called"), "1") << "tarvex_splash_close found the image's event";
  EXPECT_TRUE(within(3000, [&] { return visibleWindowOf(run.id()) == nullptr; })) << "the image stays after the call";
  EXPECT_TRUE(run.running()) << "the application still runs: the call closed it";
  const std::string event = run.mark(L"event");
  const size_t bar = event.find('|');
  ASSERT_NE(bar, std::string::npos) << event;
  const std::string random = event.substr(bar + 1);
  EXPECT_EQ(random.size(), 11u) << event;
  EXPECT_EQ(event.substr(0, bar), "Local\\tarvex-splash-" + random);
  EXPECT_FALSE(stale.set()) << "the call reached the inherited name's event";
  EXPECT_EQ(run.finish(), 0u) << run.output();
}

// An event made in advance, and set, under the name that the process id alone would give: the
// image is not closed by it, and stays while the application runs without a window.
TEST(Splash, SquattersEventUnderTheProcessIdsNameChangesNothing) {
  LauncherRun run(TARVEX_TEST_SPLASH_LAUNCHER, L"wait", CREATE_SUSPENDED);
  ASSERT_TRUE(run.started());
  HANDLE squatter = CreateEventW(nullptr, TRUE, TRUE, (L"Local\\tarvex-splash-" + std::to_wstring(run.id())).c_str());
  ASSERT_NE(squatter, nullptr) << GetLastError();
  run.resume();
  ASSERT_NE(expectImageWhileUnpacking(run), nullptr);
  ASSERT_TRUE(within(20000, [&] { return run.marked(L"running"); })) << run.output();
  Sleep(500);
  EXPECT_NE(visibleWindowOf(run.id()), nullptr) << "the squatter's event closed the image";
  EXPECT_EQ(run.mark(L"event").find("Local\\tarvex-splash-" + std::to_string(run.id()) + "|"), std::string::npos)
      << run.mark(L"event");
  run.release();
  EXPECT_TRUE(within(5000, [&] { return visibleWindowOf(run.id()) == nullptr; }));
  EXPECT_EQ(run.finish(), 0u) << run.output();
  CloseHandle(squatter);
}

TEST(Splash, ClosesAtTheApplicationsFirstWindow) {
  LauncherRun run(TARVEX_TEST_SPLASH_LAUNCHER, L"window");
  ASSERT_TRUE(run.started());
  ASSERT_NE(expectImageWhileUnpacking(run), nullptr);
  ASSERT_TRUE(within(20000, [&] { return run.marked(L"shown"); })) << run.output();
  EXPECT_TRUE(within(3000, [&] { return visibleWindowOf(run.id()) == nullptr; }))
      << "the image stays after the application's window appeared";
  EXPECT_TRUE(run.running());
  EXPECT_EQ(run.finish(), 0u) << run.output();
}

// The image stays while the application runs without a window and closes when it ends, while
// the parent still works on (a file of the target directory held open keeps its removal busy).
TEST(Splash, ClosesWhenTheApplicationEnds) {
  LauncherRun run(TARVEX_TEST_SPLASH_LAUNCHER, L"wait");
  ASSERT_TRUE(run.started());
  ASSERT_NE(expectImageWhileUnpacking(run), nullptr);
  ASSERT_TRUE(within(20000, [&] { return run.marked(L"running"); })) << run.output();
  Sleep(500);
  EXPECT_NE(visibleWindowOf(run.id()), nullptr) << "the image closed while the application ran without a window";
  EXPECT_TRUE(loaded(modulesOf(run.id()), L"user32.dll")) << "a parent with an image loads USER32";
  const std::vector<std::wstring> runs = listDirectory(run.temp());
  ASSERT_EQ(runs.size(), 1u);
  HANDLE held = CreateFileW((run.temp() / runs[0] / L"data" / L"f000.bin").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  run.release();
  EXPECT_TRUE(within(5000, [&] { return visibleWindowOf(run.id()) == nullptr; }));
  EXPECT_TRUE(run.running()) << "the parent is still removing the target directory";
  CloseHandle(held);
  EXPECT_EQ(run.finish(), 0u) << run.output();
}

// A launcher without an image hands its application no event name, not even one it inherited:
// the application's call finds nothing to set.
TEST(Splash, NoImageNoEventNameEvenAnInheritedOne) {
  StaleEvent stale;
  ASSERT_TRUE(stale.made());
  LauncherRun run(TARVEX_TEST_PLAIN_LAUNCHER, L"call", 0, {stale.inherited()});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(within(20000, [&] { return run.marked(L"called"); })) << run.output();
  EXPECT_EQ(run.mark(L"called"), "0");
  EXPECT_EQ(run.mark(L"event").rfind("<none>|", 0), 0u) << run.mark(L"event");
  EXPECT_FALSE(stale.set()) << "the call set the inherited name's event";
  EXPECT_EQ(run.finish(), 0u) << run.output();
}

TEST(Splash, NoImageNoWindowAndNoWindowingLibrary) {
  LauncherRun run(TARVEX_TEST_PLAIN_LAUNCHER, L"wait");
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(within(20000, [&] { return run.marked(L"running"); })) << run.output();
  EXPECT_EQ(visibleWindowOf(run.id()), nullptr);
  const std::vector<std::wstring> modules = modulesOf(run.id());
  ASSERT_TRUE(loaded(modules, L"kernel32.dll")) << "the parent's modules can be read";
  EXPECT_FALSE(loaded(modules, L"user32.dll"));
  EXPECT_FALSE(loaded(modules, L"gdi32.dll"));
  EXPECT_EQ(run.finish(), 0u) << run.output();
}

namespace {

struct ClassSearch {
  DWORD processId;
  const wchar_t* className;
  HWND found;
};

BOOL CALLBACK visibleOfClass(HWND window, LPARAM parameter) {
  ClassSearch* search = reinterpret_cast<ClassSearch*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (owner == search->processId && IsWindowVisible(window) && wcscmp(name, search->className) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND visibleWindowOfClass(DWORD id, const wchar_t* className) {
  ClassSearch search = {id, className, nullptr};
  EnumWindows(visibleOfClass, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

// A GUI launcher started without standard handles (as Explorer starts it) whose parent fails
// after the image is up - its TEMP names a file, so the target directory cannot be made -
// shows its message box alone: the image is gone while the box waits for its click.
TEST(Splash, ClosesBeforeTheMessageOfAFatalError) {
  ScratchDir scratch(L"splash-fatal");
  const std::wstring notAFolder = scratch.wpath() + L"\\file";
  writeFileBytes(notAFolder, "not a folder");
  ProcessOptions options;
  options.tempDir = notAFolder;
  std::wstring environment = environmentBlock(options);
  std::wstring commandLine = quoteArgument(TARVEX_TEST_SPLASH_LAUNCHER);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(TARVEX_TEST_SPLASH_LAUNCHER, &commandLine[0], nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, &environment[0], nullptr, &startup,
                             &process))
      << systemErrorText(GetLastError());
  HWND box = nullptr;
  const bool appeared = within(20000, [&] {
    box = visibleWindowOfClass(process.dwProcessId, L"#32770");
    return box != nullptr || WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
  });
  if (box == nullptr) {
    TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    FAIL() << (appeared ? "the launcher ended without a message box" : "no message box appeared");
  }
  EXPECT_EQ(visibleWindowOfClass(process.dwProcessId, L"TarvexSplashWindow"), nullptr)
      << "the image is still up while the message box waits";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 2u);
  if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// A cache hit runs the application in the launcher's own process, which shows the image: it is
// there when the entry is called, and the application's own message loop closes it at its call
// or its first window, while it stays for an application that shows none.
TEST(Splash, InACacheHitTheApplicationsMessageLoopClosesIt) {
  ScratchDir temp(L"splash-cache");
  {
    LauncherRun fill(TARVEX_TEST_SPLASH_CACHE_LAUNCHER, L"call", 0, {}, temp.wpath(), true);
    ASSERT_TRUE(fill.started());
    ASSERT_TRUE(within(60000, [&] { return fill.marked(L"called"); })) << fill.output();
    EXPECT_EQ(fill.mark(L"marker"), "1") << "a fill runs the application in a child";
    EXPECT_EQ(fill.finish(), 0u) << fill.output();
  }
  struct Row {
    const wchar_t* mode;
    const wchar_t* mark;  // the application's mark once it has done what the mode says
    bool closes;
  };
  const Row rows[] = {{L"call", L"called", true}, {L"window", L"shown", true}, {L"wait", L"running", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode, row.mode + wcslen(row.mode)));
    LauncherRun run(TARVEX_TEST_SPLASH_CACHE_LAUNCHER, row.mode, 0, {}, temp.wpath(), true);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(within(20000, [&] { return run.marked(row.mark); })) << run.output();
    EXPECT_EQ(run.mark(L"marker"), "0") << "a hit runs the application in the launcher's process";
    EXPECT_EQ(run.mark(L"image-at-start"), "1") << "the image shows when the entry is called";
    if (row.closes) {
      EXPECT_TRUE(within(3000, [&] { return visibleWindowOfClass(run.id(), L"TarvexSplashWindow") == nullptr; }))
          << "the image stays";
    } else {
      Sleep(500);
      EXPECT_NE(visibleWindowOfClass(run.id(), L"TarvexSplashWindow"), nullptr)
          << "the image closed while the application ran without a window";
    }
    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.finish(), 0u) << run.output();
  }
}
