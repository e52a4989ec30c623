#include "launcher/quoting.h"

namespace {

// Appends one character when it fits together with the terminator that always follows.
bool appendChar(wchar_t* output, size_t capacity, size_t* length, wchar_t c) {
  if (*length + 1 >= capacity) return false;
  output[(*length)++] = c;
  output[*length] = L'\0';
  return true;
}

bool appendRepeated(wchar_t* output, size_t capacity, size_t* length, wchar_t c, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!appendChar(output, capacity, length, c)) return false;
  return true;
}

bool holdsQuote(const wchar_t* element) {
  for (const wchar_t* p = element; *p; ++p)
    if (*p == L'"') return true;
  return false;
}

bool needsQuotes(const wchar_t* element) {
  // An empty element must be quoted too: written as nothing, the child would never see it.
  if (*element == L'\0') return true;
  // A * or ? between quotes is left alone by a C run-time that expands wildcards; bare, it
  // would be replaced by the names of the files that it matches.
  for (const wchar_t* p = element; *p; ++p)
    if (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\v' || *p == L'"' || *p == L'*' || *p == L'?')
      return true;
  return false;
}

// One element by the rules that the C run-time's and CommandLineToArgvW's splitting undo: a
// run of backslashes is doubled before a double quote (which then gets one more) and before
// the closing quote, and copied as it is anywhere else.
bool appendElement(wchar_t* output, size_t capacity, size_t* length, const wchar_t* element) {
  if (!needsQuotes(element)) {
    for (const wchar_t* p = element; *p; ++p)
      if (!appendChar(output, capacity, length, *p)) return false;
    return true;
  }
  if (!appendChar(output, capacity, length, L'"')) return false;
  size_t backslashes = 0;
  for (const wchar_t* p = element;; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    if (*p == L'\0') {
      if (!appendRepeated(output, capacity, length, L'\\', 2 * backslashes)) return false;
      break;
    }
    const size_t count = *p == L'"' ? 2 * backslashes + 1 : backslashes;
    if (!appendRepeated(output, capacity, length, L'\\', count)) return false;
    if (!appendChar(output, capacity, length, *p)) return false;
    backslashes = 0;
  }
  return appendChar(output, capacity, length, L'"');
}

// Element 0 by its own rule: the splitting reads the program path up to the closing quote
// and takes backslashes as they stand, so the path goes between quotes unchanged. (Written
// by the other elements' rule, a path with a blank and a final backslash would come back
// with that backslash doubled.) A double quote cannot be written at all.
bool appendProgram(wchar_t* output, size_t capacity, size_t* length, const wchar_t* program) {
  if (holdsQuote(program)) return false;
  const bool quoted = needsQuotes(program);
  if (quoted && !appendChar(output, capacity, length, L'"')) return false;
  for (const wchar_t* p = program; *p; ++p)
    if (!appendChar(output, capacity, length, *p)) return false;
  return !quoted || appendChar(output, capacity, length, L'"');
}

}  // namespace

bool buildChildCommandLine(wchar_t* const* elements, int count, wchar_t* output, size_t capacity) {
  if (capacity == 0) return false;
  output[0] = L'\0';
  size_t length = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !appendChar(output, capacity, &length, L' ')) {
      output[0] = L'\0';
      return false;
    }
    const bool appended = i == 0 ? appendProgram(output, capacity, &length, elements[i])
                                 : appendElement(output, capacity, &length, elements[i]);
    if (!appended) {
      // Nothing half-built is left behind for a caller that ignores the result.
      output[0] = L'\0';
      return false;
    }
  }
  return true;
}
