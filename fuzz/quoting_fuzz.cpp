// The child's command line round trip: an argument vector made from the input is quoted by
// the launcher's own code, split again by both documented Windows splitters, and must come
// back unchanged, with no * or ? left where the child's run-time would expand it. A line is also built into buffers of exactly its size, one less and a
// smaller one that the input picks: the first fits, the others are refused with nothing
// written past them.
//
// Input: a byte below 0x80 picks a unit from a small alphabet of the characters the rules
// turn on (its last entry, 0, ends an element); a byte from 0x80 up makes the next two bytes
// any UTF-16 unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/command_line_split.h"
#include "launcher/quoting.h"

namespace {

constexpr wchar_t kAlphabet[] = {L'a', L' ', L'\t', L'"', L'\\', L'\n', L'\v', L'*', L'?', L'\0'};

std::vector<std::wstring> elementsFrom(const uint8_t* data, size_t size) {
  std::vector<std::wstring> elements(1);
  for (size_t i = 0; i < size; ++i) {
    wchar_t unit;
    if (data[i] & 0x80) {
      // Any UTF-16 unit, lone surrogates included: the quoting never looks inside them.
      const unsigned high = i + 1 < size ? data[++i] : 0;
      const unsigned low = i + 1 < size ? data[++i] : 0;
      unit = static_cast<wchar_t>((high << 8) | low);
    } else {
      unit = kAlphabet[data[i] % (sizeof kAlphabet / sizeof kAlphabet[0])];
    }
    if (unit == L'\0') {
      elements.emplace_back();
    } else {
      elements.back() += unit;
    }
  }
  // Element 0 is the launcher's own module path, which never holds a double quote.
  std::wstring program;
  for (wchar_t c : elements[0])
    if (c != L'"') program += c;
  elements[0] = program;
  return elements;
}

// A heap buffer of exactly `capacity` units, so that a write past it is caught.
bool build(const std::vector<std::wstring>& elements, size_t capacity, std::wstring* line) {
  std::vector<wchar_t*> pointers;
  for (const std::wstring& e : elements) pointers.push_back(const_cast<wchar_t*>(e.c_str()));
  std::unique_ptr<wchar_t[]> output(new wchar_t[capacity == 0 ? 1 : capacity]);
  const bool fits =
      buildChildCommandLine(pointers.data(), static_cast<int>(pointers.size()), output.get(), capacity);
  if (capacity > 0 && !fits && output[0] != L'\0') std::abort();  // a refused line is left empty
  if (fits) {
    const size_t length = std::wcslen(output.get());
    if (length + 1 > capacity) std::abort();
    *line = std::wstring(output.get(), length);
  }
  return fits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::wstring> elements = elementsFrom(data, size);
  std::wstring line;
  // Each unit takes at most two in the line (a quote after a backslash), each element three
  // more (its quotes and a blank).
  if (!build(elements, 2 * size + 3 * elements.size() + 1, &line)) std::abort();
  if (splitLikeCommandLineToArgvW(line) != elements) std::abort();
  if (splitLikeCRuntime(line) != elements) std::abort();
  // Nor may the child's run-time expand anything: every * and ? stands between quotes.
  for (bool bare : bareWildcardsLikeCRuntime(line))
    if (bare) std::abort();

  std::wstring again;
  if (!build(elements, line.size() + 1, &again) || again != line) std::abort();
  if (build(elements, line.size(), &again)) std::abort();
  // Any smaller buffer, so that the room runs out at every kind of step.
  if (size > 0 && build(elements, data[size - 1] % (line.size() + 1), &again)) std::abort();
  return 0;
}
