// Runs an application DLL the way the launcher's child does: loads it by its full path with
// its own directory first in the search, calls export ordinal 1 with the remaining arguments
// and the DLL's path, and ends with its result. The peer installer starts it, so that the
// peer, like the launcher, pays one process for the application.
//
//   tarvex_bench_app_host DLL [ARG...]       exit code: the entry's result; 2 on failure
#include <windows.h>

#include <cstdio>
#include <cstdlib>

using ApplicationEntry = int (*)(int, wchar_t**, const wchar_t*);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc < 2) {
    std::fputs("usage: tarvex_bench_app_host DLL [ARG...]\n", stderr);
    return 2;
  }
  const wchar_t* dll = __wargv[1];
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    std::fprintf(stderr, "tarvex_bench_app_host: cannot load %ls (error %lu)\n", dll, GetLastError());
    return 2;
  }
  auto entry = reinterpret_cast<ApplicationEntry>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
  if (!entry) {
    std::fprintf(stderr, "tarvex_bench_app_host: %ls has no export at ordinal 1\n", dll);
    return 2;
  }
  return entry(__argc - 1, __wargv + 1, dll);
}
