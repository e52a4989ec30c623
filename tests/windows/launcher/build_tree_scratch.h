#pragma once
// Scratch directories for tests that rely on short (8.3) names. Under Wine a short name is a
// hash of the long name, never checked for uniqueness: in the shared temporary folder, among
// the many folders that test programs leave behind, two folders can share a short name, and a
// path through it leads into the wrong one. These directories lie below the build directory
// and are named in 8.3 form themselves, so that only names the test makes get short forms.
//
// A death test's child ends through exit() without running destructors: the directories that
// are still there when the process exits are removed then.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <set>

#include "tests/windows/support/process.h"

namespace testsupport {

class BuildTreeScratch {
 public:
  BuildTreeScratch() {
    static std::atomic<unsigned> counter{0};
    wchar_t name[16];
    swprintf(name, 16, L"S%04X%03u", static_cast<unsigned>(GetCurrentProcessId() & 0xFFFF), counter++ % 1000);
    path_ = outputDir() / name;
    forceRemoveAll(path_);
    std::filesystem::create_directories(path_);
    std::lock_guard<std::mutex> lock(mutex());
    if (live().empty()) std::atexit(removeLeftovers);
    live().insert(path_);
  }
  ~BuildTreeScratch() {
    forceRemoveAll(path_);
    std::lock_guard<std::mutex> lock(mutex());
    live().erase(path_);
  }
  BuildTreeScratch(const BuildTreeScratch&) = delete;
  BuildTreeScratch& operator=(const BuildTreeScratch&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::wstring wpath() const { return path_.wstring(); }

 private:
  static std::set<std::filesystem::path>& live() {
    static std::set<std::filesystem::path>* paths = new std::set<std::filesystem::path>();
    return *paths;
  }
  static std::mutex& mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
  }
  static void removeLeftovers() {
    for (const auto& p : live()) forceRemoveAll(p);
  }
  std::filesystem::path path_;
};

}  // namespace testsupport
