/*
 * Builds the whole text in a stream first, then copies what fits into the caller's buffer and
 * returns the full length, so a call whose buffer is too small still tells the size needed.
 */
#include "app/greeter/greeter.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the NUL, so 1 means empty text and 0 a failed conversion.
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string firstLine(const char* text) {
  std::string line(text);
  line = line.substr(0, line.find_first_of("\r\n"));
  return line;
}

}  // namespace

TARVEX_GREETER_API size_t greeterCompose(const char* greeting, const char* closing, int argc,
                                         const wchar_t* const* argv, char* output, size_t capacity) {
  std::ostringstream text;
  text << firstLine(greeting) << "\n";
  const int given = std::max(argc - 1, 0);
  text << "You gave me " << given << (given == 1 ? " argument" : " arguments") << (given ? ":" : ".")
       << "\n";
  for (int i = 1; i < argc; ++i) text << "  [" << i << "] \"" << utf8(argv[i]) << "\"\n";
  text << firstLine(closing) << "\n";
  const std::string result = text.str();
  if (capacity > 0) {
    // One byte is kept for the NUL: a 300-byte text with capacity 256 copies 255 bytes and returns
    // 300.
    const size_t n = std::min(result.size(), capacity - 1);
    std::memcpy(output, result.data(), n);
    output[n] = '\0';
  }
  return result.size();
}
