#pragma once
// What both reclaim suites make: directories as dead runs leave them, under names that the
// launcher would give them, for process ids that no process has.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/windows/support/process.h"

namespace reclaimtest {

// Ids that no process has: far above what Windows or Wine hand out. Checked, not assumed.
inline DWORD deadProcessId(unsigned i) {
  const DWORD id = 4000000000u + 4u * i;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process != nullptr) CloseHandle(process);
  EXPECT_EQ(process, nullptr) << "a process has the id " << id;
  return id;
}

// The launcher's name for a run of `processId`: six digits, then eleven base64url characters.
inline std::wstring runName(DWORD processId, unsigned serial) {
  wchar_t text[64];
  swprintf(text, 64, L"onefile_%lu_%06u_Ab-_%07u", static_cast<unsigned long>(processId), serial % 1000000,
           serial % 10000000);
  return text;
}

// A directory as a run leaves it: the application's files, two levels of subdirectories.
inline void makeRunDirectory(const std::filesystem::path& path) {
  std::filesystem::create_directories(path / L"data" / L"text");
  testsupport::writeFileBytes(path / L"app.dll", std::string(4096, 'a'));
  testsupport::writeFileBytes(path / L"data" / L"text" / L"greeting.txt", "hello");
  testsupport::writeFileBytes(path / L"data" / L"values.bin", std::string(1000, 'v'));
}

}  // namespace reclaimtest
