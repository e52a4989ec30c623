// The CREATE_NEW-first experiment changes how files are made, never what CreateFileW means:
// an existing file is still replaced, a new one created, failures stay failures.
#include <gtest/gtest.h>

#include "tests/windows/support/process.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

using CreateFileWCall = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
extern "C" CreateFileWCall __imp_CreateFileW;

HANDLE createAlways(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
}

void writeAndClose(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

}  // namespace

TEST(CreateNewFirst, ThisTestRunsThroughTheExperimentsImportPointer) {
  const auto real = reinterpret_cast<CreateFileWCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW")));
  EXPECT_NE(__imp_CreateFileW, real);
}

TEST(CreateNewFirst, KeepsTheMeaningOfCreateAlways) {
  ScratchDir dir(L"cnf");
  const fs::path file = dir.path() / L"f.bin";

  HANDLE h = createAlways(file);  // new: created
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  writeAndClose(h, "first contents, longer");
  EXPECT_EQ(readFileBytes(file), "first contents, longer");

  h = createAlways(file);  // present: replaced, truncated first
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  writeAndClose(h, "second");
  EXPECT_EQ(readFileBytes(file), "second");

  SetLastError(0);
  h = createAlways(dir.path() / L"missing" / L"f.bin");  // a failure stays one
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "other dispositions pass through";
  CloseHandle(h);
}
