#include "launcher/arguments.h"

#include <windows.h>

#include <cstdlib>

namespace {

// The start-up record that the C run-time's argument splitting takes: the operator new mode.
struct StartupInfo {
  int newMode;
};

}  // namespace

// The C run-time's own splitting (msvcrt.dll), with which its start-up made the first vector:
// the same rules for quotes and backslashes, only without the expansion. It sets __argc and
// __wargv itself.
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                                      StartupInfo* startup);

void splitArgumentsWithoutWildcards() {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup{0};
  // The start-up asked for the same with expansion; its first vector stays allocated and unused.
  __wgetmainargs(&argc, &argv, &environment, 0, &startup);
}
