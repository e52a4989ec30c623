// The benchmark's application DLL: its entry point returns at once, so that a run measures
// the way to the application and back, nothing of the application itself. When the variable
// TARVEX_BENCH_STAMP names a file, the entry first writes there, as decimal text, the
// QueryPerformanceCounter value at which it ran: the timing runner, on the same system-wide
// clock, turns it into the time from process start to application entry.
#include <windows.h>

#include <cstdio>

namespace {
wchar_t stampPath[32768];
}

extern "C" int entry(int argc, wchar_t** argv, const wchar_t* dllPath) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  (void)argc;
  (void)argv;
  (void)dllPath;
  const DWORD n = GetEnvironmentVariableW(L"TARVEX_BENCH_STAMP", stampPath, 32768);
  if (n == 0 || n >= 32768) return 0;
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(now.QuadPart));
  HANDLE f = CreateFileW(stampPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(f, text, static_cast<DWORD>(len), &written, nullptr);
  CloseHandle(f);
  return ok && written == static_cast<DWORD>(len) ? 0 : 3;
}
