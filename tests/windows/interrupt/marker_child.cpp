// A child that shows whether any of its code ran: its first act is to create the marker file.
// marker_child.exe MARKER MILLISECONDS EXITCODE
// It ignores console events, so that a handler that finds it has to wait for it or end it.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 100;
  HANDLE marker = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  SetConsoleCtrlHandler(nullptr, TRUE);
  Sleep(static_cast<DWORD>(wcstoul(argv[2], nullptr, 10)));
  return static_cast<int>(wcstoul(argv[3], nullptr, 10));
}
