// The smallest process of the launcher's kind (64-bit, GUI subsystem, static run-time): what
// one more process start costs. Ends at once, with the number given as its one argument, or 0.
// Built a second time with TARVEX_BARE_IMPORTS, importing SHELL32 and ADVAPI32 as the
// launcher once did, to show what those imports add to every start.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#ifdef TARVEX_BARE_IMPORTS
#include <shellapi.h>
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef TARVEX_BARE_IMPORTS
  // Referenced, never called: the imports alone are measured.
  static volatile bool never = false;
  if (never) {
    int count = 0;
    CommandLineToArgvW(GetCommandLineW(), &count);
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  }
#endif
  return __argc > 1 ? static_cast<int>(std::wcstol(__wargv[1], nullptr, 10)) : 0;
}
