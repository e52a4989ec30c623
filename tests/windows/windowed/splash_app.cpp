// The application of the start-up image tests. argv[1] says what it does, argv[2] names a
// folder through which it and the test meet:
//   call    tarvex_splash_close(), then the file "called" holding its result
//   window  a visible top-level window of its own, then the file "shown"
//   wait    the file "running"
// Each then waits (pumping its messages) until the test makes the file "release", and
// returns 0. Before any of it, the file "image-at-start" says whether its launcher's image was
// on screen when it started ("1" or "0"): the image shows before the child is started; and the
// file "marker" whether the parent marker names a launcher ("1") or none ("0": a cache hit,
// where the launcher's own process runs the application and shows the image); and the file
// "event" holds TOLMAR_ONEFILE_SPLASH_EVENT and TOLMAR_ONEFILE_RANDOM as it found them,
// joined by "|" ("<none>" for a variable that is absent).
#include <windows.h>

#include <cwchar>
#include <string>

#include "include/tarvex/entry.h"

namespace {

// Written under another name and renamed, so that the test never reads a mark half made.
void mark(const std::wstring& folder, const wchar_t* name, const char* text) {
  const std::wstring path = folder + L"\\" + name, partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// A visible start-up image window of the process `parent`. Under Wine the first window lookup
// of a thread that has not yet asked for its desktop window now and then finds no other
// process's windows (about one start in thirty under load, the image plainly on screen and
// found 10 ms later): asking for the desktop window first connects the thread to its desktop.
bool parentShowsImage(DWORD parent) {
  GetDesktopWindow();
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, L"TarvexSplashWindow", nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == parent && IsWindowVisible(window)) return true;
  }
  return false;
}

// A variable's value, ASCII, or "<none>".
std::string variable(const wchar_t* name) {
  wchar_t value[256] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, 256);
  if (length == 0 || length >= 256) return "<none>";
  std::string text;
  for (const wchar_t* c = value; *c; ++c) text += *c < 128 ? static_cast<char>(*c) : '?';
  return text;
}

void waitForRelease(const std::wstring& folder) {
  const std::wstring release = folder + L"\\release";
  for (int i = 0; i < 3000 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
}

}  // namespace

extern "C" int tarvex_main(int argc, wchar_t** argv, const wchar_t*) {
  if (argc < 3) return 9;
  const std::wstring mode = argv[1], folder = argv[2];
  wchar_t parent[32] = {};
  const bool marked = GetEnvironmentVariableW(L"TOLMAR_ONEFILE_PARENT", parent, 32) != 0;
  const DWORD launcher = marked ? wcstoul(parent, nullptr, 10) : GetCurrentProcessId();
  mark(folder, L"marker", marked ? "1" : "0");
  mark(folder, L"image-at-start", parentShowsImage(launcher) ? "1" : "0");
  mark(folder, L"event",
       (variable(L"TOLMAR_ONEFILE_SPLASH_EVENT") + "|" + variable(L"TOLMAR_ONEFILE_RANDOM")).c_str());
  if (mode == L"call") {
    mark(folder, L"called", tarvex_splash_close() ? "1" : "0");
  } else if (mode == L"window") {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"SplashTestApplication";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, L"SplashTestApplication", L"application", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) return 8;
    ShowWindow(window, SW_SHOW);
    mark(folder, L"shown", "1");
  } else {
    mark(folder, L"running", "1");
  }
  waitForRelease(folder);
  return 0;
}
