// Runs a program inside this console (the console of the pseudo-terminal that the test drives)
// with its own temporary folder, outlives the console events that the program receives, and
// writes the program's whole exit code to a file. The program starts unelevated, as a start
// from a console on Windows does: Wine gives every process an elevated administrator's token,
// whose linked limited one is what a normal start gets (and the cache serves no elevated run).
// console_runner.exe RESULT_FILE TEMP_DIR PROGRAM [ARGS...]
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/windows/support/limited_token.h"

namespace {
BOOL WINAPI keepRunning(DWORD) { return TRUE; }  // handled: the runner survives every event

std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') { ++slashes; continue; }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(2 * slashes, L'\\');
  out.push_back(L'"');
  return out;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 100;
  // A handler, not SetConsoleCtrlHandler(nullptr, TRUE): that flag would be inherited and
  // the program under test would never see Ctrl+C.
  SetConsoleCtrlHandler(keepRunning, TRUE);
  SetEnvironmentVariableW(L"TEMP", argv[2]);
  SetEnvironmentVariableW(L"TMP", argv[2]);
  std::wstring commandLine = quote(argv[3]);
  for (int i = 4; i < argc; ++i) commandLine += L" " + quote(argv[i]);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  HANDLE limited = linkedLimitedToken();
  const BOOL started =
      limited != nullptr
          ? CreateProcessAsUserW(limited, argv[3], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)
          : CreateProcessW(argv[3], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (limited != nullptr) CloseHandle(limited);
  if (!started) {
    fwprintf(stderr, L"console_runner: cannot start %ls (%lu)\n", argv[3], GetLastError());
    return 101;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  FILE* f = _wfopen(argv[1], L"w");
  if (f == nullptr) return 102;
  fprintf(f, "%lu\n", code);
  fclose(f);
  return 0;
}
