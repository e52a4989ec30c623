/*
 * Starts launchers in the background and inspects what their runs leave behind. A `Launch` owns
 * the process and thread handles and the folder with the captured streams; a test may resume it,
 * then calls `finish`, and only then reads the exit code and complete output. The free functions
 * locate the built programs, read manifests and reports, and list, copy or remove files.
 */
#include "tests/windows/run/run_support.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace testsupport;

namespace runtest {

Launch::Launch(const std::wstring& exe, const std::vector<std::wstring>& args, const ProcessOptions& options,
               bool suspended) {
  PROCESS_INFORMATION pi;
  // A failed start does not throw: the handles stay null, `started` returns false and the error
  // code is kept.
  if (startCaptured(exe, args, options, io_.path(), suspended ? CREATE_SUSPENDED : 0, &pi, &startError_)) {
    process_ = pi.hProcess;
    thread_ = pi.hThread;
  }
}

Launch::~Launch() {
  if (process_ != nullptr) {
    // A wait of 0 only polls, so a process that has ended is not terminated.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 0xDEAD);
      // Termination is asynchronous; waiting lets the process let go of its files before `io_` is
      // destroyed.
      WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
  }
  if (thread_ != nullptr) CloseHandle(thread_);
}

void Launch::resume() {
  if (thread_ != nullptr) ResumeThread(thread_);
}

bool Launch::finish(DWORD timeoutMs) {
  // A launch that never started also gives false, and `exitCode_` keeps STILL_ACTIVE.
  if (process_ == nullptr) return false;
  bool ended = WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(process_, 0xDEAD);
    WaitForSingleObject(process_, 10000);
  }
  // Read after the wait, so a process terminated here reports 0xDEAD.
  GetExitCodeProcess(process_, &exitCode_);
  return ended;
}

std::string Launch::out() const { return readFileBytes(io_.path() / L"stdout"); }
std::string Launch::err() const { return readFileBytes(io_.path() / L"stderr"); }

fs::path deliverable(const std::wstring& name) { return outputFile(name); }

fs::path fixtureLauncher(const std::wstring& name) { return fs::path(widen(TARVEX_RUN_FIXTURE_DIR)) / name; }

size_t manifestFileCount(const std::wstring& variant) {
  const fs::path manifest = fs::path(widen(TARVEX_RUN_PAYLOADS_DIR)) / (L"tarvex-" + variant + L".stage") /
                            L"payload.manifest";
  std::istringstream lines(readFileBytes(manifest));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') ++count;
  // A missing or empty manifest must not pass as a count of 0, which a report of no verified files
  // would match.
  if (count == 0) throw std::runtime_error("no staged manifest at " + narrow(manifest.wstring()));
  return count;
}

Json readReport(const fs::path& path) {
  if (!fs::exists(path)) throw std::runtime_error("no report at " + narrow(path.wstring()));
  return parseJson(readFileBytes(path));
}

std::vector<std::wstring> runDirectories(const fs::path& tempDir) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : listDirectory(tempDir))
    if (name.rfind(L"onefile_", 0) == 0) found.push_back(name);
  return found;
}

bool removeWhenReleased(const fs::path& path, DWORD timeoutMs) {
  // The deadline is checked after an attempt, so even a timeout of 0 tries once.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    forceRemoveAll(path);
    std::error_code ec;
    if (!fs::exists(path, ec)) return true;
    if (GetTickCount64() > deadline) return false;
    Sleep(200);
  }
}

std::wstring shortPath(const fs::path& path) {
  const DWORD needed = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path.wstring();
  std::wstring out(needed, L'\0');
  const DWORD got = GetShortPathNameW(path.c_str(), out.data(), needed);
  // The first call's size includes the terminator and the second's does not: C:\A gives 5, then 4.
  // The resize drops the extra character.
  out.resize(got);
  return out;
}

fs::path copyInto(const fs::path& source, const fs::path& directory) {
  fs::create_directories(directory);
  const fs::path target = directory / source.filename();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  return target;
}

}  // namespace runtest
