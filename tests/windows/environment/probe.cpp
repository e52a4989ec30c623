// A child for the run-value tests: expands the spec given as its one argument, as a launcher
// process would, with the environment it inherited and its own module path, and prints the
// result (UTF-8, no newline) on standard output. Exit code 0 on success, 1 when the expansion fails, 3 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "base/capacities.h"
#include "environment/spec.h"

extern "C" int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 3;
  static wchar_t expanded[kPathCapacity];
  if (!expandSpec(expanded, argv[1], kPathCapacity)) return 1;
  static char utf8[kPathCapacity * 3];
  const int length = WideCharToMultiByte(CP_UTF8, 0, expanded, static_cast<int>(wcslen(expanded)),
                                         utf8, sizeof utf8, nullptr, nullptr);
  fwrite(utf8, 1, static_cast<size_t>(length), stdout);
  return 0;
}
