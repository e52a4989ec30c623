#include "base/fatal.h"

#include <cstdio>
#include <cwchar>
#include <cstdarg>
#include <cstdlib>

#include "base/cleanup_gate.h"
#include "base/error_box.h"
#include "base/run_state.h"

void (*beforeFatalMessage)() = nullptr;

namespace {
// A failure on the main thread while a console handler removes the target directory is most
// likely caused by that removal; ending the process now would cut the clean-up short and leave
// files behind. The handler's return ends the process in the system's way for the event.
// Otherwise the gate is kept until the process has ended, so that no clean-up begins half way.
void yieldToConsoleCleanup() {
  if (!enterCreation(CreationPoint::ProcessEnd)) waitForConsoleCleanup();
}

// The message box for a message whose stream leads nowhere (base/error_box.h); a message
// longer than the box's buffer is cut there, never on the stream.
void boxIfUnseen(DWORD stream, const wchar_t* format, ...) {
  if (beforeFatalMessage != nullptr) beforeFatalMessage();
  if (!errorNeedsBox(stream)) return;
  wchar_t text[8192];
  va_list arguments;
  va_start(arguments, format);
  const int length = _vsnwprintf(text, 8191, format, arguments);
  va_end(arguments);
  text[length < 0 ? 8191 : length] = L'\0';
  showErrorBoxIfUnseen(stream, text);
}
}  // namespace

void fatalError(const char* message) {
  yieldToConsoleCleanup();
  puts(message);
  fflush(stdout);
  boxIfUnseen(STD_OUTPUT_HANDLE, L"%hs", message);
  exit(2);
}

namespace {
// The system's text for `code` without its line end, or "<unknown>"; never released: the
// process ends right after it is shown.
const wchar_t* systemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return L"<unknown>";
  // System texts end in "\r\n"; the message supplies its own single newline.
  DWORD end = length;
  while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n')) --end;
  text[end] = L'\0';
  return text;
}
}  // namespace

void fatalSystemError(const char* message, DWORD code) {
  yieldToConsoleCleanup();
  const wchar_t* text = systemText(code);
  fprintf(stderr, "%s ([Error %lu] %ls)\n", message, static_cast<unsigned long>(code), text);
  boxIfUnseen(STD_ERROR_HANDLE, L"%hs ([Error %lu] %ls)", message, static_cast<unsigned long>(code), text);
  exit(2);
}

void fatalSystemErrorNaming(const char* before, const wchar_t* path, const char* after, DWORD code) {
  yieldToConsoleCleanup();
  const wchar_t* text = systemText(code);
  fprintf(stderr, "%s '%ls'%s ([Error %lu] %ls)\n", before, path, after, static_cast<unsigned long>(code), text);
  boxIfUnseen(STD_ERROR_HANDLE, L"%hs '%ls'%hs ([Error %lu] %ls)", before, path, after,
              static_cast<unsigned long>(code), text);
  exit(2);
}

void fatalHeaderError() { fatalError("Error, couldn't find attached data header."); }

void fatalSpecError(const wchar_t* spec) {
  yieldToConsoleCleanup();
  fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", spec);
  fflush(stderr);
  boxIfUnseen(STD_ERROR_HANDLE, L"Error, couldn't runtime expand spec '%ls'.", spec);
  abort();
}

void fatalOpenForWritingError(const wchar_t* path) {
  yieldToConsoleCleanup();
  fprintf(stderr, "Error, failed to open '%ls' for writing.\n", path);
  boxIfUnseen(STD_ERROR_HANDLE, L"Error, failed to open '%ls' for writing.", path);
  exit(2);
}

void fatalLimitError(const char* what) {
  yieldToConsoleCleanup();
  fprintf(stderr, "Error, %s.\n", what);
  boxIfUnseen(STD_ERROR_HANDLE, L"Error, %hs.", what);
  exit(2);
}
