// Hiding the console of a --console launcher, through the launcher's table of console calls:
// Wine shows no real console window, so the table stands in for the console's window, its
// process list and ShowWindow. Then the setting's way from the tool to the launcher: the
// resource that `tarvex build --hide-console` wrote, read as the launcher reads its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "attached_data/window_settings.h"
#include "launcher/console_window.h"
#include "launcher/own_settings.h"

using attached_format::ConsoleHiding;

namespace {

HWND const kWindow = reinterpret_cast<HWND>(0x1234);
constexpr DWORD kParent = 777;

HWND fakeWindow;
std::vector<DWORD> fakeList;
bool listFails;
std::vector<int> shown;

HWND WINAPI fakeGetConsoleWindow() { return fakeWindow; }
DWORD WINAPI fakeGetConsoleProcessList(LPDWORD ids, DWORD capacity) {
  if (listFails) return 0;
  for (DWORD i = 0; i < fakeList.size() && i < capacity; ++i) ids[i] = fakeList[i];
  return static_cast<DWORD>(fakeList.size());
}
bool fakeShowWindow(HWND window, int command) {
  EXPECT_EQ(window, kWindow);
  shown.push_back(command);
  return true;
}

class ConsoleHidingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeWindow = kWindow;
    fakeList.clear();
    listFails = false;
    shown.clear();
    consoleWindowCalls = ConsoleWindowCalls{fakeGetConsoleWindow, fakeGetConsoleProcessList, fakeShowWindow};
  }
  void TearDown() override { restoreConsoleWindowCalls(); }
};

struct Case {
  const char* label;
  ConsoleHiding setting;
  ConsoleMoment moment;
  std::vector<DWORD> others;  // the console's processes besides this one
  std::vector<int> expected;  // the ShowWindow commands made
  DWORD partner = kParent;    // who may share the console at the late moment (0: a cache hit)
};

}  // namespace

TEST_F(ConsoleHidingTest, ActsOnlyAtItsMomentOnAConsoleOfThisRunAlone) {
  const DWORD self = GetCurrentProcessId();
  const Case cases[] = {
      // Explorer made the console for the parent: the parent alone, then parent and child.
      {"hide early, parent alone", ConsoleHiding::HideEarly, ConsoleMoment::Early, {}, {SW_HIDE}},
      {"minimize early, parent alone", ConsoleHiding::MinimizeEarly, ConsoleMoment::Early, {}, {SW_MINIMIZE}},
      {"hide late, parent and child", ConsoleHiding::HideLate, ConsoleMoment::Late, {kParent}, {SW_HIDE}},
      {"minimize late, parent and child", ConsoleHiding::MinimizeLate, ConsoleMoment::Late, {kParent}, {SW_MINIMIZE}},
      {"hide late, the child alone (parent gone)", ConsoleHiding::HideLate, ConsoleMoment::Late, {}, {SW_HIDE}},
      // The wrong moment for the setting, or none at all.
      {"hide early, at the late moment", ConsoleHiding::HideEarly, ConsoleMoment::Late, {kParent}, {}},
      {"minimize late, at the early moment", ConsoleHiding::MinimizeLate, ConsoleMoment::Early, {}, {}},
      {"no setting", ConsoleHiding::None, ConsoleMoment::Early, {}, {}},
      // Started from an existing console: a shell (and whatever else) shares it.
      {"early, a shell shares the console", ConsoleHiding::HideEarly, ConsoleMoment::Early, {4242}, {}},
      {"early, the parent's own parent shares it", ConsoleHiding::MinimizeEarly, ConsoleMoment::Early, {kParent}, {}},
      {"late, a shell shares the console", ConsoleHiding::HideLate, ConsoleMoment::Late, {kParent, 4242}, {}},
      {"late, a stranger instead of the parent", ConsoleHiding::HideLate, ConsoleMoment::Late, {4242}, {}},
      // A cache hit, whose parent calls the entry itself: the console must hold it alone.
      {"late in a hit, alone", ConsoleHiding::HideLate, ConsoleMoment::Late, {}, {SW_HIDE}, 0},
      {"late in a hit, its creator shares it", ConsoleHiding::MinimizeLate, ConsoleMoment::Late, {kParent}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakeList = c.others;
    fakeList.insert(fakeList.begin() + static_cast<std::ptrdiff_t>(fakeList.size() / 2), self);
    shown.clear();
    EXPECT_EQ(applyConsoleHiding(c.setting, c.moment, c.partner), !c.expected.empty());
    EXPECT_EQ(shown, c.expected);
  }
}

TEST_F(ConsoleHidingTest, NoConsoleOrNoListLeavesEverything) {
  fakeList = {GetCurrentProcessId()};
  fakeWindow = nullptr;  // no console window at all (a GUI launcher, a hidden console)
  EXPECT_FALSE(applyConsoleHiding(ConsoleHiding::HideEarly, ConsoleMoment::Early, 0));
  fakeWindow = kWindow;
  listFails = true;  // the list cannot be read
  EXPECT_FALSE(applyConsoleHiding(ConsoleHiding::HideEarly, ConsoleMoment::Early, 0));
  listFails = false;
  fakeList.assign(20, 4242);  // more processes than the list holds
  fakeList[0] = GetCurrentProcessId();
  EXPECT_FALSE(applyConsoleHiding(ConsoleHiding::HideEarly, ConsoleMoment::Early, 0));
  fakeList = {4242};  // a list without this process is no list of its console
  EXPECT_FALSE(applyConsoleHiding(ConsoleHiding::HideEarly, ConsoleMoment::Early, 0));
  EXPECT_TRUE(shown.empty());
}

// The tool wrote the setting where the launcher looks for it, and nothing into a launcher
// made without the option.
TEST(ConsoleHidingSetting, TravelsFromTheToolToTheLauncher) {
  const struct {
    const wchar_t* exe;
    bool present;
    ConsoleHiding expected;
  } launchers[] = {{TARVEX_TEST_HIDE_LATE_LAUNCHER, true, ConsoleHiding::HideLate},
                   {TARVEX_TEST_MINIMIZE_EARLY_LAUNCHER, true, ConsoleHiding::MinimizeEarly},
                   {TARVEX_TEST_ANSI_LAUNCHER, false, ConsoleHiding::None}};
  for (const auto& l : launchers) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(l.exe)));
    HMODULE module = LoadLibraryExW(l.exe, nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << GetLastError();
    const unsigned char* data = nullptr;
    DWORD size = 0;
    EXPECT_EQ(ownSettingResource(attached_format::kConsoleHidingResource, &data, &size, module), l.present);
    if (l.present) {
      EXPECT_EQ(attached_format::decodeConsoleHiding(data, size), l.expected);
    }
    FreeLibrary(module);
  }
}
