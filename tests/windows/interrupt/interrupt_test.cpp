// A console event at each moment of the end of a parent's run, in process: the run (unpacking,
// then the child) goes on a thread of its own as the main thread, and the clean-up gate's hook
// starts the real console handler on another thread at the chosen moment. From the handler's
// removal on, nothing may be made, no child may run, and the directory must be gone; the
// main thread must end in the wait for the handler (which here records it and ends the thread
// instead of the process).
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

#include "base/cleanup_gate.h"
#include "base/fatal.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "launcher/child.h"
#include "launcher/child_handle.h"
#include "launcher/signal.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using attached_format::kFlagLast;
using testblocks::Bytes;
using testblocks::entry;
using testblocks::u16;

// A small file, a file of four 32 KiB chunks in a subdirectory, a last file.
Bytes payloadBlock() {
  const Bytes first = testblocks::noise(1000, 31), middle = testblocks::noise(100000, 32),
              last = testblocks::text(5000, 33);
  return testblocks::block(entry(0, first.size(), u16("a.bin")) + entry(0, middle.size(), u16("sub\\mid.bin")) +
                               entry(kFlagLast, last.size(), u16("z.bin")),
                           testblocks::frame(first + middle + last));
}

// ------------------------------------------------------------------ the moment and its records

enum class Handler {
  Finishes,  // the hook returns when the handler has returned: its removal is complete
  Begins,    // the hook returns as soon as the handler has closed the gate
};

struct Moment {
  const char* name;
  CreationPoint point;
  int occurrence;  // the how-many-th time the run reaches `point`
  Handler handler;
};

void PrintTo(const Moment& moment, std::ostream* os) { *os << moment.name; }

Moment moment;
std::atomic<int> reached{0};
std::thread handlerThread;
std::atomic<bool> handlerReturned{false};
std::atomic<bool> waitedForHandler{false};
std::atomic<int> madeAfterRemoval{0};  // creations, writes and child starts after the handler returned
DWORD runExitCode = 0;
bool runReturned = false;

void runHandler() {
  signalHandler(CTRL_C_EVENT);
  handlerReturned = true;
}

void atCreation(CreationPoint point) {
  if (point == CreationPoint::ChildStart && handlerReturned) ++madeAfterRemoval;
  if (point != moment.point || ++reached != moment.occurrence) return;
  handlerThread = std::thread(runHandler);
  if (moment.handler == Handler::Finishes) {
    handlerThread.join();
    return;
  }
  while (!consoleCleanupActive.load()) Sleep(1);
}

// The main thread's never-ending wait: recorded, and the thread ends here.
void endThreadInsteadOfWaiting() {
  waitedForHandler = true;
  ExitThread(0);
}

HANDLE WINAPI createFileNoted(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
  // Only an open that can make a file counts: the reclaim, which a slow parent reaches after the
  // handler, opens its folder as it is (and stops before its first entry).
  if (handlerReturned && disposition != OPEN_EXISTING) ++madeAfterRemoval;
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI writeFileNoted(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (handlerReturned) ++madeAfterRemoval;
  return WriteFile(file, data, size, written, overlapped);
}

BOOL WINAPI createDirectoryNoted(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (handlerReturned) ++madeAfterRemoval;
  return CreateDirectoryW(path, security);
}

// ------------------------------------------------------------------ the run

struct ParentRun {
  Bytes block;
  std::wstring image = widen(TARVEX_TEST_MARKER_CHILD);
  std::wstring commandLine;
};

DWORD WINAPI parentRun(void* parameter) {
  ParentRun* run = static_cast<ParentRun*>(parameter);
  unpackBlock(run->block, Role::Parent);
  runExitCode = superviseChild(run->image.c_str(), &run->commandLine[0]);
  runReturned = true;
  return 0;
}

// Processes started by this one from the marker child's image that still exist.
int markerChildrenAlive() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int alive = 0;
  PROCESSENTRY32W process{};
  process.dwSize = sizeof(process);
  for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process))
    if (process.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(process.szExeFile, L"marker_child.exe") == 0)
      ++alive;
  CloseHandle(snapshot);
  return alive;
}

// A terminated process leaves the system's list a moment after its end.
bool noMarkerChildWithin(DWORD ms) {
  for (DWORD waited = 0;; waited += 50) {
    if (markerChildrenAlive() == 0) return true;
    if (waited >= ms) return false;
    Sleep(50);
  }
}

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    target = scratch.path() / L"onefile_run";
    marker = scratch.path() / L"child-ran";
    resetLauncherState(target);
    consoleCleanupActive = false;
    reached = 0;
    handlerReturned = false;
    waitedForHandler = false;
    madeAfterRemoval = 0;
    runExitCode = 0;
    runReturned = false;
    cleanupGateCalls.beforeCreation = atCreation;
    cleanupGateCalls.wait = endThreadInsteadOfWaiting;
    fileCalls.createFile = createFileNoted;
    fileCalls.writeFile = writeFileNoted;
    fileCalls.createDirectory = createDirectoryNoted;
  }
  void TearDown() override {
    if (handlerThread.joinable()) handlerThread.join();
    if (HANDLE left = takeChildProcess()) CloseHandle(left);
    restoreCleanupGateCalls();
    restoreFileCalls();
    consoleCleanupActive = false;
    targetDirectoryOwned = false;
  }

  // The parent's run on a thread of its own; true when it ended within `ms`.
  bool startRun(DWORD childSleepMs) {
    run.block = payloadBlock();
    run.commandLine = quoteArgument(run.image) + L" " + quoteArgument(marker.wstring()) + L" " +
                      std::to_wstring(childSleepMs) + L" 7";
    thread = CreateThread(nullptr, 8 << 20, parentRun, &run, 0, nullptr);
    return thread != nullptr;
  }
  bool runEnded(DWORD ms) {
    const bool ended = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
  }

  ScratchDir scratch{L"interrupt"};
  fs::path target;
  fs::path marker;
  ParentRun run;
  HANDLE thread = nullptr;
};

// ------------------------------------------------------------------ before the child runs

class InterruptAt : public Interrupt, public ::testing::WithParamInterface<Moment> {};

TEST_P(InterruptAt, NothingIsMadeAfterTheRemovalAndNoChildRuns) {
  moment = GetParam();
  ASSERT_TRUE(startRun(60000));
  ASSERT_TRUE(runEnded(60000)) << "the run neither ended nor waited for the handler";
  if (handlerThread.joinable()) handlerThread.join();

  ASSERT_EQ(reached.load(), moment.occurrence) << "the moment was never reached";
  EXPECT_TRUE(waitedForHandler) << "the main thread did not wait for the handler";
  EXPECT_FALSE(runReturned) << "the run went on to its end";
  EXPECT_EQ(madeAfterRemoval.load(), 0) << "something was made after the handler's removal";
  EXPECT_FALSE(fs::exists(target)) << "the target directory stayed";
  EXPECT_TRUE(noMarkerChildWithin(5000)) << "a child is left";
  EXPECT_FALSE(fs::exists(marker)) << "the child ran";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptAt,
    ::testing::Values(Moment{"before_the_first_file", CreationPoint::File, 1, Handler::Finishes},
                      Moment{"between_two_files", CreationPoint::File, 2, Handler::Finishes},
                      // The middle file is open when the handler begins: the main thread closes
                      // it, so that the handler's next attempt can delete it.
                      Moment{"between_two_chunks_of_a_file", CreationPoint::Write, 3, Handler::Begins},
                      Moment{"after_the_last_file_before_the_child", CreationPoint::ChildStart, 1,
                             Handler::Finishes},
                      Moment{"between_the_start_and_the_publication", CreationPoint::ChildPublication, 1,
                             Handler::Finishes},
                      Moment{"between_the_start_and_the_publication_handler_running",
                             CreationPoint::ChildPublication, 1, Handler::Begins}),
    [](const ::testing::TestParamInfo<Moment>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ after the publication

// The handler finds the published child: it gives it its five seconds, ends it, and removes
// the directory; the main thread, whose wait then returns, does not end the run by itself but
// waits for the handler, whose return ends the process with the event's code.
TEST_F(Interrupt, AfterThePublicationTheHandlerFindsAndEndsTheChild) {
  moment = Moment{"never", CreationPoint::Directory, -1, Handler::Finishes};
  ASSERT_TRUE(startRun(120000));
  bool childRunning = false;
  for (int i = 0; i < 600 && !childRunning; ++i) {
    childRunning = fs::exists(marker);
    if (!childRunning) Sleep(50);
  }
  ASSERT_TRUE(childRunning) << "the child never ran";
  runHandler();
  ASSERT_TRUE(runEnded(30000));
  EXPECT_FALSE(runReturned) << "the run ended the process with the application's code";
  EXPECT_TRUE(waitedForHandler);
  EXPECT_EQ(madeAfterRemoval.load(), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(noMarkerChildWithin(5000));
}

// A handler that begins as the main thread is about to end the run, after its own removal:
// the main thread waits, the handler's clean-up runs to its end, and its return, not the
// application's exit code, ends the process.
TEST_F(Interrupt, HandlerBeginningAsTheRunEndsIsWaitedFor) {
  moment = Moment{"at_the_end", CreationPoint::ProcessEnd, 1, Handler::Begins};
  ASSERT_TRUE(startRun(0));
  ASSERT_TRUE(runEnded(60000));
  ASSERT_EQ(reached.load(), 1) << "the end of the run passes no gate";
  handlerThread.join();
  EXPECT_TRUE(handlerReturned);
  EXPECT_TRUE(waitedForHandler) << "the main thread ended the run while the handler cleaned up";
  EXPECT_FALSE(runReturned);
  EXPECT_FALSE(fs::exists(target));
}

// Without an event the run ends by itself with the application's exit code.
TEST_F(Interrupt, WithoutAnEventTheRunReturnsTheApplicationsCode) {
  moment = Moment{"never", CreationPoint::Directory, -1, Handler::Finishes};
  ASSERT_TRUE(startRun(0));
  ASSERT_TRUE(runEnded(60000));
  EXPECT_TRUE(runReturned);
  EXPECT_FALSE(waitedForHandler);
  EXPECT_EQ(runExitCode, 7u);
  EXPECT_FALSE(fs::exists(target));
}

// Ctrl+C that reaches the child while it starts can make CreateProcessW fail before this
// process's handler for the same event has begun: the failed start waits for the handler a
// moment, and then for its clean-up, instead of reporting the event's failure and ending.
TEST_F(Interrupt, AFailedStartWaitsForAHandlerThatBeginsAMomentLater) {
  moment = Moment{"never", CreationPoint::Directory, -1, Handler::Finishes};
  run.image = (scratch.path() / L"no-such-child.exe").wstring();
  ASSERT_TRUE(startRun(0));
  std::thread late([] {
    Sleep(300);
    runHandler();
  });
  const bool ended = runEnded(30000);
  late.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(waitedForHandler) << "the failed start was reported";
  EXPECT_FALSE(runReturned);
  EXPECT_FALSE(fs::exists(target));
}

// ------------------------------------------------------------------ fatal errors during clean-up

// Once clean-up has begun, every way of ending a failed run waits for the handler instead
// (which here ends the thread): nothing is printed, the process is not ended.
struct FatalPath {
  const char* name;
  void (*fail)();
};

void PrintTo(const FatalPath& path, std::ostream* os) { *os << path.name; }

DWORD WINAPI failOnThisThread(void* parameter) {
  static_cast<const FatalPath*>(parameter)->fail();
  return 1;  // never reached: every fatal path ends the thread or the process
}

class FatalDuringCleanup : public ::testing::TestWithParam<FatalPath> {
 protected:
  void TearDown() override {
    restoreCleanupGateCalls();
    consoleCleanupActive = false;
  }
};

TEST_P(FatalDuringCleanup, WaitsForTheHandler) {
  waitedForHandler = false;
  cleanupGateCalls.wait = endThreadInsteadOfWaiting;
  beginConsoleCleanup();
  ASSERT_TRUE(consoleCleanupActive.load());
  EXPECT_FALSE(enterCreation(CreationPoint::File)) << "the gate stays closed";
  FatalPath path = GetParam();
  HANDLE thread = CreateThread(nullptr, 0, failOnThisThread, &path, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  EXPECT_TRUE(waitedForHandler);
  EXPECT_EQ(code, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FatalDuringCleanup,
    ::testing::Values(FatalPath{"error", [] { fatalError("Error, test."); }},
                      FatalPath{"system_error", [] { fatalSystemError("Error, couldn't launch child", 1359); }},
                      FatalPath{"header_error", [] { fatalHeaderError(); }},
                      FatalPath{"spec_error", [] { fatalSpecError(L"{HOME}"); }},
                      FatalPath{"open_for_writing", [] { fatalOpenForWritingError(L"C:\\x"); }},
                      FatalPath{"limit", [] { fatalLimitError("a test limit"); }}),
    [](const ::testing::TestParamInfo<FatalPath>& info) { return std::string(info.param.name); });

}  // namespace
