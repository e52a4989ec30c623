// A helper of the application (bin\holder.exe in the payload): keeps one file of the payload
// open without delete sharing until a given time after the application's process has ended,
// so that the launcher's clean-up meets a file it cannot remove.
//
// Command line: holder.exe <application pid> <milliseconds> <ready event name> <file>
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 5) return 2;
  const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  const DWORD holdMs = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  HANDLE application = OpenProcess(SYNCHRONIZE, FALSE, pid);
  HANDLE file = CreateFileW(argv[4], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Ready only once the file is really held: the application waits for this before it returns.
  if (application == nullptr || file == INVALID_HANDLE_VALUE) return 3;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  LocalFree(argv);
  if (ready == nullptr) return 3;
  SetEvent(ready);
  CloseHandle(ready);
  WaitForSingleObject(application, INFINITE);
  CloseHandle(application);
  Sleep(holdMs);
  CloseHandle(file);
  return 0;
}
