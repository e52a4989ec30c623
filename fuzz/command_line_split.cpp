#include "fuzz/command_line_split.h"

#include <cstddef>

namespace {

enum class Splitter { CommandLineToArgvW, CRuntime };

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// `bare`, when given, gets one flag per element after element 0: whether a * or ? of it stood
// outside every quoted part.
std::vector<std::wstring> split(const std::wstring& line, Splitter splitter, std::vector<bool>* bare = nullptr) {
  std::vector<std::wstring> out;
  size_t i = 0;
  const size_t n = line.size();

  // Element 0: nothing escapes. CommandLineToArgvW takes a quoted start up to the next
  // quote, which ends the element, and anything else up to a blank; the C run-time lets
  // each quote start or end a quoted part until a blank outside one.
  std::wstring program;
  bool quoted = false;
  if (splitter == Splitter::CommandLineToArgvW) {
    if (i < n && line[i] == L'"') {
      for (++i; i < n && line[i] != L'"'; ++i) program += line[i];
      if (i < n) ++i;
    } else {
      for (; i < n && !isBlank(line[i]); ++i) program += line[i];
    }
  } else {
    while (i < n && (quoted || !isBlank(line[i]))) {
      if (line[i] == L'"') {
        quoted = !quoted;
      } else {
        program += line[i];
      }
      ++i;
    }
  }
  out.push_back(program);

  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i == n) break;
    std::wstring element;
    quoted = false;
    bool wildcardOutsideQuotes = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      size_t backslashes = 0;
      while (i < n && line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && line[i] == L'"') {
        element.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          element += L'"';
          ++i;
        } else if (quoted && i + 1 < n && line[i + 1] == L'"') {
          element += L'"';
          i += 2;
          if (splitter == Splitter::CommandLineToArgvW) quoted = false;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        element.append(backslashes, L'\\');
        if (i < n && (quoted || !isBlank(line[i]))) {
          if (!quoted && (line[i] == L'*' || line[i] == L'?')) wildcardOutsideQuotes = true;
          element += line[i++];
        }
      }
    }
    out.push_back(element);
    if (bare != nullptr) bare->push_back(wildcardOutsideQuotes);
  }
  return out;
}

}  // namespace

std::vector<std::wstring> splitLikeCommandLineToArgvW(const std::wstring& line) {
  return split(line, Splitter::CommandLineToArgvW);
}

std::vector<std::wstring> splitLikeCRuntime(const std::wstring& line) {
  return split(line, Splitter::CRuntime);
}

std::vector<bool> bareWildcardsLikeCRuntime(const std::wstring& line) {
  std::vector<bool> bare;
  split(line, Splitter::CRuntime, &bare);
  return bare;
}
