// The host tool's process entry: arguments to UTF-8, then the command line proper.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "tools/block/names.h"
#include "tools/cli/tool.h"

// The tool is built without exceptions: an allocation that fails (a bad_alloc) ends up here,
// never in an abort. One clear line and the exit code of refused input.
[[noreturn]] static void outOfMemory() {
  std::fflush(stdout);
  std::fputs("tarvex: out of memory: the input needs more memory than this system gives the tool\n", stderr);
  std::exit(tarvex::kExitFailed);
}

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// The progress line is for a person watching: only when standard error is a console.
static bool errorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Built with -municode: the arguments arrive as UTF-16 whatever the code page.
int wmain(int argc, wchar_t** argv) {
  // Listings are UTF-8 bytes with "\n" line ends on every system.
  std::set_new_handler(outOfMemory);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring wide(argv[i]);
    std::string utf8;
    if (!tarvex::utf16ToUtf8(std::u16string(wide.begin(), wide.end()), &utf8)) {
      std::cerr << "tarvex: argument " << i << " is not valid UTF-16\n";
      return tarvex::kExitUsage;
    }
    args.push_back(utf8);
  }
  return tarvex::runTool(args, std::cout, std::cerr, errorIsTerminal());
}
#else
#include <unistd.h>

// The progress line is for a person watching: only when standard error is a terminal.
static bool errorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int main(int argc, char** argv) {
  std::set_new_handler(outOfMemory);
  return tarvex::runTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, errorIsTerminal());
}
#endif
