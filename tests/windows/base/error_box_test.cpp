// The fatal-error message box, through its table of calls: shown only for a GUI process
// whose stream leads nowhere and which has an interactive window station; USER32 loaded
// from System32 only then; the launcher's file name as the title.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error_box.h"

namespace {

// Stands in for the system behind the table of calls: the fakes below take their answers from the
// one global instance and record library loads and boxes in it. The defaults describe the case
// where a box is due, so a test changes just the fields it is about, calls showErrorBoxIfUnseen
// and then looks at the vectors.
struct Fake {
  WORD subsystem = IMAGE_SUBSYSTEM_WINDOWS_GUI;
  HANDLE stdHandle = nullptr;
  DWORD fileType = FILE_TYPE_DISK;
  DWORD visibleFlags = WSF_VISIBLE;
  bool user32Present = true;
  std::vector<std::wstring> loads;
  std::vector<DWORD> loadFlags;
  std::vector<std::wstring> boxes;  // "title|text"
};
Fake fake;
// Made-up values that the fakes compare or hand back and do not dereference.
HMODULE const kUser32 = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x7A30000));
HWINSTA const kStation = reinterpret_cast<HWINSTA>(static_cast<uintptr_t>(0x44));
HANDLE const kStream = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x108));  // an open handle

HANDLE WINAPI fakeGetStdHandle(DWORD) { return fake.stdHandle; }
DWORD WINAPI fakeGetFileType(HANDLE) {
  // GetFileType can return FILE_TYPE_UNKNOWN for a valid handle too; the last error is what tells
  // a bad handle apart.
  if (fake.fileType == FILE_TYPE_UNKNOWN) SetLastError(ERROR_INVALID_HANDLE);
  return fake.fileType;
}
HMODULE WINAPI fakeLoadLibraryEx(LPCWSTR name, HANDLE, DWORD flags) {
  // Recorded before the outcome is decided, so a failed load still counts as an attempt.
  fake.loads.push_back(name);
  fake.loadFlags.push_back(flags);
  return fake.user32Present ? kUser32 : nullptr;
}
HWINSTA WINAPI fakeGetProcessWindowStation() { return kStation; }
BOOL WINAPI fakeGetUserObjectInformation(HANDLE object, int index, PVOID info, DWORD size, LPDWORD needed) {
  if (object != kStation || index != UOI_FLAGS || size < sizeof(USEROBJECTFLAGS)) return FALSE;
  USEROBJECTFLAGS flags = {};
  flags.dwFlags = fake.visibleFlags;
  std::memcpy(info, &flags, sizeof flags);
  *needed = sizeof flags;
  return TRUE;
}
int WINAPI fakeMessageBox(HWND, LPCWSTR text, LPCWSTR title, UINT type) {
  EXPECT_NE(type & MB_ICONERROR, 0u);
  fake.boxes.push_back(std::wstring(title) + L"|" + text);
  return IDOK;
}
FARPROC WINAPI fakeGetProcAddress(HMODULE module, LPCSTR name) {
  EXPECT_EQ(module, kUser32);
  const std::string n(name);
  // The three functions have different types, so each is cast to void* to give the conditional one
  // common type.
  void* call = n == "GetProcessWindowStation"     ? reinterpret_cast<void*>(fakeGetProcessWindowStation)
               : n == "GetUserObjectInformationW" ? reinterpret_cast<void*>(fakeGetUserObjectInformation)
               : n == "MessageBoxW"               ? reinterpret_cast<void*>(fakeMessageBox)
                                                  : nullptr;
  return reinterpret_cast<FARPROC>(call);
}
DWORD WINAPI fakeGetModuleFileName(HMODULE, LPWSTR path, DWORD size) {
  const wchar_t name[] = L"C:\\Users\\me\\Downloads\\My App.exe";
  const DWORD length = static_cast<DWORD>(wcslen(name));
  // Like the real call, a full buffer returns its own size. The path has 32 characters, so size 32
  // returns 32 with nothing copied, while 33 leaves room for the terminator.
  if (size <= length) return size;
  wcscpy(path, name);
  return length;
}
WORD fakeOwnSubsystem() { return fake.subsystem; }

class ErrorBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = Fake();
    // Filled by position, so the order must match the table's fields.
    errorBoxCalls = {fakeGetStdHandle,   fakeGetFileType,       fakeLoadLibraryEx,
                     fakeGetProcAddress, fakeGetModuleFileName, fakeOwnSubsystem};
  }
  // The table is global; without this, later tests would still reach the fakes.
  void TearDown() override { restoreErrorBoxCalls(); }
};

TEST_F(ErrorBoxTest, GuiProcessWithoutAStreamShowsTheMessageTitledWithItsFileName) {
  // GetStdHandle gives null when no handle is set and INVALID_HANDLE_VALUE on failure. The file
  // type stays FILE_TYPE_DISK, so the handle value alone must bring up the box.
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    // Clears the first pass's box and load, which would otherwise make both counts 2.
    fake = Fake();
    fake.stdHandle = none;
    showErrorBoxIfUnseen(STD_ERROR_HANDLE, L"Error, load DLL. ([Error 126] Module not found.)");
    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0], L"My App.exe|Error, load DLL. ([Error 126] Module not found.)");
    ASSERT_EQ(fake.loads.size(), 1u);
    EXPECT_EQ(fake.loads[0], L"user32.dll");
    EXPECT_EQ(fake.loadFlags[0], static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
  }
}

TEST_F(ErrorBoxTest, AStaleHandleValueCountsAsNowhere) {
  // Neither null nor INVALID_HANDLE_VALUE, so here the file type has to decide.
  fake.stdHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
  fake.fileType = FILE_TYPE_UNKNOWN;
  showErrorBoxIfUnseen(STD_OUTPUT_HANDLE, L"Error, couldn't find attached data header.");
  EXPECT_EQ(fake.boxes.size(), 1u);
}

TEST_F(ErrorBoxTest, NoBoxAndNoUser32WhereTheMessageCanBeSeenOrNobodyLooks) {
  const struct {
    const char* label;
    void (*setup)();
    // Streams and subsystem must be judged before any load. The window station can be queried only
    // through USER32, so that case expects a load and still no box.
    bool loadsUser32;
  } cases[] = {
      {"a stream to a file", [] { fake.stdHandle = kStream; fake.fileType = FILE_TYPE_DISK; }, false},
      {"a stream to a pipe", [] { fake.stdHandle = kStream; fake.fileType = FILE_TYPE_PIPE; }, false},
      {"a console launcher", [] { fake.subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI; }, false},
      {"a service's window station", [] { fake.visibleFlags = 0; }, true},
      {"no USER32 at all", [] { fake.user32Present = false; }, true},
  };
  for (const auto& c : cases) {
    fake = Fake();
    // Must follow the reset, which would undo the case's settings.
    c.setup();
    showErrorBoxIfUnseen(STD_ERROR_HANDLE, L"Error, load DLL.");
    EXPECT_TRUE(fake.boxes.empty()) << c.label;
    EXPECT_EQ(!fake.loads.empty(), c.loadsUser32) << c.label;
  }
}

// The real calls: this test program has its streams, so no box and no USER32 from here.
TEST(ErrorBoxReal, ATestWithItsStreamsNeedsNoBox) {
  restoreErrorBoxCalls();
  EXPECT_FALSE(errorNeedsBox(STD_ERROR_HANDLE));
}

}  // namespace
