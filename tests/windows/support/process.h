#pragma once
// Test support for Windows tests under Wine: running programs with their own environment and
// temporary folder, capturing their output and whole exit codes; scratch directories.
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  // Variables to set in the child's environment (an empty value removes the variable).
  std::vector<std::pair<std::wstring, std::wstring>> env;
  // When set, TEMP and TMP point here (Wine ignores the Unix TEMP: this is the way to give a
  // program its own temporary folder).
  std::wstring tempDir;
  std::wstring currentDirectory;    // empty: this process's
  std::wstring commandLineOverride; // when set, used verbatim instead of quoting the args
  DWORD timeoutMs = 120000;
  // Started with the limited token that this process's elevated one links to, as a normal
  // start on Windows is (an administrator's programs run unelevated until one asks). Wine
  // gives every process it starts an elevated administrator's token, and the cache serves no
  // elevated run: its tests start its launchers so. Where the token links none, as it was.
  bool unelevated = false;
};

struct ProcessResult {
  bool started = false;
  DWORD startError = 0;
  bool timedOut = false;
  DWORD exitCode = 0;  // whole 32-bit code, from GetExitCodeProcess
  std::string out;     // standard output, raw bytes
  std::string err;     // standard error, raw bytes
};

// Quotes one argument by the standard rules so that CommandLineToArgvW gives it back.
// (The tests' own implementation, independent of the launcher's.)
std::wstring quoteArgument(const std::wstring& arg);

// This process's environment with the options' overrides (TEMP/TMP, env) applied, sorted, as
// a CREATE_UNICODE_ENVIRONMENT block for CreateProcessW.
std::wstring environmentBlock(const ProcessOptions& options);

// A file handle that a child process inherits: opened for reading (existing) or writing
// (created afresh), shared every way.
HANDLE inheritableFile(const std::filesystem::path& path, bool write);

// Starts `exe` with `args` (quoted, or options.commandLineOverride) and the options'
// environment: standard input an empty file, standard output and error the files "stdout" and
// "stderr" in `ioDir`. `creationFlags` are added to CREATE_UNICODE_ENVIRONMENT (for example
// CREATE_SUSPENDED). An empty `exe` lets the system find the program from the command line's
// first element (options.commandLineOverride), as a console does: this process's folder, its
// current folder, the system folders, then its PATH. False, with the error code, when
// CreateProcessW fails.
bool startCaptured(const std::wstring& exe, const std::vector<std::wstring>& args,
                   const ProcessOptions& options, const std::filesystem::path& ioDir,
                   DWORD creationFlags, PROCESS_INFORMATION* process, DWORD* startError);

// Runs `exe` with `args` (element 0 is taken from `exe`), standard output and error captured
// through files, standard input empty; waits up to the time-out (then kills it).
ProcessResult runProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                         const ProcessOptions& options = {});

// A fresh directory under the tests' scratch root, removed with its contents at destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::wstring& tag = L"t");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::wstring wpath() const { return path_.wstring(); }

 private:
  std::filesystem::path path_;
};

// Removes a tree even with read-only files in it and paths beyond MAX_PATH; a link is removed,
// never entered. For test clean-up only.
void forceRemoveAll(const std::filesystem::path& path);

// "[Error N] <the system's text>", as the launcher writes a failed call: a test that could not
// start a process says why in the form its reader knows.
std::string systemErrorText(DWORD error);

std::string readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::string& bytes);

// Entries directly below `dir` (names only), sorted; empty when it does not exist.
std::vector<std::wstring> listDirectory(const std::filesystem::path& dir);

// The build's output directory (build/) as a Windows path, and files in it.
std::filesystem::path outputDir();
std::filesystem::path outputFile(const std::wstring& name);

std::string narrow(const std::wstring& text);  // UTF-8
std::wstring widen(const std::string& text);   // from UTF-8

}  // namespace testsupport
