#pragma once
// Support for the end-to-end runs: launchers started in the background (several at once, or
// suspended), the application's JSON report, and the places a run leaves things in.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/windows/run/json.h"
#include "tests/windows/support/process.h"

namespace runtest {
namespace fs = std::filesystem;

// A program started in the background with its own environment (ProcessOptions: overrides,
// TEMP/TMP, current directory), standard input empty and its two output streams in files.
class Launch {
 public:
  Launch(const std::wstring& exe, const std::vector<std::wstring>& args,
         const testsupport::ProcessOptions& options, bool suspended = false);
  ~Launch();  // a process still running at this point is terminated
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD startError() const { return startError_; }
  void resume();
  // Waits for the end; false when it did not end in time (it is then terminated).
  bool finish(DWORD timeoutMs = 120000);
  DWORD exitCode() const { return exitCode_; }
  DWORD processId() const { return process_ != nullptr ? GetProcessId(process_) : 0; }
  std::string out() const;
  std::string err() const;

 private:
  testsupport::ScratchDir io_{L"io"};
  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD startError_ = 0;
  DWORD exitCode_ = STILL_ACTIVE;
};

// A deliverable in the build's output directory, e.g. L"tarvex-a.exe".
fs::path deliverable(const std::wstring& name);
// A test launcher built by this directory, e.g. L"run_named_only.exe".
fs::path fixtureLauncher(const std::wstring& name);
// The number of files that the staged payload's manifest lists ("a" or "b").
size_t manifestFileCount(const std::wstring& variant);

// Parses the report the application wrote; throws when it is missing or malformed.
Json readReport(const fs::path& path);

// The onefile_* directories directly below `tempDir`.
std::vector<std::wstring> runDirectories(const fs::path& tempDir);

// Removes `path` as soon as nothing holds it any more, trying for up to `timeoutMs`.
bool removeWhenReleased(const fs::path& path, DWORD timeoutMs = 60000);

// The short (8.3) form of an existing path, as the system gives it.
std::wstring shortPath(const fs::path& path);

// Copies `source` into `directory` (created as needed); returns the copy's path.
fs::path copyInto(const fs::path& source, const fs::path& directory);

}  // namespace runtest
