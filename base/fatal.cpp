#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "base/cleanup_gate.h"
#include "base/run_state.h"

namespace {
// A failure on the main thread while a console handler removes the target directory is most
// likely caused by that removal; ending the process now would cut the clean-up short and leave
// files behind. The handler's return ends the process in the system's way for the event.
// Otherwise the gate is kept until the process has ended, so that no clean-up begins half way.
void yieldToConsoleCleanup() {
  if (!enterCreation(CreationPoint::ProcessEnd)) waitForConsoleCleanup();
}
}  // namespace

void fatalError(const char* message) {
  yieldToConsoleCleanup();
  puts(message);
  exit(2);
}

void fatalSystemError(const char* message, DWORD code) {
  yieldToConsoleCleanup();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length > 0 && text != nullptr) {
    // System texts end in "\r\n"; the message supplies its own single newline.
    DWORD end = length;
    while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n')) --end;
    text[end] = L'\0';
    fprintf(stderr, "%s ([Error %lu] %ls)\n", message, static_cast<unsigned long>(code), text);
  } else {
    fprintf(stderr, "%s ([Error %lu] <unknown>)\n", message, static_cast<unsigned long>(code));
  }
  // The system text is deliberately not released: the process ends here.
  exit(2);
}

void fatalHeaderError() { fatalError("Error, couldn't find attached data header."); }

void fatalSpecError(const wchar_t* spec) {
  yieldToConsoleCleanup();
  fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", spec);
  fflush(stderr);
  abort();
}

void fatalOpenForWritingError(const wchar_t* path) {
  yieldToConsoleCleanup();
  fprintf(stderr, "Error, failed to open '%ls' for writing.\n", path);
  exit(2);
}

void fatalLimitError(const char* what) {
  yieldToConsoleCleanup();
  fprintf(stderr, "Error, %s.\n", what);
  exit(2);
}
