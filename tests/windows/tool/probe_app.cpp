// The application DLL of the launcher that `tarvex build` makes in these tests. Its entry
// point (ordinal 1) proves that the launcher unpacked the payload: it reads the data file
// that the block put next to it and answers with 40 + the argument count, or 3 when the
// file is missing or wrong.
#include <windows.h>

#include <cstring>
#include <cwchar>

extern "C" __declspec(dllexport) int probeMain(int argc, wchar_t** argv, const wchar_t* dllPath) {
  (void)argv;
  wchar_t path[4096];
  const wchar_t* slash = std::wcsrchr(dllPath, L'\\');
  if (!slash || slash - dllPath + 32 > 4096) return 3;
  const size_t directory = static_cast<size_t>(slash - dllPath);
  std::wmemcpy(path, dllPath, directory);
  std::wcscpy(path + directory, L"\\data\\probe.txt");
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  char text[64] = {};
  DWORD got = 0;
  const BOOL read = ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  if (!read || got != 10 || std::memcmp(text, "probe data", 10) != 0) return 3;
  return 40 + argc;
}
