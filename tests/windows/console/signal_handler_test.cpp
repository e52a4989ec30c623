// The console handler, called directly in a process that has a real child: what each event
// does to the child and the target directory, and the hand-over of the child's handle
// between the handler's threads and the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "base/run_state.h"
#include "launcher/child_handle.h"
#include "launcher/signal.h"
#include "tests/windows/support/process.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kStatusControlCExit = 0xC000013A;

std::wstring sleeperPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / L"sleeper.exe").wstring();
}

// A running sleeper: the test keeps its own handle; the slot gets a duplicate, as runChild does.
struct Child {
  PROCESS_INFORMATION pi{};
  bool published = false;
};

Child startSleeper(DWORD ms, DWORD code, bool ignoreCtrlC = false) {
  std::wstring exe = sleeperPath();
  std::wstring cmd = L"\"" + exe + L"\" " + std::to_wstring(ms) + L" " + std::to_wstring(code) +
                     (ignoreCtrlC ? L" ignore" : L"");
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  Child child;
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &child.pi)) {
    ADD_FAILURE() << "cannot start sleeper: " << GetLastError();
    return child;
  }
  CloseHandle(child.pi.hThread);
  child.published = publishChildProcess(child.pi.hProcess);
  return child;
}

bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

DWORD exitCodeOf(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

class SignalHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = scratch.path() / L"onefile_run";
    fs::create_directories(run / L"lib" / L"deep");
    writeFileBytes(run / L"app.dll", "dll");
    writeFileBytes(run / L"lib" / L"deep" / L"data.bin", "data");
    ASSERT_LT(run.wstring().size(), kPathCapacity);
    wcscpy(targetDirectory, run.c_str());
    targetDirectoryOwned = true;
  }
  void TearDown() override {
    if (HANDLE left = takeChildProcess()) CloseHandle(left);
    targetDirectoryOwned = false;
  }
  ScratchDir scratch{L"signal"};
  fs::path run;
};

// Log-off and shut-down (and the three console events) while the child ignores them: the
// child gets its five seconds, is terminated with the Ctrl+C status, the slot is emptied, the
// directory removed, and the event handed on.
class CleanupEventTest : public SignalHandlerTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(CleanupEventTest, TerminatesAStuckChildAndRemovesTheDirectory) {
  Child child = startSleeper(120000, 3, true);
  ASSERT_TRUE(child.published);
  EXPECT_EQ(signalHandler(GetParam()), FALSE);
  EXPECT_FALSE(running(child.pi.hProcess));
  EXPECT_EQ(exitCodeOf(child.pi.hProcess), kStatusControlCExit);
  EXPECT_EQ(takeChildProcess(), nullptr) << "the handler leaves the slot empty";
  EXPECT_FALSE(fs::exists(run));
  CloseHandle(child.pi.hProcess);
}

INSTANTIATE_TEST_SUITE_P(Events, CleanupEventTest,
                         ::testing::Values(DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT},
                                           DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT},
                                           DWORD{CTRL_CLOSE_EVENT}));

TEST_F(SignalHandlerTest, ChildThatEndsInTimeKeepsItsOwnExitCode) {
  Child child = startSleeper(300, 42);
  EXPECT_EQ(signalHandler(CTRL_LOGOFF_EVENT), FALSE);
  EXPECT_EQ(exitCodeOf(child.pi.hProcess), 42u) << "not terminated: it ended by itself";
  EXPECT_FALSE(fs::exists(run));
  CloseHandle(child.pi.hProcess);
}

// 3 and 4 are no events, and nothing above 6 is one: the handler touches nothing.
TEST_F(SignalHandlerTest, CodesThatAreNoCleanupEventDoNothing) {
  Child child = startSleeper(120000, 3);
  for (DWORD code : {DWORD{3}, DWORD{4}, DWORD{7}, DWORD{100}, DWORD{0xFFFFFFFF}}) {
    EXPECT_EQ(signalHandler(code), FALSE) << code;
    EXPECT_TRUE(running(child.pi.hProcess)) << code;
    EXPECT_TRUE(fs::exists(run / L"lib" / L"deep" / L"data.bin")) << code;
  }
  HANDLE slot = takeChildProcess();
  EXPECT_NE(slot, nullptr) << "the child's handle stays in the slot";
  if (slot) CloseHandle(slot);
  TerminateProcess(child.pi.hProcess, 0);
  CloseHandle(child.pi.hProcess);
}

TEST_F(SignalHandlerTest, WithoutOwnershipTheDirectoryStays) {
  targetDirectoryOwned = false;
  EXPECT_EQ(signalHandler(CTRL_C_EVENT), FALSE);
  EXPECT_TRUE(fs::exists(run / L"app.dll"));
}

TEST_F(SignalHandlerTest, EventAfterTheCleanUpFindsNothingToDo) {
  fs::remove_all(run);
  EXPECT_EQ(signalHandler(CTRL_C_EVENT), FALSE);
  EXPECT_FALSE(fs::exists(run));
}

HANDLE openWithoutDeleteSharing(const fs::path& file) {
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A file locked for good: the handler gives up after its attempts and returns; the locked file
// and its ancestors stay, everything else is gone.
TEST_F(SignalHandlerTest, LockedFileLeavesTheDirectoryAfterTheAttempts) {
  HANDLE lock = openWithoutDeleteSharing(run / L"lib" / L"deep" / L"data.bin");
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  EXPECT_EQ(signalHandler(CTRL_CLOSE_EVENT), FALSE);
  EXPECT_TRUE(fs::exists(run / L"lib" / L"deep" / L"data.bin"));
  EXPECT_FALSE(fs::exists(run / L"app.dll"));
  CloseHandle(lock);
}

// A lock released while the handler is retrying: a later attempt removes the directory.
TEST_F(SignalHandlerTest, LockReleasedDuringTheAttemptsIsRemovedByALaterOne) {
  HANDLE lock = openWithoutDeleteSharing(run / L"app.dll");
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  std::thread release([lock] {
    Sleep(700);
    CloseHandle(lock);
  });
  EXPECT_EQ(signalHandler(CTRL_C_EVENT), FALSE);
  release.join();
  EXPECT_FALSE(fs::exists(run));
}

// Many handler threads racing the child's own end and the main thread's wait: every run ends
// with one of the allowed exit codes, and no handle is leaked or closed twice (the process's
// handle count comes back to where it was, and the test's own handles stay valid).
TEST_F(SignalHandlerTest, HandOverUnderStress) {
  targetDirectoryOwned = false;  // the race is about the handle; removal is tested above
  std::mt19937 rng(1234);
  HANDLE sentinel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(sentinel, nullptr);
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  int endedByHandler = 0;
  for (int round = 0; round < 60; ++round) {
    const DWORD lifetime = rng() % 30;
    Child child = startSleeper(lifetime, 7);
    ASSERT_TRUE(child.published);
    std::atomic<bool> go{false};
    std::vector<std::thread> events;
    for (int t = 0; t < 3; ++t) {
      const DWORD delay = rng() % 40;
      events.emplace_back([&go, delay] {
        while (!go) std::this_thread::yield();
        Sleep(delay);
        EXPECT_EQ(signalHandler(CTRL_C_EVENT), FALSE);
      });
    }
    go = true;
    const DWORD code = awaitChildExitCode(child.pi.hProcess);
    for (auto& t : events) t.join();
    // The application's own code, or the one a handler gave it when it had to end it: never
    // 1, whoever took the slot's handle.
    EXPECT_TRUE(code == 7 || code == kStatusControlCExit) << "round " << round << ": " << code;
    if (code == kStatusControlCExit) ++endedByHandler;
    EXPECT_EQ(takeChildProcess(), nullptr);
    EXPECT_TRUE(SetEvent(sentinel)) << "a handle of the test was closed by someone else";
  }
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_LE(after, before) << "handles leaked";
  CloseHandle(sentinel);
  RecordProperty("rounds_ended_by_a_handler", endedByHandler);
}

}  // namespace
