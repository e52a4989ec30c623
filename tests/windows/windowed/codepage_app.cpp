// The application of the code-page launchers: reports the ANSI code page of its process and
// whether fopen of a UTF-8 name made the file of that name (and not one whose name is the
// UTF-8 bytes read in another code page). Runs in the current folder, which the test gives it.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

void say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

extern "C" int tarvex_main(int, wchar_t**, const wchar_t*) {
  char line[128];
  std::snprintf(line, sizeof line, "acp %u\n", GetACP());
  say(line);
  // "été €.txt" as UTF-8 bytes.
  FILE* file = std::fopen("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "wb");
  if (file == nullptr) {
    say("fopen failed\n");
    return 1;
  }
  std::fclose(file);
  const bool named = GetFileAttributesW(L"\u00E9t\u00E9 \u20AC.txt") != INVALID_FILE_ATTRIBUTES;
  say(named ? "utf-8 name made\n" : "utf-8 name not made\n");
  return 0;
}
