// The faults that a real disk produces, made through the file-system seam (base/file_calls.h)
// and run in process: a full disk, access denied, a file that a scanner holds open, a listing
// that fails, a file that vanishes, no memory. Each row breaks calls of unpacking or of the
// clean-up and checks the message, its stream, the exit code and what stays on disk.
//
// Every row runs as a death test: a fatal error ends the process, and the clean-up rows end it
// with the exit code that the launcher would return. The statement runs in a new process that
// runs the test from its start, so the row's folder is handed to it through the environment,
// and its standard output and error go to files there.
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "base/file_calls.h"
#include "base/run_state.h"
#include "launcher/child.h"
#include "launcher/child_handle.h"
#include "launcher/signal.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/held_file.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using attached_format::kFlagLast;
using testblocks::Bytes;
using testblocks::entry;
using testblocks::u16;

// ------------------------------------------------------------------ the payload and the tree

// Unpacked: a small file, a file of four chunks in a subdirectory, a last file.
const Bytes& first() { static const Bytes b = testblocks::noise(1000, 21); return b; }
const Bytes& middle() { static const Bytes b = testblocks::noise(100000, 22); return b; }
const Bytes& last() { static const Bytes b = testblocks::text(5000, 23); return b; }

Bytes payloadBlock() {
  return testblocks::block(entry(0, first().size(), u16("a.bin")) +
                               entry(0, middle().size(), u16("sub\\mid.bin")) +
                               entry(kFlagLast, last().size(), u16("z.bin")),
                           testblocks::frame(first() + middle() + last()));
}

// What a clean-up row finds below the target directory before the child runs.
const char kDirectory[] = "<directory>";
using Tree = std::map<std::wstring, std::string>;  // relative path -> bytes, or kDirectory

Tree cleanupTree() {
  return {{L"a.bin", first()},       {L"sub", kDirectory},        {L"sub\\mid.bin", middle()},
          {L"sub\\deep", kDirectory}, {L"sub\\deep\\d.bin", last()}, {L"other", kDirectory},
          {L"other\\o.bin", first()}};
}

void writeTree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [name, bytes] : tree) {
    if (bytes == kDirectory) fs::create_directories(root / name);
    else writeFileBytes(root / name, bytes);
  }
}

Tree readTree(const fs::path& root) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::wstring name = fs::relative(item.path(), root).wstring();
    tree[name] = item.is_directory() ? std::string(kDirectory) : readFileBytes(item.path());
  }
  return tree;
}

bool endsWith(const wchar_t* text, const wchar_t* tail) {
  const size_t n = wcslen(text), m = wcslen(tail);
  return n >= m && wcscmp(text + n - m, tail) == 0;
}

// ------------------------------------------------------------------ the faults

// Unpacking: the middle file's handle and its writes so far.
HANDLE middleFile = INVALID_HANDLE_VALUE;
int middleWrites = 0;

HANDLE WINAPI createNotingTheMiddleFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                        DWORD disposition, DWORD flags, HANDLE templateFile) {
  const HANDLE file = CreateFileW(path, access, share, security, disposition, flags, templateFile);
  if (endsWith(path, L"\\mid.bin")) middleFile = file;
  return file;
}

// The third chunk of the middle file finds the disk full.
BOOL WINAPI diskFullOnThirdMiddleWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (file == middleFile && ++middleWrites == 3) {
    *written = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return WriteFile(file, data, size, written, overlapped);
}

// The third chunk of the middle file is taken only half, with success; every other write
// goes through whole.
BOOL WINAPI shortThirdMiddleWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (file == middleFile && ++middleWrites == 3) return WriteFile(file, data, size / 2, written, overlapped);
  return WriteFile(file, data, size, written, overlapped);
}

// From the third chunk of the middle file on, every write succeeds and takes nothing.
BOOL WINAPI middleWritesTakeNothing(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (file == middleFile && ++middleWrites >= 3) {
    *written = 0;
    return TRUE;
  }
  return WriteFile(file, data, size, written, overlapped);
}

HANDLE WINAPI middleFileDenied(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (endsWith(path, L"\\mid.bin")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI subdirectoryDenied(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (endsWith(path, L"\\sub")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return CreateDirectoryW(path, security);
}

// The n-th allocation fails (1: the stream's window, 2: the decompression context, 3: the
// buffers that the decoder makes for itself on its first call).
int failingAllocation = 0;
int allocations = 0;
void* allocateFailingOnce(size_t size) {
  if (++allocations == failingAllocation) return nullptr;
  return malloc(size);
}

// The path of an open handle, as the system gives it.
std::wstring pathOf(HANDLE handle) {
  wchar_t path[4096];
  const DWORD length = GetFinalPathNameByHandleW(handle, path, 4096, 0);
  return length > 0 && length < 4096 ? std::wstring(path) : std::wstring();
}

// Clean-up: the middle file is held open by someone else through the first `attempts`
// attempts to delete it (a scanner or an indexer that looks at every new file).
void middleFileHeldOpen(int attempts) { testheld::holdThroughAttempts(L"mid.bin", attempts); }

BOOL WINAPI deepDirectoryUnlistable(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  const bool listing = kind == FileFullDirectoryInfo || kind == FileFullDirectoryRestartInfo;
  if (listing && endsWith(pathOf(handle).c_str(), L"\\deep")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return GetFileInformationByHandleEx(handle, kind, data, size);
}

// o.bin vanishes (someone else deletes it) between the listing that showed it and its open.
using NtOpenFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
NTSTATUS NTAPI vanishingBeforeOpen(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                   PIO_STATUS_BLOCK status, ULONG share, ULONG options) {
  static const auto real = reinterpret_cast<NtOpenFileCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenFile")));
  const std::wstring name(object->ObjectName->Buffer, object->ObjectName->Length / sizeof(wchar_t));
  if (name == L"o.bin") {
    HANDLE gone = nullptr;
    if (real(&gone, access | DELETE, object, status, share, options) >= 0) {
      FILE_DISPOSITION_INFO disposition = {TRUE};
      SetFileInformationByHandle(gone, FileDispositionInfo, &disposition, sizeof(disposition));
      CloseHandle(gone);
    }
  }
  return real(handle, access, object, status, share, options);
}

// ------------------------------------------------------------------ the table

enum class Scenario {
  Unpack,        // validate, open, unpack as the parent; exit code 0 when that returns
  ChildRun,      // the tree above, then a child that ends with kAppExitCode, supervised
  ConsoleEvent,  // the tree above, a child that ends with kAppExitCode, and a console event
};

constexpr DWORD kAppExitCode = 42;

struct FaultRow {
  const char* name;
  Scenario scenario;
  void (*inject)();
  DWORD exitCode;
  std::string out;  // exact standard output
  std::string err;  // standard error: a regular expression; "{target}" stands for the target directory
  Tree after;       // below the target directory afterwards; absent: the directory is gone
  bool targetStays;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

const char kUnpackFailed[] = R"(Error, couldn't unpack file to target path\. \(\[Error 112\] [^\r\n]+\)\r\n)";
const char kMiddleNotOpened[] = R"(Error, failed to open '\{target\}\\sub\\mid\.bin' for writing\.\r\n)";
const std::string kNoMemory = "Error, couldn't allocate memory.\r\n";

std::vector<FaultRow> faultRows() {
  const Tree whole = {{L"a.bin", first()}, {L"sub", kDirectory}, {L"sub\\mid.bin", middle()}, {L"z.bin", last()}};
  const Tree heldFileStays = {{L"sub", kDirectory}, {L"sub\\mid.bin", middle()}};
  return {
      // Unpacking. What was written before the fault stays: whole files, and the file in
      // progress with the chunks that went through.
      {"disk_full_on_the_third_write_of_the_middle_file", Scenario::Unpack,
       [] {
         fileCalls.createFile = createNotingTheMiddleFile;
         fileCalls.writeFile = diskFullOnThirdMiddleWrite;
       },
       2, "", kUnpackFailed,
       {{L"a.bin", first()}, {L"sub", kDirectory}, {L"sub\\mid.bin", middle().substr(0, 2 * 32768)}}, true},
      // A write that takes part of a chunk is not the end of it: the rest follows.
      {"short_write_is_completed", Scenario::Unpack,
       [] {
         fileCalls.createFile = createNotingTheMiddleFile;
         fileCalls.writeFile = shortThirdMiddleWrite;
       },
       0, "", "", whole, true},
      // A write that takes nothing while reporting success is the disk running out of room.
      {"write_that_takes_nothing", Scenario::Unpack,
       [] {
         fileCalls.createFile = createNotingTheMiddleFile;
         fileCalls.writeFile = middleWritesTakeNothing;
       },
       2, "", kUnpackFailed,
       {{L"a.bin", first()}, {L"sub", kDirectory}, {L"sub\\mid.bin", middle().substr(0, 2 * 32768)}}, true},
      {"access_denied_creating_a_file", Scenario::Unpack, [] { fileCalls.createFile = middleFileDenied; }, 2, "",
       kMiddleNotOpened, {{L"a.bin", first()}, {L"sub", kDirectory}}, true},
      // A directory that cannot be made is not reported by itself: the file in it cannot be opened.
      {"access_denied_creating_a_directory", Scenario::Unpack, [] { fileCalls.createDirectory = subdirectoryDenied; },
       2, "", kMiddleNotOpened, {{L"a.bin", first()}}, true},
      {"no_memory_for_the_window", Scenario::Unpack,
       [] {
         failingAllocation = 1;
         fileCalls.allocate = allocateFailingOnce;
       },
       2, kNoMemory, "", {}, false},
      {"no_memory_for_the_decoder_context", Scenario::Unpack,
       [] {
         failingAllocation = 2;
         fileCalls.allocate = allocateFailingOnce;
       },
       2, kNoMemory, "", {}, false},
      // The decoder's own buffers are made on its first call, when the first file exists.
      {"no_memory_for_the_decoder_buffers", Scenario::Unpack,
       [] {
         failingAllocation = 3;
         fileCalls.allocate = allocateFailingOnce;
       },
       2, kNoMemory, "", {{L"a.bin", ""}}, true},
      // Clean-up after the child: silent, and the exit code is the application's whatever stays.
      {"sharing_violation_once", Scenario::ChildRun, [] { middleFileHeldOpen(1); },
       kAppExitCode, "", "", {}, false},
      {"sharing_violation_19_times", Scenario::ChildRun, [] { middleFileHeldOpen(19); },
       kAppExitCode, "", "", {}, false},
      {"sharing_violation_20_times", Scenario::ChildRun, [] { middleFileHeldOpen(20); },
       kAppExitCode, "", "", heldFileStays, true},
      {"sharing_violation_19_times_console_event", Scenario::ConsoleEvent,
       [] { middleFileHeldOpen(19); }, kAppExitCode, "", "", {}, false},
      {"sharing_violation_20_times_console_event", Scenario::ConsoleEvent,
       [] { middleFileHeldOpen(20); }, kAppExitCode, "", "", heldFileStays,
       true},
      // A directory that cannot be listed stays with its contents and its ancestors; every
      // other branch goes.
      {"listing_fails_for_one_directory", Scenario::ChildRun, [] { fileCalls.getFileInformationByHandleEx = deepDirectoryUnlistable; },
       kAppExitCode, "", "", {{L"sub", kDirectory}, {L"sub\\deep", kDirectory}, {L"sub\\deep\\d.bin", last()}}, true},
      // A file that is gone when it is opened counts as removed.
      {"file_vanishes_between_listing_and_open", Scenario::ChildRun,
       [] { fileCalls.ntOpenFile = vanishingBeforeOpen; }, kAppExitCode, "", "", {}, false},
  };
}

// ------------------------------------------------------------------ running a row

// The row's folder: made by the test, and found by the death test's new process in the
// environment it inherited.
const wchar_t kFolderVariable[] = L"TARVEX_FAULT_ROW_FOLDER";

fs::path rowFolder(const ScratchDir& scratch) {
  if (::testing::internal::InDeathTestChild()) {
    wchar_t folder[MAX_PATH * 4];
    const DWORD length = GetEnvironmentVariableW(kFolderVariable, folder, MAX_PATH * 4);
    if (length > 0 && length < MAX_PATH * 4) return fs::path(folder);
  }
  SetEnvironmentVariableW(kFolderVariable, scratch.wpath().c_str());
  return scratch.path();
}

std::wstring appCommandLine() { return quoteArgument(widen(TARVEX_TEST_SLEEPER)) + L" 0 " + std::to_wstring(kAppExitCode); }

[[noreturn]] void runScenario(const FaultRow& row, const fs::path& folder) {
  _wfreopen((folder / L"stdout").c_str(), L"w", stdout);
  _wfreopen((folder / L"stderr").c_str(), L"w", stderr);
  resetLauncherState(folder / L"target");
  if (row.scenario != Scenario::Unpack) targetDirectoryOwned = true;
  row.inject();
  const std::wstring app = widen(TARVEX_TEST_SLEEPER);
  std::wstring commandLine = appCommandLine();
  switch (row.scenario) {
    case Scenario::Unpack:
      unpackBlock(payloadBlock(), Role::Parent);
      exit(0);
    case Scenario::ChildRun:
      exit(static_cast<int>(superviseChild(app.c_str(), &commandLine[0])));
    case Scenario::ConsoleEvent: {
      // The child as the launcher starts it; the event's handler runs on a thread of its
      // own, as Windows runs it, and the exit code is what the main thread then reads.
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION process{};
      if (!CreateProcessW(app.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        exit(101);
      CloseHandle(process.hThread);
      publishChildProcess(process.hProcess);
      BOOL handled = TRUE;
      std::thread handler([&handled] { handled = signalHandler(CTRL_CLOSE_EVENT); });
      handler.join();
      if (handled != FALSE) exit(102);  // the event must go on to the system's handling
      exit(static_cast<int>(awaitChildExitCode(process.hProcess)));
    }
  }
  exit(103);
}

std::string withTarget(const std::string& pattern, const fs::path& target) {
  std::string escaped;
  for (char c : narrow(target.wstring())) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  std::string result = pattern;
  const std::string token = R"(\{target\})";
  for (size_t at = result.find(token); at != std::string::npos; at = result.find(token, at + escaped.size()))
    result.replace(at, token.size(), escaped);
  return result;
}

class Fault : public ::testing::TestWithParam<FaultRow> {
 protected:
  ScratchDir scratch_{L"fault"};
  void TearDown() override {
    SetEnvironmentVariableW(kFolderVariable, nullptr);
    restoreFileCalls();
  }
};

TEST_P(Fault, EndsWithItsMessageStreamExitCodeAndDisk) {
  const FaultRow& row = GetParam();
  const fs::path folder = rowFolder(scratch_);
  const fs::path target = folder / L"target";
  if (row.scenario != Scenario::Unpack && !::testing::internal::InDeathTestChild()) writeTree(target, cleanupTree());

  EXPECT_EXIT(runScenario(row, folder), ::testing::ExitedWithCode(static_cast<int>(row.exitCode)), "");

  EXPECT_EQ(readFileBytes(folder / L"stdout"), row.out);
  const std::string err = readFileBytes(folder / L"stderr");
  EXPECT_TRUE(std::regex_match(err, std::regex(row.err.empty() ? std::string() : withTarget(row.err, target))))
      << "standard error: " << err;
  ASSERT_EQ(fs::exists(target), row.targetStays);
  if (!row.targetStays) return;
  const Tree after = readTree(target);
  EXPECT_EQ(after.size(), row.after.size());
  for (const auto& [name, bytes] : row.after) {
    const auto found = after.find(name);
    ASSERT_NE(found, after.end()) << narrow(name) << " is missing";
    EXPECT_EQ(found->second.size(), bytes.size()) << narrow(name);
    EXPECT_TRUE(found->second == bytes) << narrow(name) << ": content differs";
  }
  for (const auto& [name, bytes] : after)
    EXPECT_TRUE(row.after.count(name)) << narrow(name) << " stayed";
}

// The one way back to the real calls puts back every entry.
TEST(FileCalls, RestoreBringsBackEveryRealCall) {
  const FileCalls real = fileCalls;
  FileCalls broken;
  memset(&broken, 0, sizeof(broken));
  fileCalls = broken;
  restoreFileCalls();
  EXPECT_EQ(memcmp(&fileCalls, &real, sizeof(FileCalls)), 0);
  EXPECT_EQ(fileCalls.createFile, &CreateFileW);
  EXPECT_EQ(fileCalls.removeDirectory, &RemoveDirectoryW);
  EXPECT_EQ(fileCalls.allocate, &malloc);
}

INSTANTIATE_TEST_SUITE_P(Rows, Fault, ::testing::ValuesIn(faultRows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

}  // namespace
