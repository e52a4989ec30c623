// A real child for the console handler's tests: sleeps, then exits with a given code.
// sleeper.exe MILLISECONDS EXITCODE [ignore-ctrl]
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 100;
  if (argc > 3) SetConsoleCtrlHandler(nullptr, TRUE);
  Sleep(static_cast<DWORD>(wcstoul(argv[1], nullptr, 10)));
  return static_cast<int>(wcstoul(argv[2], nullptr, 10));
}
